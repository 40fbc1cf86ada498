// What the demo page reports: every page function the console called and
// every window.external method the page called, in the page's order, so a
// test can check what the page received. The page POSTs one JSON object per
// entry ({"kind": "page"|"external", "name": text, "args": [...]}); the log
// keeps those that have that shape, numbered from 1, up to a cap (the oldest
// go first).
//
// Every public method may be called from any thread.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace sim {

class EventLog {
 public:
  explicit EventLog(size_t cap = 10000) : cap_(cap) {}

  // Adds one entry from the page's JSON text; false (nothing kept) when it
  // does not parse or has not the shape above.
  bool Add(const std::string& json_text);
  // The entries as a JSON array, each with its "seq".
  Json::Value Entries() const;
  void Clear();

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::deque<Json::Value> entries_;
  uint64_t next_seq_ = 1;
};

// Compact JSON text of a value.
std::string JsonText(const Json::Value& value);

}  // namespace sim
