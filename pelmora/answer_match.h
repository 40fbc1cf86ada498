// Which of the PTT server's answers to the console's call requests belongs to
// the call being placed. An answer is taken only for the request still
// awaited: a group join's by the group it names, a temporary group or video
// call's by the members it names, a single call's (which names no callee) by
// the order of the requests, since the server answers each request once and
// in order. Everything else is an answer to a request of a call that ended
// before it came: it opens nothing, and a group call's answer then names the
// group the console must still close.
//
// JudgeAnswer is the decision on a snapshot; AnswerBook keeps what the
// snapshot needs beside the call phase (the single-call requests still
// unanswered, the group calls ended before their answer) and the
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
};

// What the console awaits when an answer comes.
struct AnswerSnapshot {
  // The kind of the call being placed while its answer has not come.
  std::optional<AnswerKind> placing;
  uint32_t group = 0;   // the group being joined
  std::string members;  // the members of the group call being placed, as requested
  // Single-call requests sent whose answers have not come, the one of the
  // call being placed included.
  uint32_t single_calls_unanswered = 0;
  // The members of group calls that ended before their answer came.
  std::vector<std::string> abandoned_group_calls;
};

enum class AnswerVerdict {
  Take,          // the answer to the call being placed
  CloseAbandoned,  // a group call that ended before its answer: close the group it names
  Ignore,        // late, repeated, or for no request of a call being placed
};

// The kind's name in the log.
const char* AnswerKindName(AnswerKind kind);

AnswerVerdict JudgeAnswer(const AnswerSnapshot& snapshot, const ServerAnswer& answer);

// Whether two member lists name the same members, in whatever order and with
// whatever separators.
bool SameMembers(std::string_view a, std::string_view b);

// The books beside the call phase. UI thread.
class AnswerBook {
 public:
  // How many group calls ended before their answer are remembered: more
  // would mean the server answers none of them.
  static constexpr size_t kMaxAbandonedGroupCalls = 16;

  // A single call's request is sent.
  void SingleCallRequested() { ++single_calls_unanswered_; }
  // The single call's recall time passed without its answer: the requests
  // sent so far are taken as lost, so that no later call waits behind them.
  void ForgetUnansweredSingleCalls() { single_calls_unanswered_ = 0; }
  // A group call ended before its answer came; its answer will name the
  // group to close.
  void GroupCallAbandoned(std::string members);

  // Fills the books' part of the snapshot.
  void Fill(AnswerSnapshot& snapshot) const;
  // Books an answer that came and was judged.
  void Booked(const ServerAnswer& answer, AnswerVerdict verdict);

 private:
  uint32_t single_calls_unanswered_ = 0;
  std::deque<std::string> abandoned_group_calls_;
};

// Answers on their way from the receive thread to the UI thread, in arrival
// order (the order of the single calls' answers decides).
class InboundAnswers {
 public:
  void Add(ServerAnswer answer);
  std::vector<ServerAnswer> Take();

 private:
  std::mutex mu_;
  std::vector<ServerAnswer> answers_;
};

}  // namespace pelmora
