// PendingEnds: the ends of calls the console sent to the PTT server and the
// server has not answered yet (a single call's hang-up, a group's leave, a
// temporary group or video call's close), each sent again until its answer
// comes: after 0.5 s, then at doubling intervals, at most kMaxResends times.
// A lost end would leave the server holding the member or the console in a
// call the console has left, and whatever that call holds (the member's
// talks in the console's group) never reaches the console afterwards.
//
// Each end is keyed by what it ends: the partner of a single call, the
// group left, the group call's id. An answer settles the end it names; a
// hang-up's answer names nothing and settles the oldest hang-up still
// unanswered (the server answers in order). A resend never ends a later
// call: a start that names what a pending end ends (a single call with the
// member, a call taken from the member, a group call naming the member, a
// join of the group, a group call answered with the group's id) stops that
// end's resends before its own request goes out.
//
// The decisions are plain functions of a snapshot (Settles, Cancels, the
// schedule ResendDelayMs); PendingEnds keeps the ends and applies them.
// Times are the caller's clock in milliseconds (the UI's clock).
//
// Threads: UI thread only; the receive thread hands the answers over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

enum class EndKind {
  HangUp,     // UserCloseCallReq, keyed by the partner
  Leave,      // GroupUserActionReq with the leave, keyed by the group
  GroupClose, // UserCloseGroupCallReq, keyed by the group call's id
};
const char* EndKindName(EndKind kind);

struct EndKey {
  EndKind kind = EndKind::HangUp;
  uint32_t id = 0;
  bool operator==(const EndKey&) const = default;
};

// An end waiting for its answer. own is the user id the end was sent with;
// second_own, when not 0, the user id of a second copy (a video call's close
// goes out twice; both copies are one end).
struct PendingEnd {
  EndKey key;
  uint32_t own = 0;
  uint32_t second_own = 0;
  int resends = 0;        // sent again so many times so far
  int64_t next_ms = 0;    // when it is sent again, or given up once resends is kMaxResends
};

// The server's answer to an end, as the receive thread parsed it.
struct EndAnswer {
  EndKind kind = EndKind::HangUp;
  uint32_t id = 0;  // the group left or closed; a hang-up's answer names nothing (0)
};

// Something the console starts, as far as ends are concerned.
enum class StartKind {
  SingleCall,         // a single call placed with member
  IncomingCall,       // a single call taken from member
  GroupCall,          // a temporary group or video call placed with members
  GroupJoin,          // a join of group
  GroupCallAnswered,  // a group call's answer named group as its id
};
struct CallStart {
  StartKind kind = StartKind::SingleCall;
  uint32_t id = 0;      // the member, or the group
  std::string members;  // GroupCall: the members as sent, any separators
};

// How many times an end is sent again at most.
inline constexpr int kMaxResends = 5;
// The wait before the first resend of an end, as request protocols on
// datagrams retransmit.
inline constexpr int64_t kFirstResendMs = 500;
// The wait before the resend after `resends` resends: first_ms, doubling.
int64_t ResendDelayMs(int resends, int64_t first_ms = kFirstResendMs);

// Whether answer settles the end key (a hang-up's answer: any hang-up).
bool Settles(const EndAnswer& answer, const EndKey& key);
// Whether start stops the resends of the end key.
bool Cancels(const CallStart& start, const EndKey& key);
// Whether a member list ("2001;2002", "2001,2002") names member.
bool NamesMember(std::string_view members, uint32_t member);

class PendingEnds {
 public:
  // More would mean the server answers none of them: the oldest goes.
  static constexpr size_t kMaxPending = 64;

  // Ends are sent again first_resend_ms after they went, then doubling.
  explicit PendingEnds(int64_t first_resend_ms = kFirstResendMs) : first_resend_ms_(first_resend_ms) {}

  // The end was sent now; an end already pending for the same key is
  // replaced (its schedule starts again), and beyond kMaxPending the oldest
  // is dropped.
  void Sent(EndKey key, uint32_t own, uint32_t second_own, int64_t now_ms);
  // The answer came: the end it settles is no longer pending (nullopt:
  // none was; a late repeat or an answer to an end given up).
  std::optional<EndKey> Settle(const EndAnswer& answer);
  // A start: the ends it names are no longer sent again. Those dropped.
  std::vector<EndKey> Cancel(const CallStart& start);
  // The ends due at now_ms, with their schedules moved on, to be sent
  // again by the caller; ends that had their last resend and stayed
  // unanswered until now are dropped and added to given_up.
  std::vector<PendingEnd> TakeDue(int64_t now_ms, std::vector<EndKey>* given_up);
  // When the next end is due (nullopt: none pending).
  std::optional<int64_t> NextDueMs() const;
  bool Pending(const EndKey& key) const;
  size_t Count() const { return ends_.size(); }
  void Clear() { ends_.clear(); }

 private:
  int64_t first_resend_ms_;
  std::vector<PendingEnd> ends_;  // oldest first
};

}  // namespace pelmora
