/*
 * Tracks end requests (hang-up, leave, group close) sent to the server until an answer settles
 * them. Sent records an end with its first resend time, TakeDue hands back the ends whose time has
 * come with a doubled wait and drops those past kMaxResends, and NextDueMs gives the earliest time
 * for the caller's timer. Settle removes the oldest end an answer matches, and Cancel drops ends
 * that would hit a call just started. All times are milliseconds on a clock the caller passes in.
 */
#include "pelmora/pending_ends.h"

#include <algorithm>

#include "pelmora/answer_match.h"

namespace pelmora {

const char* EndKindName(EndKind kind) {
  switch (kind) {
    case EndKind::HangUp:
      return "hang-up";
    case EndKind::Leave:
      return "leave";
    case EndKind::GroupClose:
      return "group call close";
  }
  return "?";
}

int64_t ResendDelayMs(int resends, int64_t first_ms) {
  // The wait doubles per resend: first_ms 1000 with resends 2 gives 1000 << 2 = 4000; the clamp
  // keeps the shift from going negative or past kMaxResends.
  return first_ms << std::clamp(resends, 0, kMaxResends);
}

bool NamesMember(std::string_view members, uint32_t member) {
  // binary_search needs MemberIds to give the ids in ascending order.
  const std::vector<uint64_t> ids = MemberIds(members);
  return std::binary_search(ids.begin(), ids.end(), uint64_t{member});
}

bool Settles(const EndAnswer& answer, const EndKey& key) {
  // Only an answer of the same kind settles an end.
  if (answer.kind != key.kind) return false;
  // A hang-up's answer names no member.
  return answer.kind == EndKind::HangUp || answer.id == key.id;
}

bool Cancels(const CallStart& start, const EndKey& key) {
  switch (start.kind) {
    case StartKind::SingleCall:
    case StartKind::IncomingCall:
      // A single or incoming call collides only with a hang-up sent to that same id.
      return key.kind == EndKind::HangUp && key.id == start.id;
    case StartKind::GroupCall:
      // A group call collides with a hang-up sent to any member it lists.
      return key.kind == EndKind::HangUp && NamesMember(start.members, key.id);
    case StartKind::GroupJoin:
    case StartKind::GroupCallAnswered:
      // Groups and group calls may share their ids at the server: an end of
      // either kind for that id could end the new one.
      return key.kind != EndKind::HangUp && key.id == start.id;
  }
  return false;
}

void PendingEnds::Sent(EndKey key, uint32_t own, uint32_t second_own, int64_t now_ms) {
  // Sending the same key again replaces the older entry, so its resend count starts over at 0.
  std::erase_if(ends_, [&](const PendingEnd& end) { return end.key == key; });
  PendingEnd end;
  end.key = key;
  end.own = own;
  end.second_own = second_own;
  end.next_ms = now_ms + ResendDelayMs(0, first_resend_ms_);
  ends_.push_back(end);
  // Past kMaxPending the oldest end is dropped silently, without being reported as given up.
  if (ends_.size() > kMaxPending) ends_.erase(ends_.begin());
}

std::optional<EndKey> PendingEnds::Settle(const EndAnswer& answer) {
  // Oldest first: the server answers in order.
  const auto it = std::find_if(ends_.begin(), ends_.end(), [&](const PendingEnd& end) { return Settles(answer, end.key); });
  if (it == ends_.end()) return std::nullopt;
  const EndKey key = it->key;
  ends_.erase(it);
  return key;
}

std::vector<EndKey> PendingEnds::Cancel(const CallStart& start) {
  std::vector<EndKey> cancelled;
  // Each dropped key is also returned so the caller knows which ends were cancelled.
  std::erase_if(ends_, [&](const PendingEnd& end) {
    if (!Cancels(start, end.key)) return false;
    cancelled.push_back(end.key);
    return true;
  });
  return cancelled;
}

std::vector<PendingEnd> PendingEnds::TakeDue(int64_t now_ms, std::vector<EndKey>* given_up) {
  std::vector<PendingEnd> due;
  std::erase_if(ends_, [&](PendingEnd& end) {
    if (end.next_ms > now_ms) return false;
    // An end already resent kMaxResends times is removed instead; given_up may be null.
    if (end.resends >= kMaxResends) {
      if (given_up != nullptr) given_up->push_back(end.key);
      return true;
    }
    // With first 1000 ms and an end sent at 0: due at 1000, next at 1000 + 2000 = 3000, then at
    // 3000 + 4000 = 7000.
    end.next_ms = now_ms + ResendDelayMs(++end.resends, first_resend_ms_);
    due.push_back(end);
    return false;
  });
  return due;
}

std::optional<int64_t> PendingEnds::NextDueMs() const {
  // Empty means no end waits, so the caller has no time to schedule.
  if (ends_.empty()) return std::nullopt;
  return std::min_element(ends_.begin(), ends_.end(), [](const PendingEnd& a, const PendingEnd& b) {
           return a.next_ms < b.next_ms;
         })->next_ms;
}

bool PendingEnds::Pending(const EndKey& key) const {
  return std::any_of(ends_.begin(), ends_.end(), [&](const PendingEnd& end) { return end.key == key; });
}

}  // namespace pelmora
