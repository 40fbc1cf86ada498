#include "pelmora/answer_match.h"

#include <algorithm>
#include <cstdint>

namespace pelmora {

namespace {

constexpr uint64_t kNoId = uint64_t{UINT32_MAX} + 1;

// The member ids of a list, sorted: runs of digits, whatever separates them.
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

bool SameMembers(std::string_view a, std::string_view b) {
  const std::vector<uint64_t> ids = MemberIds(a);
  return !ids.empty() && ids == MemberIds(b);
}

AnswerVerdict JudgeAnswer(const AnswerSnapshot& snapshot, const ServerAnswer& answer) {
  const bool placing_this_kind = snapshot.placing == answer.kind;
  switch (answer.kind) {
    case AnswerKind::GroupJoin:
      return placing_this_kind && answer.group == snapshot.group ? AnswerVerdict::Take : AnswerVerdict::Ignore;
    case AnswerKind::SingleCall:
      // The server answers in order: while earlier requests are unanswered,
      // this answer is one of theirs.
      return placing_this_kind && snapshot.single_calls_unanswered == 1 ? AnswerVerdict::Take
                                                                        : AnswerVerdict::Ignore;
    case AnswerKind::GroupCall:
      if (placing_this_kind && SameMembers(snapshot.members, answer.calleds)) return AnswerVerdict::Take;
      if (answer.group == 0) return AnswerVerdict::Ignore;
      for (const std::string& members : snapshot.abandoned_group_calls) {
        if (SameMembers(members, answer.calleds)) return AnswerVerdict::CloseAbandoned;
      }
      return AnswerVerdict::Ignore;
  }
  return AnswerVerdict::Ignore;
}

void AnswerBook::GroupCallAbandoned(std::string members) {
  if (abandoned_group_calls_.size() == kMaxAbandonedGroupCalls) abandoned_group_calls_.pop_front();
  abandoned_group_calls_.push_back(std::move(members));
}

void AnswerBook::Fill(AnswerSnapshot& snapshot) const {
  snapshot.single_calls_unanswered = single_calls_unanswered_;
  snapshot.abandoned_group_calls.assign(abandoned_group_calls_.begin(), abandoned_group_calls_.end());
}

void AnswerBook::Booked(const ServerAnswer& answer, AnswerVerdict verdict) {
  if (answer.kind == AnswerKind::SingleCall && single_calls_unanswered_ > 0) --single_calls_unanswered_;
  if (verdict != AnswerVerdict::CloseAbandoned) return;
  const auto it = std::find_if(abandoned_group_calls_.begin(), abandoned_group_calls_.end(),
                               [&](const std::string& members) { return SameMembers(members, answer.calleds); });
  if (it != abandoned_group_calls_.end()) abandoned_group_calls_.erase(it);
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
