/*
 * Keeps the page's reports. Add accepts only objects with a text "kind", a text "name" and an
 * "args" array, copies just those three fields, numbers the entry under the lock and drops the
 * oldest past the cap. Entries copies the kept entries out under the same lock.
 */
#include "tools/sim/event_log.h"

#include "platform/json/outside_json.h"

namespace sim {

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["emitUTF8"] = true;
  return Json::writeString(w, value);
}

bool EventLog::Add(const std::string& json_text) {
  Json::Value root;
  if (!json::ParseOutside(json_text, &root, {.max_depth = 16})) return false;
  if (!root.isObject() || !root["kind"].isString() || !root["name"].isString() || !root["args"].isArray()) {
    return false;
  }
  Json::Value entry(Json::objectValue);
  entry["kind"] = root["kind"];
  entry["name"] = root["name"];
  entry["args"] = root["args"];
  std::lock_guard<std::mutex> lock(mu_);
  // Numbers come from a counter that Clear does not reset, so numbers are never reused; dropped or
  // cleared entries leave gaps.
  entry["seq"] = static_cast<Json::UInt64>(next_seq_++);
  entries_.push_back(std::move(entry));
  while (entries_.size() > cap_) entries_.pop_front();
  return true;
}

Json::Value EventLog::Entries() const {
  Json::Value all(Json::arrayValue);
  std::lock_guard<std::mutex> lock(mu_);
  for (const Json::Value& e : entries_) all.append(e);
  return all;
}

void EventLog::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

}  // namespace sim
