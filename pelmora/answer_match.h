// Which of the PTT server's answers to the console's call requests belongs to
// the current call.
//
// - A group join's answer names its group: it is taken only while that
//   group's join waits for it.
// - A temporary group or video call's answer names its members: it is taken
//   while the call with those members waits for it. A group call that ended
//   before its answer is remembered for a while (AnswerBook), and an answer
//   naming its members then closes the group it names, unless that group is
//   the current call's. The server answers in order, so when the call ended
//   and the call placed now named the same members (after the recall prompt
//   placed them again, or a video call followed a temporary group call of
//   the same members), the first answer may be the ended call's: it is taken
//   in doubt, as a single call's is. A second group for the members then
//   replaces it, and the group replaced, the ended call's, is closed; the
//   call ends on the group answered last, in whatever order the network
//   delivered them. An ended call's answer that was lost leaves the call on
//   the one group that came.
// - A single call's answer names no callee, and the header's sequence is
//   always 0, so no field tells whose it is. The first answer is taken. It
//   is in doubt when it may be the late answer to an earlier call's request
//   (such a request is still unanswered, the server answering in order) or a
//   repeat of an earlier call's answer (an earlier call's answer named the
//   same media server). While the answer taken is in doubt, a later answer
//   naming a media server not yet seen in this call (a usable one, or none
//   at all: a refusal) replaces it; a repeat of a server seen in this call
//   changes nothing. An answer the call has confirmed (the partner or a
//   member answered, or a talk came from its media server) is beyond doubt:
//   nothing replaces it. Two calls answered on one media server cannot be told
//   apart, nor need to be. What the book remembers of
//   earlier calls is forgotten after kAnswerMemoryMs, so that a lost answer
//   never holds later calls back.
//
// JudgeAnswer is the decision on a snapshot: what the current call awaits
// (AwaitedCall) and what the book knows of earlier requests (BookFacts).
// AnswerBook keeps the requests and answers of earlier calls; the
// InboundAnswers queue carries answers from the receive thread to the UI
// thread.
//
// Threads: InboundAnswers::Add on the receive thread, Take on the UI thread;
// AnswerBook and JudgeAnswer on the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/current_call.h"

namespace pelmora {

enum class AnswerKind {
  GroupJoin,   // GroupUserActionRep of a join
  SingleCall,  // CallUserRep
  GroupCall,   // CallGroupUserRep: a temporary group or a video call
};

// One answer as the receive thread parsed it.
struct ServerAnswer {
  AnswerKind kind = AnswerKind::SingleCall;
  uint32_t group = 0;   // the group joined, or the group call's new id
  std::string calleds;  // a group call's members as the answer names them
  uint32_t ip = 0;      // media server, network byte order
  uint32_t port = 0;
  MediaServer Media() const { return {ip, port}; }
};

// The current call as its answers see it.
struct AwaitedCall {
  // The kind of answer the current call can take: a join while its group
  // waits for one, a single call it placed (while placed or set up, not yet
  // ended), a group call (while placed or set up). Nothing: no call takes one.
  std::optional<AnswerKind> kind;
  bool placing = false;  // its request waits for its answer
  // The group being joined, or the group of the group call once answered (0 until).
  uint32_t group = 0;
  std::string members;  // the group call's members as requested
  // A single call's answers so far (CallState); whether a group call's group
  // is in doubt.
  bool answered = false;
  bool answer_in_doubt = false;
  std::vector<MediaServer> answer_servers;
  // The partner or a member answered, or a talk came from the call's media
  // server: the answer taken is the call's, whatever the book says.
  bool confirmed = false;
};
AwaitedCall AwaitedOf(const CallState& call);

// What the book knows of an answer that has just come.
struct BookFacts {
  // Single call: the oldest request still unanswered is an earlier call's.
  bool answers_earlier_request = false;
  // Single call: an earlier call's answer named the same media server.
  bool names_earlier_server = false;
  // Group call: a group call with the answer's members ended before its
  // answer, and still owes it.
  bool names_abandoned_call = false;
};

enum class AnswerVerdict {
  Take,            // the current call's answer (or one replacing an answer in doubt)
  CloseAbandoned,  // a group call that ended before its answer: close the group it names
  Ignore,          // late, repeated, or for no request of the current call
};
struct AnswerDecision {
  AnswerVerdict verdict = AnswerVerdict::Ignore;
  bool in_doubt = false;  // a single call's answer taken that a later one may replace
  bool operator==(const AnswerDecision&) const = default;
};

// The kind's name in the log.
const char* AnswerKindName(AnswerKind kind);

AnswerDecision JudgeAnswer(const AwaitedCall& call, const BookFacts& facts, const ServerAnswer& answer);

// The member ids of a list, sorted and each once: runs of digits, whatever
// separates them. A run too long for a 32-bit id is one value past them all.
std::vector<uint64_t> MemberIds(std::string_view list);
// Whether two member lists name the same members, in whatever order and with
// whatever separators.
bool SameMembers(std::string_view a, std::string_view b);

// How long the book remembers an earlier call's request or answer. Longer
// than any answer is late in practice (a minute), short enough that a lost
// answer does not hold the next calls back for long.
inline constexpr int64_t kAnswerMemoryMs = 90'000;

// The requests and answers of earlier calls. Times are the caller's clock
// in milliseconds. UI thread.
class AnswerBook {
 public:
  // More would mean the server answers none of them.
  static constexpr size_t kMaxRemembered = 64;

  // A single call's request was sent for call.
  void SingleCallRequested(uint64_t call, int64_t now_ms);
  // A group call ended before its answer came; its answer will name the
  // group to close.
  void GroupCallAbandoned(std::string members, int64_t now_ms);

  // What the book knows of answer, which came while call is current.
  BookFacts Facts(const ServerAnswer& answer, uint64_t call, int64_t now_ms);
  // Books an answer that came while call was current, and what was decided;
  // replaces: the answer taken replaces one the call had taken before.
  void Booked(const ServerAnswer& answer, AnswerVerdict verdict, uint64_t call, int64_t now_ms,
              bool replaces = false);

 private:
  struct Request {
    uint64_t call = 0;
    int64_t at_ms = 0;
  };
  struct Answered {
    uint64_t call = 0;  // the call current when it came
    MediaServer media;
    int64_t at_ms = 0;
  };
  struct Abandoned {
    std::string members;
    int64_t at_ms = 0;
  };
  void Forget(int64_t now_ms);

  std::deque<Request> unanswered_;  // single-call requests, oldest first
  std::deque<Answered> answered_;   // single-call answers, oldest first
  std::deque<Abandoned> abandoned_;
};

// Answers on their way from the receive thread to the UI thread, in arrival
// order.
class InboundAnswers {
 public:
  void Add(ServerAnswer answer);
  std::vector<ServerAnswer> Take();

 private:
  std::mutex mu_;
  std::vector<ServerAnswer> answers_;
};

}  // namespace pelmora
