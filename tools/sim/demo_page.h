// The demo dispatch service's start page ("/home/index/index"): groups,
// members with live states, the talk button (and the space bar), single,
// temporary group and video calls, the SOS panel, recordings and the language
// choice. Also the video wall's pages: the column beside the tiles (the
// call's members with their states), the header strip above them, and the
// SOS video's column.
// It calls window.external as the console offers it, defines the page
// functions the console calls (uschatStaus, usingroupStaus, Open_SOS,
// client2PC; on the wall's pages uschatvedioStaus, usingroupvedioStaus and
// updateforvideoweb), and reports both to the service's event log ("/sim/events"),
// as well as the size it is shown at ("view", "size": [width, height]) at the
// start and on each change.
// It also takes remote-control commands from the service
// ("/sim/page-commands", every 250 ms) and runs them as its buttons would.
//
// StartPageHtml and ParsePageCommand are plain functions; PageCommandQueue
// may be used from any thread and owns the commands it holds.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace sim {

// The page with config embedded as the script's SIM object:
//   {"user": number, "language": code, "groups": [{"id", "name"}],
//    "members": [{"id", "name", "group", "state"}]}
std::string StartPageHtml(const Json::Value& config);

// The wall's column ("/home/screen") with config as SIM:
//   {"user": number, "members": [{"id", "name", "state"}]}
std::string WallScreenHtml(const Json::Value& config);
// The wall's header strip ("/Home/Screen/header.html").
std::string WallHeaderHtml();
// The SOS video's column ("/Home/SosVideo/index.html") with config as SIM:
//   {"user": number, "sender": number, "name": text}
std::string SosVideoHtml(const Json::Value& config);

inline constexpr size_t kMaxVideoPanes = 16;

// The command a remote-control request asks of the page, from its query:
//   action=join&group=ID, leave, talk-press, talk-release, call&member=ID,
//   hangup&member=ID, stop-siren, close-video,
//   video-call&members=ID;ID...[&panes=N] (1 to 16 ids, ";" or ","; N one of
//   1, 4, 6, 8, 12, 16)
// as {"action": text[, "group"|"member": number][, "members": [numbers],
// "panes": number]}; nullopt with *error when the action is unknown or an id
// or the pane count is missing, not a number or out of range.
std::optional<Json::Value> ParsePageCommand(const std::string& target, std::string* error);

// Commands waiting for the page to fetch them, oldest first. Bounded: a page
// that never polls must not make the service grow.
class PageCommandQueue {
 public:
  explicit PageCommandQueue(size_t cap = 100) : cap_(cap) {}

  // false (nothing queued) when the queue is full.
  bool Push(Json::Value command);
  // Every waiting command as a JSON array; the queue is then empty.
  Json::Value TakeAll();

 private:
  size_t cap_;
  std::mutex mu_;
  std::deque<Json::Value> commands_;
};

}  // namespace sim
