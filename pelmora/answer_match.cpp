#include "pelmora/answer_match.h"

#include <algorithm>
#include <cstdint>

namespace pelmora {

namespace {

constexpr uint64_t kNoId = uint64_t{UINT32_MAX} + 1;

template <typename T>
bool Contains(const std::vector<T>& values, const T& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

AnswerDecision JudgeSingleCall(const AwaitedCall& call, const BookFacts& facts, const ServerAnswer& answer) {
  if (call.kind != AnswerKind::SingleCall) return {};
  const bool in_doubt = facts.answers_earlier_request || facts.names_earlier_server;
  if (!call.answered) return {AnswerVerdict::Take, in_doubt};
  // A repeat of an answer this call already had.
  if (Contains(call.answer_servers, answer.Media())) return {};
  // A new media server replaces only an answer that may not be this call's,
  // and only with a server the call can talk on or a plain refusal (none at
  // all): an answer naming half a server is nobody's.
  const MediaServer media = answer.Media();
  if (call.answer_in_doubt && !call.confirmed && (media.Usable() || media == MediaServer{})) {
    return {AnswerVerdict::Take, in_doubt};
  }
  return {};
}

AnswerDecision JudgeGroupCall(const AwaitedCall& call, const BookFacts& facts, const ServerAnswer& answer) {
  const bool group_call = call.kind == AnswerKind::GroupCall;
  // The group the current call is on is never closed, whatever answer names it.
  if (group_call && answer.group != 0 && answer.group == call.group) return {};
  const bool its_members = group_call && SameMembers(call.members, answer.calleds);
  // The first answer is taken. The server answers in order, so while a call
  // of the same members that ended before its answer still owes one, this
  // may be that call's.
  if (its_members && call.placing) return {AnswerVerdict::Take, facts.names_abandoned_call};
  if (answer.group == 0) return {};
  // A second group for the members replaces a group in doubt: the group
  // replaced was the ended call's. A group confirmed is never replaced.
  if (its_members && call.answer_in_doubt && !call.confirmed) return {AnswerVerdict::Take};
  if (facts.names_abandoned_call) return {AnswerVerdict::CloseAbandoned};
  return {};
}

}  // namespace

const char* AnswerKindName(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::GroupJoin:
      return "group join";
    case AnswerKind::SingleCall:
      return "single call";
    case AnswerKind::GroupCall:
      return "temporary group or video call";
  }
  return "?";
}

std::vector<uint64_t> MemberIds(std::string_view list) {
  std::vector<uint64_t> ids;
  uint64_t value = 0;
  bool in_number = false;
  for (char c : list) {
    if (c >= '0' && c <= '9') {
      // Ids are 32-bit: a longer run stays one value past them.
      value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), kNoId);
      in_number = true;
    } else if (in_number) {
      ids.push_back(value);
      value = 0;
      in_number = false;
    }
  }
  if (in_number) ids.push_back(value);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool SameMembers(std::string_view a, std::string_view b) {
  const std::vector<uint64_t> ids = MemberIds(a);
  return !ids.empty() && ids == MemberIds(b);
}

AwaitedCall AwaitedOf(const CallState& call) {
  AwaitedCall awaited;
  awaited.placing = call.progress == CallProgress::Placing;
  switch (call.kind) {
    case CallPhase::Group:
      if (call.AnswerAwaited()) awaited.kind = AnswerKind::GroupJoin;
      awaited.group = call.partner;
      break;
    case CallPhase::Single:
      // A call taken from a caller was set up by its push, not by an answer.
      if (!call.incoming && call.progress != CallProgress::EndedByPartner) awaited.kind = AnswerKind::SingleCall;
      awaited.answered = call.answered;
      awaited.answer_in_doubt = call.answer_in_doubt;
      awaited.answer_servers = call.answer_servers;
      awaited.confirmed = call.partner_answered || call.member_answered || call.media_heard;
      break;
    case CallPhase::Temporary:
      awaited.kind = AnswerKind::GroupCall;
      awaited.group = call.answered ? call.partner : 0;
      awaited.members = call.members;
      awaited.answer_in_doubt = call.answer_in_doubt;
      awaited.confirmed = call.member_answered || call.media_heard;
      break;
    case CallPhase::NoCall:
      break;
  }
  return awaited;
}

AnswerDecision JudgeAnswer(const AwaitedCall& call, const BookFacts& facts, const ServerAnswer& answer) {
  switch (answer.kind) {
    case AnswerKind::GroupJoin:
      return call.kind == AnswerKind::GroupJoin && answer.group == call.group ? AnswerDecision{AnswerVerdict::Take}
                                                                               : AnswerDecision{};
    case AnswerKind::SingleCall:
      return JudgeSingleCall(call, facts, answer);
    case AnswerKind::GroupCall:
      return JudgeGroupCall(call, facts, answer);
  }
  return {};
}

// --- The book -------------------------------------------------------------------------

void AnswerBook::Forget(int64_t now_ms) {
  const auto old = [now_ms](const auto& entry) { return now_ms - entry.at_ms > kAnswerMemoryMs; };
  std::erase_if(unanswered_, old);
  std::erase_if(answered_, old);
  std::erase_if(abandoned_, old);
}

void AnswerBook::SingleCallRequested(uint64_t call, int64_t now_ms) {
  Forget(now_ms);
  if (unanswered_.size() == kMaxRemembered) unanswered_.pop_front();
  unanswered_.push_back({call, now_ms});
}

void AnswerBook::GroupCallAbandoned(std::string members, int64_t now_ms) {
  Forget(now_ms);
  if (abandoned_.size() == kMaxRemembered) abandoned_.pop_front();
  abandoned_.push_back({std::move(members), now_ms});
}

BookFacts AnswerBook::Facts(const ServerAnswer& answer, uint64_t call, int64_t now_ms) {
  Forget(now_ms);
  BookFacts facts;
  switch (answer.kind) {
    case AnswerKind::SingleCall:
      facts.answers_earlier_request = !unanswered_.empty() && unanswered_.front().call != call;
      facts.names_earlier_server = std::any_of(answered_.begin(), answered_.end(), [&](const Answered& a) {
        return a.call != call && a.media == answer.Media();
      });
      break;
    case AnswerKind::GroupCall:
      facts.names_abandoned_call = std::any_of(abandoned_.begin(), abandoned_.end(), [&](const Abandoned& a) {
        return SameMembers(a.members, answer.calleds);
      });
      break;
    case AnswerKind::GroupJoin:
      break;
  }
  return facts;
}

void AnswerBook::Booked(const ServerAnswer& answer, AnswerVerdict verdict, uint64_t call, int64_t now_ms,
                        bool replaces) {
  Forget(now_ms);
  if (answer.kind == AnswerKind::SingleCall) {
    // The server answers in order: this answers the oldest request still owed.
    if (!unanswered_.empty()) unanswered_.pop_front();
    if (answered_.size() == kMaxRemembered) answered_.pop_front();
    answered_.push_back({call, answer.Media(), now_ms});
    return;
  }
  // The ended call's answer came: the group closed, or the group it replaces.
  const bool answers_abandoned = verdict == AnswerVerdict::CloseAbandoned || (verdict == AnswerVerdict::Take && replaces);
  if (answer.kind == AnswerKind::GroupCall && answers_abandoned) {
    const auto it = std::find_if(abandoned_.begin(), abandoned_.end(),
                                 [&](const Abandoned& a) { return SameMembers(a.members, answer.calleds); });
    if (it != abandoned_.end()) abandoned_.erase(it);
  }
}

void InboundAnswers::Add(ServerAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_.push_back(std::move(answer));
}

std::vector<ServerAnswer> InboundAnswers::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ServerAnswer> taken;
  taken.swap(answers_);
  return taken;
}

}  // namespace pelmora
