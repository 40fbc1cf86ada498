/*
 * Decides, change by change, what the page is told of talkers and when. Report folds each change
 * against what the page already knows (shown_) or will know (waiting_). It tells the change now or
 * queues it. IntervalEnded and TakeWaiting flush the queue, giving each change a fresh number.
 * talking_ follows every report whatever the page knows, so PageLoaded can bring a new page up to
 * date after Forget. While Pacing() is true the owner must call IntervalEnded once per interval,
 * or waiting changes stay queued.
 */
#include "pelmora/talker_report_pacer.h"

#include <algorithm>
#include <utility>

#include "platform/post/window_messages.h"

namespace pelmora {

std::vector<ToldChange> TalkerReportPacer::Report(uint32_t talker, int32_t status) {
  // ++reports_ runs even when the talker is already in talking_, but try_emplace keeps the older
  // number, so the first start of an unbroken talk fixes its order.
  if (status == post::kTalkerTalking) talking_.try_emplace(talker, ++reports_);
  else talking_.erase(talker);
  int32_t last = post::kTalkerStopped;
  const bool known = LastState(talker, &last);
  if (known && last == status) return {};
  if (status == post::kTalkerStopped) {
    if (!known) return {};  // never shown talking: nothing to stop
    // Its start still waits (nothing waits while the interval has calls
    // left): the page hears of neither.
    auto start = LastWaiting(talker);
    // A talker's last waiting change can only be its start here, because the stop is no repeat;
    // dropping the start hides the whole talk.
    if (start != waiting_.rend()) {
      waiting_.erase(std::next(start).base());
      return {};
    }
  }
  waiting_.push_back(TalkerChange{talker, status});
  // With 8 calls per interval, reports 1 to 8 are told at once and the 9th waits for
  // IntervalEnded.
  if (pacing_ && calls_ >= calls_per_interval_) return {};
  pacing_ = true;
  return TakeWaiting();
}

std::vector<ToldChange> TalkerReportPacer::IntervalEnded() {
  // An interval that told nothing and left nothing waiting ends pacing, so the next report is told
  // at once again.
  if (calls_ == 0 && waiting_.empty()) pacing_ = false;
  calls_ = 0;
  return TakeWaiting();
}

std::vector<ToldChange> TalkerReportPacer::TakeWaiting() {
  std::vector<ToldChange> told;
  told.reserve(waiting_.size());
  for (const TalkerChange& c : waiting_) {
    told.push_back(ToldChange{c, ++last_number_});
    shown_[c.talker] = Shown{c.status, last_number_};
  }
  waiting_.clear();
  calls_ += told.size();
  return told;
}

void TalkerReportPacer::PageMissed(const ToldChange& told) {
  const uint32_t talker = told.change.talker;
  auto it = shown_.find(talker);
  // A newer telling of this talker, or a number from before Forget, leaves shown_ alone.
  if (it == shown_.end() || it->second.number != told.number) return;
  shown_.erase(it);
}

std::vector<ToldChange> TalkerReportPacer::PageLoaded() {
  std::vector<std::pair<uint64_t, uint32_t>> talkers;
  for (const auto& [talker, report] : talking_) talkers.emplace_back(report, talker);
  // The pairs sort by report number, so talkers are re-told in the order they started.
  std::sort(talkers.begin(), talkers.end());
  std::vector<ToldChange> told;
  for (const auto& [report, talker] : talkers) {
    std::vector<ToldChange> now = Report(talker, post::kTalkerTalking);
    told.insert(told.end(), now.begin(), now.end());
  }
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
  *status = it->second.status;
  return true;
}

std::deque<TalkerChange>::const_reverse_iterator TalkerReportPacer::LastWaiting(uint32_t talker) const {
  return std::find_if(waiting_.rbegin(), waiting_.rend(), [&](const TalkerChange& c) { return c.talker == talker; });
}

}  // namespace pelmora
