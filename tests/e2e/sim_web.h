// The whole-program tests' side of the demo service's web endpoints: its
// ports line, plain requests with a deadline only a stuck service reaches,
// and the page's event log.
//
// Plain functions; any thread.
#pragma once

#include <json/json.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http/http_get.h"

namespace e2e {

// The fields of the first "PELMORA_SIM_PORTS ip=... web=N ..." line in
// text; empty when there is none yet.
inline std::map<std::string, std::string> SimPorts(const std::string& text) {
  std::map<std::string, std::string> fields;
  const size_t at = text.find("PELMORA_SIM_PORTS ");
  if (at == std::string::npos) return fields;
  const size_t end = text.find('\n', at);
  if (end == std::string::npos) return fields;  // not whole yet
  std::istringstream in(text.substr(at, end - at));
  std::string word;
  while (in >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

// A request to the service's web server on loopback; "" when it failed.
inline std::string SimWeb(int port, const std::string& object, const std::string& verb = "GET") {
  const http::HttpLimits limits{std::chrono::seconds(60), 16u << 20};
  const std::string body = verb == "POST" ? " " : "";
  return http::HttpGet("127.0.0.1", port, object, verb, limits, body.empty() ? nullptr : body.data(), body.size());
}

inline Json::Value SimJson(int port, const std::string& object, const std::string& verb = "GET") {
  const std::string text = SimWeb(port, object, verb);
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) return Json::Value();
  return v;
}

// The page's event log entries of one kind ("page" or "external") and name.
inline std::vector<Json::Value> PageEvents(int port, const std::string& kind, const std::string& name) {
  std::vector<Json::Value> out;
  for (const Json::Value& e : SimJson(port, "/sim/events")) {
    if (e["kind"].asString() == kind && e["name"].asString() == name) out.push_back(e);
  }
  return out;
}

}  // namespace e2e
