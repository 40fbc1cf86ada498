// TalkerReportPacer: what the page is told of who talks (talking -1,
// stopped 0 per talker), paced so that a flood of talker changes cannot
// bury the next real talker behind thousands of page calls.
//
// The engine reports every change of talker it hears: a media server that
// sends thousands of one-packet talks with a talker each makes thousands of
// "talking" and "stopped" reports in seconds. Each one the page is told of
// costs a script call that the page (its own requests behind it) handles in
// order, several milliseconds each: told one by one, a storm of 5,000 such
// talks kept the page from hearing of the next real talker for minutes.
//
// The page is told at once of as many changes as a pace interval allows
// (the first of them starts an interval); further reports of that interval
// wait and are told together when it ends, which starts the next one. While
// they wait they are folded: a repeat of a talker's last state is dropped,
// as is a stop of a talker never shown talking, and a talker that starts and
// stops while its start waits is not told of at all (neither its start nor
// its stop). So the page hears of each talker it is told of talking, then
// stopped, in the order the reports came; ordinary talks, which change far
// slower, are told exactly as they come; and however many talk, the page
// gets a bounded number of calls per interval and names a real talker within
// one interval of its report.
//
// A change counts as told unless the page could not take it: a new page
// commits long before its own scripts define the function that shows
// talkers, and a report in between reaches nothing. The owner says so
// (PageMissed) once the page ran the call: the page then knows nothing of
// that talker, so its next report is no repeat. When the page's load ends
// (PageLoaded), its scripts are there, and it is told of each talker that
// talks then and that it does not show talking: one it missed, or one that
// has talked since before the page came.
//
// UI thread only (the main dialog owns it and runs the interval's timer);
// no locks, no clock: the owner says when an interval ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace pelmora {

// One pace interval (ms) and the talker calls the page gets at once within
// it: some 40 calls a second at most (with what waited), a seventh of what
// the demo page keeps up with (about 300 a second, each call with its own
// request to the service), while the few changes of ordinary talks are told
// as they come; the interval is short enough that the page names a talker a
// moment after it starts.
inline constexpr uint32_t kTalkerReportPaceMs = 250;
inline constexpr size_t kTalkerCallsPerInterval = 8;

struct TalkerChange {
  uint32_t talker = 0;
  int32_t status = 0;  // post::kTalkerTalking or post::kTalkerStopped
  bool operator==(const TalkerChange&) const = default;
};

// A change as the page is told it, with a number no other telling shares,
// by which the owner names it when the page could not take it.
struct ToldChange {
  TalkerChange change;
  uint64_t number = 0;
};

class TalkerReportPacer {
 public:
  explicit TalkerReportPacer(size_t calls_per_interval = kTalkerCallsPerInterval)
      : calls_per_interval_(calls_per_interval) {}

  // A talker's new state (status talking or stopped). Answers what the page
  // is to be told now, in order: the change, while the interval has calls
  // left (no interval running: one starts); else nothing (it waits, folded).
  std::vector<ToldChange> Report(uint32_t talker, int32_t status);
  // The running interval ended: what waited, in order, to be told now, as
  // the first calls of the next interval. When nothing was told in the
  // interval that ended and nothing waits, no interval follows (the owner
  // stops its timer).
  std::vector<ToldChange> IntervalEnded();
  // Everything that waits, to be told now ahead of another page call, so
  // that the page hears of talkers and other news in the order they came;
  // counted in the running interval.
  std::vector<ToldChange> TakeWaiting();
  // The page could not take told: unless its talker was told another change
  // since (or the page is another one), the page knows nothing of the talker.
  void PageMissed(const ToldChange& told);
  // The page's load ended: each talker reported talking and not stopped
  // since, in the order of those reports, as a report that it talks again
  // (paced like any; a talker the page shows talking is a repeat).
  std::vector<ToldChange> PageLoaded();
  // An interval runs: the owner's timer is due.
  bool Pacing() const { return pacing_; }
  // A new page knows of no talker: nothing shown, nothing waiting, no
  // interval. Who talks stays known.
  void Forget();

 private:
  struct Shown {
    int32_t status = 0;
    uint64_t number = 0;  // of the telling
  };

  // What the page knows of talker once the waiting changes are told:
  // talking, stopped, or false when it was never told of it.
  bool LastState(uint32_t talker, int32_t* status) const;
  // The latest waiting change of talker, or rend().
  std::deque<TalkerChange>::const_reverse_iterator LastWaiting(uint32_t talker) const;

  const size_t calls_per_interval_;
  std::map<uint32_t, Shown> shown_;   // what the page was last told per talker
  std::deque<TalkerChange> waiting_;  // only once the interval's calls are used
  // Talkers whose last report said they talk, with the number of that
  // report among all reports (for their order).
  std::map<uint32_t, uint64_t> talking_;
  uint64_t reports_ = 0;
  bool pacing_ = false;
  size_t calls_ = 0;  // told in the running interval
  // Never reset: a miss of a former page's telling matches nothing.
  uint64_t last_number_ = 0;
};

}  // namespace pelmora
