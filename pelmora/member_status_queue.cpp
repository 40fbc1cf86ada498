/*
 * Queues member statuses for paced delivery, oldest first. Add appends one entry per member and
 * marks only a push's last entry as completing an answer when any member in that push answered.
 * When the queue is full, Fold keeps only the latest status of each target, group, call and
 * member, carrying answer marks forward. If it is still full, DropOldest removes the front entry
 * and hands its mark to the next entry of the same group and call, or, failing that, back to Add.
 * Take pops the front.
 */
#include "pelmora/member_status_queue.h"

#include <algorithm>
#include <unordered_map>

namespace pelmora {
namespace {

struct Key {
  post::WindowId target;
  uint32_t group;
  uint64_t call;
  uint32_t uin;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  size_t operator()(const Key& k) const {
    // Equal keys hash equally; collisions are settled by operator==.
    const uint64_t mixed = (static_cast<uint64_t>(k.target) << 32) ^ k.uin ^ (static_cast<uint64_t>(k.group) << 16) ^
                           (k.call * 0x9E3779B97F4A7C15ull);
    return std::hash<uint64_t>()(mixed);
  }
};

Key KeyOf(const PacedMemberStatus& s) { return {s.target, s.group, s.call, s.member.uin}; }

bool SameAnswer(const PacedMemberStatus& a, uint32_t group, uint64_t call) { return a.group == group && a.call == call; }

}  // namespace

size_t MemberStatusQueue::Add(post::WindowId target, const std::vector<proto::MemberStatus>& members,
                              uint32_t group, uint64_t call) {
  bool answered = std::any_of(members.begin(), members.end(), [](const proto::MemberStatus& m) {
    return m.status == proto::kMemberAnswered;
  });
  size_t dropped = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (waiting_.size() >= kMaxPacedMemberStatuses) Fold();
    if (waiting_.size() >= kMaxPacedMemberStatuses) {
      // Still full: as many distinct members wait. The oldest goes; an answer
      // it completed, with nothing of its group waiting after it, comes with
      // this push when the push is of that group and call.
      const PacedMemberStatus oldest = waiting_.front();
      // The dropped mark is adopted only when no later entry took it and this push shares its
      // group and call.
      if (DropOldest() && SameAnswer(oldest, group, call)) answered = true;
      ++dropped;
    }
    waiting_.push_back({target, members[i], answered && i + 1 == members.size(), group, call});
  }
  return dropped;
}

bool MemberStatusQueue::DropOldest() {
  const PacedMemberStatus oldest = waiting_.front();
  waiting_.pop_front();
  if (!oldest.completes_answer) return false;
  const auto next = std::find_if(waiting_.begin(), waiting_.end(), [&](const PacedMemberStatus& s) {
    return SameAnswer(s, oldest.group, oldest.call);
  });
  if (next == waiting_.end()) return true;
  next->completes_answer = true;
  return false;
}

std::optional<PacedMemberStatus> MemberStatusQueue::Take() {
  if (waiting_.empty()) return std::nullopt;
  PacedMemberStatus next = waiting_.front();
  waiting_.pop_front();
  return next;
}

void MemberStatusQueue::Fold() {
  std::unordered_map<Key, size_t, KeyHash> latest;
  // Later indices overwrite earlier ones, so each key maps to its last position.
  for (size_t i = 0; i < waiting_.size(); ++i) latest[KeyOf(waiting_[i])] = i;
  std::unordered_map<Key, bool, KeyHash> answer_carried;
  std::deque<PacedMemberStatus> kept;
  for (size_t i = 0; i < waiting_.size(); ++i) {
    PacedMemberStatus& s = waiting_[i];
    const Key key = KeyOf(s);
    if (latest[key] != i) {
      // Superseded by its member's later status, which carries its answer.
      if (s.completes_answer) answer_carried[key] = true;
      continue;
    }
    // The kept entry comes after every superseded one of its key, so any mark they carried has
    // been recorded by the time it is reached.
    if (answer_carried[key]) s.completes_answer = true;
    kept.push_back(s);
  }
  waiting_.swap(kept);
}

}  // namespace pelmora
