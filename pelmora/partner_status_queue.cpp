/*
 * Folds status pushes into per-call batches under one mutex: Add appends to the newest batch or
 * starts one, Take hands out the oldest, and Pending counts what waits.
 */
#include "pelmora/partner_status_queue.h"

#include "pelmora/call_codes.h"

namespace pelmora {

bool PartnerStatusQueue::Add(uint32_t uin, int32_t status, uint64_t call) {
  std::lock_guard<std::mutex> lock(mu_);
  // A new batch starts when none waits, after Seal, or when the call differs; for example, pushes
  // of calls 5, 5, 6 make two batches.
  const bool fresh = waiting_.empty() || sealed_ || waiting_.back().call != call;
  if (fresh) waiting_.push_back(Waiting{call, {}, 0});
  sealed_ = false;
  Waiting& batch = waiting_.back();
  // Every push counts, including statuses that fold into nothing.
  ++batch.pushes;
  std::map<uint32_t, Folded>& members = batch.members;
  if (status == kPartnerAnswered) {
    Folded& member = members[uin];
    // Keeps the previous ending so that Take can emit it before this answer.
    if (member.latest && PartnerStatusEndsTheCall(*member.latest)) member.ended = member.latest;
    member.latest = status;
  } else if (PartnerStatusEndsTheCall(status)) {
    Folded& member = members[uin];
    member.ended.reset();  // this ending covers the earlier one
    member.latest = status;
  }
  return fresh;
}

void PartnerStatusQueue::Seal() {
  std::lock_guard<std::mutex> lock(mu_);
  sealed_ = true;
}

PartnerStatusQueue::Batch PartnerStatusQueue::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  Batch batch;
  if (waiting_.empty()) return batch;
  const Waiting& oldest = waiting_.front();
  for (const auto& [uin, member] : oldest.members) {
    // The ending comes before the answer, member by member in uin order.
    if (member.ended) batch.statuses.push_back({uin, *member.ended});
    if (member.latest) batch.statuses.push_back({uin, *member.latest});
  }
  batch.pushes = oldest.pushes;
  batch.call = oldest.call;
  waiting_.pop_front();
  return batch;
}

size_t PartnerStatusQueue::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t pending = 0;
  for (const Waiting& batch : waiting_) {
    for (const auto& [uin, member] : batch.members) pending += (member.ended ? 1 : 0) + (member.latest ? 1 : 0);
  }
  return pending;
}

}  // namespace pelmora
