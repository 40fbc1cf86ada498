#include "pelmora/partner_status_queue.h"

#include "pelmora/call_codes.h"

namespace pelmora {

bool PartnerStatusQueue::Add(uint32_t uin, int32_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  ++pushes_;
  if (status == kPartnerAnswered) {
    Folded& member = members_[uin];
    if (member.latest && PartnerStatusEndsTheCall(*member.latest)) member.ended = member.latest;
    member.latest = status;
  } else if (PartnerStatusEndsTheCall(status)) {
    Folded& member = members_[uin];
    member.ended.reset();  // this ending covers the earlier one
    member.latest = status;
  }
  const bool first = !take_waiting_;
  take_waiting_ = true;
  return first;
}

PartnerStatusQueue::Batch PartnerStatusQueue::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  Batch batch;
  for (const auto& [uin, member] : members_) {
    if (member.ended) batch.statuses.push_back({uin, *member.ended});
    if (member.latest) batch.statuses.push_back({uin, *member.latest});
  }
  batch.pushes = pushes_;
  members_.clear();
  pushes_ = 0;
  take_waiting_ = false;
  return batch;
}

size_t PartnerStatusQueue::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t pending = 0;
  for (const auto& [uin, member] : members_) pending += (member.ended ? 1 : 0) + (member.latest ? 1 : 0);
  return pending;
}

}  // namespace pelmora
