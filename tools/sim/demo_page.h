// The demo dispatch service's start page ("/home/index/index"): groups,
// members with live states, the talk button (and the space bar), single and
// temporary group calls, the SOS panel, recordings and the language choice.
// It calls window.external as the console offers it, defines the page
// functions the console calls (uschatStaus, usingroupStaus, Open_SOS,
// client2PC), and reports both to the service's event log ("/sim/events").
//
// Plain function; any thread.
#pragma once

#include <json/json.h>

#include <string>

namespace sim {

// The page with config embedded as the script's SIM object:
//   {"user": number, "language": code, "groups": [{"id", "name"}],
//    "members": [{"id", "name", "group", "state"}]}
std::string StartPageHtml(const Json::Value& config);

}  // namespace sim
