// What the page is told of talkers, as TalkerReportPacer decides it from the
// reports it was given, the pace intervals that ended, what the page could
// not take and the ends of its loads: tables of steps, each with what must
// be told at that step.
#include "pelmora/talker_report_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/post/window_messages.h"

namespace {

using pelmora::TalkerChange;
using pelmora::TalkerReportPacer;

constexpr int32_t T = post::kTalkerTalking;
constexpr int32_t S = post::kTalkerStopped;

// What was told, without the numbers of the tellings.
std::vector<TalkerChange> Changes(const std::vector<pelmora::ToldChange>& told) {
  std::vector<TalkerChange> out;
  for (const auto& t : told) out.push_back(t.change);
  return out;
}

// One step: a report (talker, status); the end of the running interval;
// another page call that takes what waits; the page's word that it could not
// take a change told (of talker and status, `ago` tellings of it before the
// latest); the end of the page's load; a new page.
enum class Do { Report, IntervalEnds, TakeWaiting, Miss, Load, NewPage };
struct Step {
  Do what;
  uint32_t talker;
  int32_t status;
  std::vector<TalkerChange> told;
  bool pacing_after;
  size_t ago = 0;
};
Step Report(uint32_t talker, int32_t status, std::vector<TalkerChange> told, bool pacing_after) {
  return {Do::Report, talker, status, std::move(told), pacing_after};
}
Step IntervalEnds(std::vector<TalkerChange> told, bool pacing_after) {
  return {Do::IntervalEnds, 0, 0, std::move(told), pacing_after};
}
Step TakeWaiting(std::vector<TalkerChange> told, bool pacing_after) {
  return {Do::TakeWaiting, 0, 0, std::move(told), pacing_after};
}
Step Miss(uint32_t talker, int32_t status, bool pacing_after, size_t ago = 0) {
  return {Do::Miss, talker, status, {}, pacing_after, ago};
}
Step Load(std::vector<TalkerChange> told, bool pacing_after) {
  return {Do::Load, 0, 0, std::move(told), pacing_after};
}
Step NewPage() { return {Do::NewPage, 0, 0, {}, false}; }

struct PacerCase {
  const char* name;
  std::vector<Step> steps;
};

// Runs each case's steps on a pacer with two calls per interval, so that
// each case shows what waits.
void RunCases(const std::vector<PacerCase>& cases) {
  for (const PacerCase& c : cases) {
    SCOPED_TRACE(c.name);
    TalkerReportPacer pacer(2);
    std::vector<pelmora::ToldChange> history;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      std::vector<pelmora::ToldChange> told;
      switch (step.what) {
        case Do::Report: told = pacer.Report(step.talker, step.status); break;
        case Do::IntervalEnds: told = pacer.IntervalEnded(); break;
        case Do::TakeWaiting: told = pacer.TakeWaiting(); break;
        case Do::Load: told = pacer.PageLoaded(); break;
        case Do::NewPage: pacer.Forget(); break;
        case Do::Miss: {
          size_t ago = step.ago;
          auto it = std::find_if(history.rbegin(), history.rend(), [&](const pelmora::ToldChange& t) {
            return t.change == TalkerChange{step.talker, step.status} && ago-- == 0;
          });
          ASSERT_NE(it, history.rend()) << "no such telling";
          pacer.PageMissed(*it);
          break;
        }
      }
      EXPECT_EQ(Changes(told), step.told);
      EXPECT_EQ(pacer.Pacing(), step.pacing_after);
      history.insert(history.end(), told.begin(), told.end());
    }
  }
}

TEST(TalkerReportPacer, TellsEachTalkerOnceInOrderAndFoldsWhatWaitsBeyondTheIntervalsCalls) {
  RunCases({
      {"a talk is told as it comes; the intervals end once nothing more is "
       "told",
       {Report(7, T, {{7, T}}, true), Report(7, S, {{7, S}}, true), IntervalEnds({}, true),
        IntervalEnds({}, false)}},
      {"a stop of a talker never shown, and repeats, are dropped",
       {Report(9, S, {}, false), Report(7, T, {{7, T}}, true), Report(7, T, {}, true), IntervalEnds({}, true),
        IntervalEnds({}, false), Report(7, T, {}, false), Report(7, S, {{7, S}}, true), Report(7, S, {}, true)}},
      {"talkers that come and go while the interval's calls are used are not "
       "told of",
       {Report(1, T, {{1, T}}, true), Report(1, S, {{1, S}}, true), Report(2, T, {}, true), Report(2, S, {}, true),
        Report(3, T, {}, true), Report(3, S, {}, true), Report(4, T, {}, true), IntervalEnds({{4, T}}, true),
        Report(4, S, {{4, S}}, true), Report(5, T, {}, true), IntervalEnds({{5, T}}, true), IntervalEnds({}, true),
        IntervalEnds({}, false)}},
      {"a shown talker that stops and talks again while it waits is told both",
       {Report(1, T, {{1, T}}, true), Report(2, T, {{2, T}}, true), Report(1, S, {}, true), Report(1, T, {}, true),
        IntervalEnds({{1, S}, {1, T}}, true)}},
      {"a shown talker stopped, started again and stopped while it waits: told "
       "it stopped once",
       {Report(1, T, {{1, T}}, true), Report(2, T, {{2, T}}, true), Report(1, S, {}, true), Report(1, T, {}, true),
        Report(1, S, {}, true), IntervalEnds({{1, S}}, true)}},
      {"waiting changes of two talkers keep their order",
       {Report(1, T, {{1, T}}, true), Report(2, T, {{2, T}}, true), Report(3, T, {}, true), Report(1, S, {}, true),
        IntervalEnds({{3, T}, {1, S}}, true)}},
      {"another page call takes what waits first; the interval goes on",
       {Report(1, T, {{1, T}}, true), Report(2, T, {{2, T}}, true), Report(3, T, {}, true),
        TakeWaiting({{3, T}}, true), Report(3, S, {}, true), IntervalEnds({{3, S}}, true), IntervalEnds({}, true),
        IntervalEnds({}, false)}},
  });
}

// A new page can take nothing until its own scripts are there; the page
// shows a talker it missed once it can, and whoever talks when its load ends.
TEST(TalkerReportPacer, APageIsToldWhatItCouldNotTakeAndWhoTalksOnceItHasLoaded) {
  RunCases({
      {"a talker the page missed is no repeat: its next report is told",
       {Report(1, T, {{1, T}}, true), Miss(1, T, true), Report(1, T, {{1, T}}, true)}},
      {"a talker the page missed is told once the page has loaded; one it shows is not told again",
       {Report(1, T, {{1, T}}, true), Report(2, T, {{2, T}}, true), Miss(1, T, true), IntervalEnds({}, true),
        Load({{1, T}}, true), Load({}, true)}},
      {"a talker the page missed and that stopped since is told nothing",
       {Report(1, T, {{1, T}}, true), Miss(1, T, true), Report(1, S, {}, true), Load({}, true)}},
      {"a talker the page missed again when it loaded is told at the next load",
       {Report(1, T, {{1, T}}, true), Miss(1, T, true), Load({{1, T}}, true), Miss(1, T, true),
        IntervalEnds({}, true), Load({{1, T}}, true)}},
      {"a miss of a change told before the talker's next one changes nothing",
       {Report(1, T, {{1, T}}, true), Report(1, S, {{1, S}}, true), Miss(1, T, true), Report(1, S, {}, true),
        Load({}, true)}},
      {"a missed stop leaves the talker unknown: its next stop is dropped, its start told",
       {Report(1, T, {{1, T}}, true), Report(1, S, {{1, S}}, true), Miss(1, S, true), Report(1, S, {}, true),
        IntervalEnds({}, true), Report(1, T, {{1, T}}, true)}},
      {"talkers that talk from before the page came are told once it has loaded, in the order they started",
       {Report(2, T, {{2, T}}, true), Report(1, T, {{1, T}}, true), Report(3, T, {}, true), Report(3, S, {}, true),
        NewPage(), Load({{2, T}, {1, T}}, true)}},
      {"a miss of the former page's telling changes nothing on the new one",
       {Report(1, T, {{1, T}}, true), NewPage(), Load({{1, T}}, true), Miss(1, T, true, 1),
        Report(1, T, {}, true), Load({}, true)}},
      {"what the load tells is paced like any report",
       {Report(1, T, {{1, T}}, true), Report(2, T, {{2, T}}, true), Report(3, T, {}, true), NewPage(),
        Load({{1, T}, {2, T}}, true), IntervalEnds({{3, T}}, true)}},
      {"a talker missed while its stop waits is told only that stop",
       {Report(1, T, {{1, T}}, true), Report(2, T, {{2, T}}, true), Report(1, S, {}, true), Miss(1, T, true),
        Load({}, true), IntervalEnds({{1, S}}, true)}},
  });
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
    const std::vector<TalkerChange> waited = Changes(pacer.IntervalEnded());
    EXPECT_EQ(waited.back(), (TalkerChange{id, T}));  // the storm's talker of the moment
    EXPECT_LE(waited.size(), 2u);
  }
  EXPECT_EQ(Changes(pacer.Report(id, S)), (std::vector<TalkerChange>{{id, S}}));
  EXPECT_EQ(Changes(pacer.Report(2002, T)), (std::vector<TalkerChange>{{2002, T}}));
}

TEST(TalkerReportPacer, ANewPageKnowsOfNoTalker) {
  TalkerReportPacer pacer(1);
  pacer.Report(1, T);
  pacer.Report(2, T);
  pacer.Forget();
  EXPECT_FALSE(pacer.Pacing());
  EXPECT_TRUE(pacer.Report(1, S).empty());  // never shown on the new page
  EXPECT_EQ(Changes(pacer.Report(1, T)), (std::vector<TalkerChange>{{1, T}}));
  EXPECT_TRUE(pacer.Report(2, T).empty());  // the new interval's call is used
}

}  // namespace
