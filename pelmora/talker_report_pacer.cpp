#include "pelmora/talker_report_pacer.h"

#include <algorithm>

#include "platform/post/window_messages.h"

namespace pelmora {

std::vector<TalkerChange> TalkerReportPacer::Report(uint32_t talker, int32_t status) {
  int32_t last = post::kTalkerStopped;
  const bool known = LastState(talker, &last);
  if (known && last == status) return {};
  if (status == post::kTalkerStopped) {
    if (!known) return {};  // never shown talking: nothing to stop
    // Its start still waits (nothing waits while the interval has calls
    // left): the page hears of neither.
    auto start = LastWaiting(talker);
    if (start != waiting_.rend()) {
      waiting_.erase(std::next(start).base());
      return {};
    }
  }
  waiting_.push_back(TalkerChange{talker, status});
  if (pacing_ && calls_ >= calls_per_interval_) return {};
  pacing_ = true;
  return TakeWaiting();
}

std::vector<TalkerChange> TalkerReportPacer::IntervalEnded() {
  if (calls_ == 0 && waiting_.empty()) pacing_ = false;
  calls_ = 0;
  return TakeWaiting();
}

std::vector<TalkerChange> TalkerReportPacer::TakeWaiting() {
  std::vector<TalkerChange> told(waiting_.begin(), waiting_.end());
  waiting_.clear();
  for (const TalkerChange& c : told) shown_[c.talker] = c.status;
  calls_ += told.size();
  return told;
}

void TalkerReportPacer::Forget() {
  shown_.clear();
  waiting_.clear();
  pacing_ = false;
  calls_ = 0;
}

bool TalkerReportPacer::LastState(uint32_t talker, int32_t* status) const {
  auto waits = LastWaiting(talker);
  if (waits != waiting_.rend()) {
    *status = waits->status;
    return true;
  }
  auto it = shown_.find(talker);
  if (it == shown_.end()) return false;
  *status = it->second;
  return true;
}

std::deque<TalkerChange>::const_reverse_iterator TalkerReportPacer::LastWaiting(uint32_t talker) const {
  return std::find_if(waiting_.rbegin(), waiting_.rend(), [&](const TalkerChange& c) { return c.talker == talker; });
}

}  // namespace pelmora
