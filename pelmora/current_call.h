// The console's current call as one value: its kind, whom it is with, how
// far it has come, what the server and the partner answered, its media
// server, and a number that no later call of the process shares.
//
// The main dialog holds one CallState and changes it only through its one
// setter (CPelmoraDlg::SetCall). Whatever can outlive a moment (an awaited
// answer, a retry or recall timer, an open box, a rejoin, a page action
// that ends a call) carries the number of the call it was made for and acts
// only while that call is current: a new call, the end of a call, and the
// partner's end each take a new number.
//
// Threads: UI thread only. The words the workers read (the number, the
// partner, the media server, whether a video call runs) are mirrored into
// atomics by the setter; the receive thread only stamps what arrives with
// the number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmora {

// The kind of the current call. Its numbers are CallMode's, as the page's
// talk status calls carry them.
enum class CallPhase : int32_t {
  NoCall = -1,
  Single = 0,     // a single call: placed, taken from a caller, or ended by the partner
  Group = 1,      // a talk group joined
  Temporary = 3,  // a temporary group call or a video call
};
inline constexpr int32_t kCallIdle = static_cast<int32_t>(CallPhase::NoCall);
inline constexpr int32_t kCallSingle = static_cast<int32_t>(CallPhase::Single);
inline constexpr int32_t kCallGroup = static_cast<int32_t>(CallPhase::Group);
inline constexpr int32_t kCallTemporary = static_cast<int32_t>(CallPhase::Temporary);
// The kind's name in the log.
const char* CallPhaseName(CallPhase phase);

// How far the current call has come.
enum class CallProgress {
  Current,         // set up, taken, or no call
  Placing,         // its request waits for the server's answer
  EndedByPartner,  // the single call the partner ended; the kind stays single for the talk key
  // The group the page joined, which the console is out of (its join went
  // unanswered for a keep-alive period, its media link was lost, or the PTT
  // server began a new session): its join is sent again at the keep-alive's
  // pace until the server answers. Only with the group kind.
  Rejoining,
};
const char* CallProgressName(CallProgress progress);

// A media server as an answer names it: IPv4 in network byte order, port.
struct MediaServer {
  uint32_t ip = 0;
  uint32_t port = 0;
  bool Usable() const { return ip != 0 && port >= 1 && port <= 65535; }
  bool operator==(const MediaServer&) const = default;
};

struct CallState {
  // No later call of the process has the same; 0 only before the first.
  uint64_t id = 0;
  CallPhase kind = CallPhase::NoCall;
  CallProgress progress = CallProgress::Current;
  bool video = false;     // a temporary group call that is the video wall's call
  bool incoming = false;  // a single call taken from a caller
  // A call taken from a caller: the number of the call that was current when
  // its push came. Partner statuses that came after the push carry it.
  uint64_t arrived_under = 0;
  // The callee or caller of a single call, the group joined, or the group a
  // temporary group call's answer brought (0 until then): the PeerId the
  // page and the workers read.
  uint32_t partner = 0;
  // A temporary group or video call's members as requested, as the page
  // gave them (placed again by the recall prompt) and as sent.
  std::wstring member_list;
  std::string members;

  // What has been answered.
  bool answered = false;           // the server's answer was taken (with or without a media server)
  MediaServer media;               // the media server that answer named
  bool partner_answered = false;   // the single call's partner answered, or the call was taken
  bool member_answered = false;    // a member of the group or group call answered
  bool media_heard = false;        // a talk came from the call's media server
  // A single call's answers: whether the one taken may still be the late
  // answer to an earlier call's request, and every media server its answers
  // named (a repeat of one of them changes nothing).
  bool answer_in_doubt = false;
  std::vector<MediaServer> answer_servers;

  // The server answered with a media server the call can talk on.
  bool SetUp() const { return answered && media.Usable(); }
  // The call's request still waits for the server's answer.
  bool AnswerAwaited() const { return progress == CallProgress::Placing || progress == CallProgress::Rejoining; }
  bool Is(CallPhase k) const { return kind == k; }
  bool IsVideo() const { return kind == CallPhase::Temporary && video; }
};

// Whether what arrived while call number stamp was current (a partner's
// status) belongs to call: it came during that call, or after the push of a
// caller's call that the console took in its place.
inline bool CameDuring(const CallState& call, uint64_t stamp) {
  return stamp == call.id || (call.incoming && stamp == call.arrived_under);
}

}  // namespace pelmora
