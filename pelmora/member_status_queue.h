// MemberStatusQueue: the member statuses of group-status pushes waiting for
// the pacer, which posts them to the page one at a time with a pause around
// each. The UI thread, which judged the push against its call, must not
// wait, so a push only adds its members here, in order.
//
// A burst that outruns the pacing is folded rather than cut: once
// kMaxPacedMemberStatuses wait, every member (per window and group) keeps
// only its latest waiting status, at the place of that latest one, so the
// page still gets each member's last word in order. Below the bound every
// status is posted as it came (the server's repeated word included). Only
// more distinct members than the bound at once (no group has that many) drop
// the oldest, with one log line per push. A member's answer that a fold or a
// drop takes away moves only to a later status of the same group and call:
// an answer is never handed on to another group's.
//
// Not synchronised: the owner guards it with its own lock (ShellWorkers's,
// shared with the pacer's wait). Add on the UI thread, Take on the pacer,
// both under that lock.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "platform/post/poster.h"
#include "proto/push_signalling.h"

namespace pelmora {

inline constexpr size_t kMaxPacedMemberStatuses = 1024;

struct PacedMemberStatus {
  post::WindowId target = 0;
  proto::MemberStatus member;
  // Posting it completes a push in which a member answered (or a status
  // folded into it did so): the dialog hears of the answer after it.
  bool completes_answer = false;
  uint32_t group = 0;  // the group the push was for
  uint64_t call = 0;   // the console's call it was judged for
  bool operator==(const PacedMemberStatus&) const = default;
};

class MemberStatusQueue {
 public:
  // One push's members of group for target, judged for call, in order.
  // Answers how many waiting statuses were dropped (0 unless more distinct
  // members than the bound wait).
  size_t Add(post::WindowId target, const std::vector<proto::MemberStatus>& members, uint32_t group = 0,
             uint64_t call = 0);
  // The oldest waiting status, removed; nothing when none waits.
  std::optional<PacedMemberStatus> Take();
  bool Empty() const { return waiting_.empty(); }
  size_t Size() const { return waiting_.size(); }

 private:
  // Keeps each (target, group, member)'s latest waiting status only.
  void Fold();
  // Drops the oldest waiting status; true when its answer found no later
  // status of its group and call to move to.
  bool DropOldest();

  std::deque<PacedMemberStatus> waiting_;
};

}  // namespace pelmora
