// What the page is told of talkers, as TalkerReportPacer decides it from the
// reports it was given and the pace intervals that ended: one table of
// steps, each with what must be told at that step.
#include "pelmora/talker_report_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/post/window_messages.h"

namespace {

using pelmora::TalkerChange;
using pelmora::TalkerReportPacer;

constexpr int32_t T = post::kTalkerTalking;
constexpr int32_t S = post::kTalkerStopped;

// One step: a report (talker, status), or the end of the running interval
// (talker 0), or another page call that takes what waits (talker 0, status 1).
struct Step {
  uint32_t talker;
  int32_t status;
  std::vector<TalkerChange> told;
  bool pacing_after;
};
constexpr uint32_t kIntervalEnds = 0;
constexpr int32_t kEnd = 0, kTakeWaiting = 1;

struct PacerCase {
  const char* name;
  std::vector<Step> steps;
};

// With two calls per interval, so that each case shows what waits.
TEST(TalkerReportPacer, TellsEachTalkerOnceInOrderAndFoldsWhatWaitsBeyondTheIntervalsCalls) {
  const PacerCase cases[] = {
      {"a talk is told as it comes; the intervals end once nothing more is "
       "told",
       {{7, T, {{7, T}}, true},
        {7, S, {{7, S}}, true},
        {kIntervalEnds, kEnd, {}, true},
        {kIntervalEnds, kEnd, {}, false}}},
      {"a stop of a talker never shown, and repeats, are dropped",
       {{9, S, {}, false},
        {7, T, {{7, T}}, true},
        {7, T, {}, true},
        {kIntervalEnds, kEnd, {}, true},
        {kIntervalEnds, kEnd, {}, false},
        {7, T, {}, false},
        {7, S, {{7, S}}, true},
        {7, S, {}, true}}},
      {"talkers that come and go while the interval's calls are used are not "
       "told of",
       {{1, T, {{1, T}}, true},
        {1, S, {{1, S}}, true},
        {2, T, {}, true},
        {2, S, {}, true},
        {3, T, {}, true},
        {3, S, {}, true},
        {4, T, {}, true},
        {kIntervalEnds, kEnd, {{4, T}}, true},
        {4, S, {{4, S}}, true},
        {5, T, {}, true},
        {kIntervalEnds, kEnd, {{5, T}}, true},
        {kIntervalEnds, kEnd, {}, true},
        {kIntervalEnds, kEnd, {}, false}}},
      {"a shown talker that stops and talks again while it waits is told both",
       {{1, T, {{1, T}}, true},
        {2, T, {{2, T}}, true},
        {1, S, {}, true},
        {1, T, {}, true},
        {kIntervalEnds, kEnd, {{1, S}, {1, T}}, true}}},
      {"a shown talker stopped, started again and stopped while it waits: told "
       "it stopped once",
       {{1, T, {{1, T}}, true},
        {2, T, {{2, T}}, true},
        {1, S, {}, true},
        {1, T, {}, true},
        {1, S, {}, true},
        {kIntervalEnds, kEnd, {{1, S}}, true}}},
      {"waiting changes of two talkers keep their order",
       {{1, T, {{1, T}}, true},
        {2, T, {{2, T}}, true},
        {3, T, {}, true},
        {1, S, {}, true},
        {kIntervalEnds, kEnd, {{3, T}, {1, S}}, true}}},
      {"another page call takes what waits first; the interval goes on",
       {{1, T, {{1, T}}, true},
        {2, T, {{2, T}}, true},
        {3, T, {}, true},
        {0, kTakeWaiting, {{3, T}}, true},
        {3, S, {}, true},
        {kIntervalEnds, kEnd, {{3, S}}, true},
        {kIntervalEnds, kEnd, {}, true},
        {kIntervalEnds, kEnd, {}, false}}},
  };
  for (const PacerCase& c : cases) {
    SCOPED_TRACE(c.name);
    TalkerReportPacer pacer(2);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      std::vector<TalkerChange> told;
      if (step.talker != 0) {
        told = pacer.Report(step.talker, step.status);
      } else if (step.status == kTakeWaiting) {
        told = pacer.TakeWaiting();
      } else {
        told = pacer.IntervalEnded();
      }
      EXPECT_EQ(told, step.told);
      EXPECT_EQ(pacer.Pacing(), step.pacing_after);
    }
  }
}

// One-packet talks, each stopping the one before, 250 per interval for 20
// intervals: the page gets a bounded number of calls per interval, then the
// last storm talker's stop and the real talker at once.
TEST(TalkerReportPacer, AStormOfTalkersGetsBoundedCallsPerIntervalAndTheRealTalkerIsToldNext) {
  TalkerReportPacer pacer;
  uint32_t id = 1;
  size_t first = pacer.Report(id, T).size();
  for (int interval = 0; interval < 20; ++interval) {
    SCOPED_TRACE("interval " + std::to_string(interval));
    size_t told = interval == 0 ? first : 0;
    for (int k = 0; k < 250; ++k, ++id) {
      told += pacer.Report(id, S).size();
      told += pacer.Report(id + 1, T).size();
    }
    EXPECT_LE(told, pelmora::kTalkerCallsPerInterval);
    const std::vector<TalkerChange> waited = pacer.IntervalEnded();
    EXPECT_EQ(waited.back(), (TalkerChange{id, T}));  // the storm's talker of the moment
    EXPECT_LE(waited.size(), 2u);
  }
  EXPECT_EQ(pacer.Report(id, S), (std::vector<TalkerChange>{{id, S}}));
  EXPECT_EQ(pacer.Report(2002, T), (std::vector<TalkerChange>{{2002, T}}));
}

TEST(TalkerReportPacer, ANewPageKnowsOfNoTalker) {
  TalkerReportPacer pacer(1);
  pacer.Report(1, T);
  pacer.Report(2, T);
  pacer.Forget();
  EXPECT_FALSE(pacer.Pacing());
  EXPECT_TRUE(pacer.Report(1, S).empty());  // never shown on the new page
  EXPECT_EQ(pacer.Report(1, T), (std::vector<TalkerChange>{{1, T}}));
  EXPECT_TRUE(pacer.Report(2, T).empty());  // the new interval's call is used
}

}  // namespace
