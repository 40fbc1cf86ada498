#include "pelmora/partner_status_queue.h"

#include "pelmora/call_codes.h"

namespace pelmora {

bool PartnerStatusQueue::Add(int32_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  ++pushes_;
  if (status == kPartnerAnswered) {
    if (latest_ && PartnerStatusEndsTheCall(*latest_)) ended_ = latest_;
    latest_ = status;
  } else if (PartnerStatusEndsTheCall(status)) {
    ended_.reset();  // this ending covers the earlier one
    latest_ = status;
  }
  const bool first = !take_waiting_;
  take_waiting_ = true;
  return first;
}

PartnerStatusQueue::Batch PartnerStatusQueue::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  Batch batch;
  if (ended_) batch.statuses.push_back(*ended_);
  if (latest_) batch.statuses.push_back(*latest_);
  batch.pushes = pushes_;
  ended_.reset();
  latest_.reset();
  pushes_ = 0;
  take_waiting_ = false;
  return batch;
}

size_t PartnerStatusQueue::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return (ended_ ? 1 : 0) + (latest_ ? 1 : 0);
}

}  // namespace pelmora
