// The headless ui backend: delivery, timers and nested loops, on the virtual
// clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/post/poster.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/headless.h"
#include "platform/ui/ui.h"
#include "platform/ui/window.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

class UiHeadless : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ui::Initialize(ui::BackendKind::Headless)); }
  void TearDown() override { ui::Shutdown(); }
};

struct Recorder : ui::Window {
  std::vector<ui::Message> got;
  explicit Recorder(ui::WindowId parent = 0, bool top = true) {
    Create(parent, L"w", {0, 0, 100, 100}, top);
  }
  void Record(uint32_t msg) {
    OnMessage(msg, [this, msg](intptr_t w, intptr_t l) {
      got.push_back({Id(), msg, w, l});
      return 1;
    });
  }
};

constexpr uint32_t kTimer = 22;

TEST_F(UiHeadless, TimerKeepsTickingInsideItsOwnPromptAndShowsOnlyOne) {
  Recorder w;
  int ticks = 0;
  bool prompt_open = false;
  int answers = 0;
  w.OnMessage(ui::WM_TIMER, [&](intptr_t id, intptr_t) {
    ++ticks;
    if (prompt_open) return 0;  // the retry prompt's flag: one box at a time
    prompt_open = true;
    ui::headless::ScriptMessageBox({ui::IDCANCEL, 5000, nullptr});
    if (ui::MessageBox(0, L"retry?", std::nullopt, ui::MB_OKCANCEL, 0x0409) == ui::IDCANCEL) {
      ++answers;
      w.KillTimer(static_cast<uint32_t>(id));
    }
    prompt_open = false;
    return 0;
  });
  w.SetTimer(kTimer, 1000);
  ui::headless::AdvanceBy(10000);
  // 1 s opens the box; 2..6 s tick inside it; Cancel at 6 s kills the timer.
  EXPECT_EQ(ticks, 6);
  EXPECT_EQ(answers, 1);
  auto boxes = ui::headless::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, L"retry?");
  EXPECT_FALSE(boxes[0].caption.has_value());
  EXPECT_EQ(boxes[0].language, 0x0409);
  EXPECT_EQ(ui::headless::Now(), 10000);
}

TEST_F(UiHeadless, TicksCoalesceWhileTheUiThreadIsBusy) {
  Recorder w;
  w.Record(ui::WM_TIMER);
  w.SetTimer(kTimer, 1000);
  ui::headless::JumpBy(2500);  // five deadlines pass with nothing delivered
  ui::headless::JumpBy(3000);
  EXPECT_EQ(ui::headless::WaitingTicks(), 1u);
  ui::headless::RunUntilIdle();
  EXPECT_EQ(w.got.size(), 1u);
  // The next deadline is a whole period after the last one that passed.
  ui::headless::AdvanceBy(499);
  EXPECT_EQ(w.got.size(), 1u);
  ui::headless::AdvanceBy(1);
  EXPECT_EQ(w.got.size(), 2u);
}

TEST_F(UiHeadless, TickOfAHandlerThatBlocksDoesNotPileUp) {
  Recorder w;
  int ticks = 0;
  w.OnMessage(ui::WM_TIMER, [&](intptr_t, intptr_t) {
    if (++ticks == 1) ui::headless::JumpBy(3000);  // a 3-second wait in the handler
    return 0;
  });
  w.SetTimer(kTimer, 1000);
  ui::headless::AdvanceBy(1000);
  EXPECT_EQ(ticks, 2);  // the tick, then one tick for the three periods missed
  EXPECT_EQ(ui::headless::WaitingTicks(), 0u);
}

TEST_F(UiHeadless, RestartKillAndPostedFirst) {
  Recorder w;
  w.Record(ui::WM_TIMER);
  w.Record(ui::WM_USER + 1);

  // Restarting the same id starts a new period.
  w.SetTimer(kTimer, 1000);
  ui::headless::AdvanceBy(800);
  EXPECT_EQ(w.SetTimer(kTimer, 1000), kTimer);
  ui::headless::AdvanceBy(999);
  EXPECT_TRUE(w.got.empty());
  ui::headless::AdvanceBy(1);
  ASSERT_EQ(w.got.size(), 1u);

  // A waiting tick goes with the timer that is killed or restarted.
  ui::headless::JumpBy(1000);
  EXPECT_TRUE(w.KillTimer(kTimer));
  EXPECT_FALSE(w.KillTimer(kTimer));
  ui::headless::RunUntilIdle();
  EXPECT_EQ(w.got.size(), 1u);
  w.SetTimer(kTimer, 1000);
  ui::headless::JumpBy(1000);
  w.SetTimer(kTimer, 1000);
  ui::headless::RunUntilIdle();
  EXPECT_EQ(w.got.size(), 1u);

  // A waiting tick comes after what was posted, whatever the order.
  w.got.clear();
  ui::headless::JumpBy(1000);
  w.PostMessage(ui::WM_USER + 1, 7, 8);
  ui::headless::RunUntilIdle();
  ASSERT_EQ(w.got.size(), 2u);
  EXPECT_EQ(w.got[0].msg, ui::WM_USER + 1);
  EXPECT_EQ(w.got[1].msg, ui::WM_TIMER);
  EXPECT_EQ(w.got[1].wparam, static_cast<intptr_t>(kTimer));

  EXPECT_EQ(ui::SetTimer(0xdead, 1, 10), 0u);  // no such window
}

TEST_F(UiHeadless, PostsFromOtherThreadsArriveInsideABoxAndNeverAtADestroyedWindow) {
  auto w = std::make_unique<Recorder>();
  w->Record(post::WM_TALK_STATUS);
  const ui::WindowId id = w->Id();
  ui::headless::ScriptMessageBox({ui::IDOK, 2000, [&] {
                                    std::thread t([id] {
                                      EXPECT_TRUE(ui::PostMessage(id, post::WM_TALK_STATUS, 42, -1));
                                    });
                                    t.join();
                                  }});
  EXPECT_EQ(ui::MessageBox(id, L"x", L"cap", ui::MB_OK), ui::IDOK);
  ASSERT_EQ(w->got.size(), 1u);
  EXPECT_EQ(w->got[0].wparam, 42);
  EXPECT_EQ(static_cast<int32_t>(w->got[0].lparam), -1);

  // Queued, then the window goes before the loop gets to it: dropped.
  std::thread t([id] { EXPECT_TRUE(ui::PostMessage(id, post::WM_TALK_STATUS, 1, 0)); });
  t.join();
  auto* raw = w.get();
  w->Destroy();
  ui::headless::RunUntilIdle();
  EXPECT_EQ(raw->got.size(), 1u);
  // After it is gone a post is refused at once.
  EXPECT_FALSE(ui::PostMessage(id, post::WM_TALK_STATUS, 2, 0));
  EXPECT_FALSE(ui::IsWindow(id));
}

TEST_F(UiHeadless, PostsFromManyThreadsAllArriveInOrderPerThread) {
  Recorder w;
  w.Record(ui::WM_USER + 3);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ui::PostMessage(w.Id(), ui::WM_USER + 3, t, i);
    });
  EXPECT_TRUE(ui::headless::RunUntil([&] { return w.got.size() == kThreads * kEach; }, testing_support::kPatience));
  for (auto& t : threads) t.join();
  std::vector<intptr_t> last(kThreads, -1);
  for (const auto& m : w.got) {
    EXPECT_EQ(m.lparam, last[m.wparam] + 1);
    last[m.wparam] = m.lparam;
  }
}

TEST_F(UiHeadless, MainWindowFirstChildAndTheInstalledPoster) {
  Recorder main;
  ui::SetMainWindow(main.Id());
  EXPECT_EQ(ui::MainWindow(), main.Id());
  EXPECT_EQ(ui::FirstChildOfMainWindow(), 0u);
  Recorder browser(main.Id(), false);
  Recorder wall(main.Id(), false);
  Recorder owned_box(main.Id(), true);  // a window it owns is none of its children
  wall.Record(post::WM_TALK_STATUS);
  main.Record(post::WM_TALK_STATUS);
  EXPECT_EQ(ui::FirstChildOfMainWindow(), wall.Id());  // the newest child comes first

  EXPECT_TRUE(post::PostToFirstChildOfMainWindow(post::WM_TALK_STATUS, 5, 0));
  EXPECT_TRUE(post::PostToMainWindow(post::WM_TALK_STATUS, 6, -1));
  ui::headless::RunUntilIdle();
  ASSERT_EQ(wall.got.size(), 1u);
  EXPECT_EQ(wall.got[0].wparam, 5);
  ASSERT_EQ(main.got.size(), 1u);
  EXPECT_EQ(main.got[0].wparam, 6);

  wall.Destroy();
  EXPECT_EQ(ui::FirstChildOfMainWindow(), browser.Id());
  main.Destroy();  // takes its children and the windows it owns with it
  EXPECT_FALSE(browser.IsCreated());
  EXPECT_FALSE(owned_box.IsCreated());
  EXPECT_EQ(ui::MainWindow(), 0u);
  EXPECT_FALSE(post::PostToMainWindow(post::WM_TALK_STATUS, 1, 0));
}

struct Swallowing : ui::Dialog {
  std::vector<ui::Message> seen;
  bool PreTranslateMessage(const ui::Message& m) override {
    return m.msg == ui::WM_USER + 9;  // swallowed before delivery
  }
  bool OnInitDialog() override {
    Show(ui::ShowCmd::ShowMaximized);
    OnMessage(ui::WM_USER + 9, [this](intptr_t, intptr_t) {
      seen.push_back({});
      return 0;
    });
    OnMessage(ui::WM_TIMER, [this](intptr_t id, intptr_t) {
      seen.push_back({Id(), ui::WM_TIMER, id, 0});
      return 0;
    });
    SetTimer(66, 2000);
    return true;
  }
};

TEST_F(UiHeadless, ModalDialogRunsTimersAndEndsOnClose) {
  Swallowing dlg;
  ui::headless::After(5000, [&] {
    EXPECT_TRUE(dlg.PostMessage(ui::WM_USER + 9));
    auto st = ui::headless::StateOf(dlg.Id());
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->maximized && st->modal && st->top_level);
    ui::SendMessage(dlg.Id(), ui::WM_CLOSE, 0, 0);  // default close ends the loop
  });
  EXPECT_EQ(dlg.DoModal(), ui::IDCANCEL);
  EXPECT_EQ(dlg.seen.size(), 2u);  // ticks at 2 s and 4 s; the swallowed post never came
  EXPECT_FALSE(dlg.IsCreated());
  EXPECT_EQ(ui::headless::Now(), 5000);
}

TEST_F(UiHeadless, NestedBoxesAndTheListener) {
  Recorder w;
  std::vector<std::wstring> heard;
  ui::SetMessageBoxListener([&](const ui::MessageBoxRecord& r) { heard.push_back(r.text); });
  w.OnMessage(ui::WM_USER + 2, [&](intptr_t, intptr_t) {
    return ui::MessageBox(w.Id(), L"inner", L"c", ui::MB_OKCANCEL);  // unscripted: OK
  });
  ui::headless::ScriptMessageBox({ui::IDCANCEL, 100, [&] {
                                    w.PostMessage(ui::WM_USER + 2);
                                  }});
  EXPECT_EQ(ui::MessageBox(0, L"outer", std::nullopt, ui::MB_OKCANCEL), ui::IDCANCEL);
  EXPECT_EQ(heard, (std::vector<std::wstring>{L"outer", L"inner"}));
  EXPECT_EQ(ui::OpenMessageBoxCount(), 0);

  // A listener may answer the box itself.
  ui::SetMessageBoxListener([](const ui::MessageBoxRecord&) { ui::EndMessageBox(ui::IDCANCEL); });
  ui::headless::ScriptMessageBox({ui::IDOK, 60000, nullptr});
  EXPECT_EQ(ui::MessageBox(0, L"x", std::nullopt, ui::MB_OKCANCEL), ui::IDCANCEL);
  EXPECT_EQ(ui::headless::Now(), 100);
}

// Two boxes open at once, the newer opened inside the older's loop: each
// takes its own scripted answer at its own time. An older box answered while
// the newer is open leaves the screen at once, and its call returns after
// the newer's, as the nested loops force.
struct TwoBoxes {
  const char* name;
  int64_t older_open_for;
  int64_t newer_open_for;
  std::vector<ui::MessageBoxId> open_at_200;  // 1: the older, 2: the newer
};

void PrintTo(const TwoBoxes& c, std::ostream* os) { *os << c.name; }

class UiHeadlessTwoBoxes : public UiHeadless, public ::testing::WithParamInterface<TwoBoxes> {};

TEST_P(UiHeadlessTwoBoxes, EachBoxTakesOnlyItsOwnAnswer) {
  const TwoBoxes& c = GetParam();
  Recorder w;
  std::vector<std::pair<std::wstring, int64_t>> returned;  // which call returned, and when
  int newer_answer = 0;
  w.OnMessage(ui::WM_USER + 2, [&](intptr_t, intptr_t) {
    ui::headless::ScriptMessageBox({ui::IDOK, c.newer_open_for, nullptr});
    newer_answer = ui::MessageBox(0, L"newer", L"c", ui::MB_OKCANCEL);
    returned.emplace_back(L"newer", ui::headless::Now());
    return 0;
  });
  ui::headless::ScriptMessageBox({ui::IDCANCEL, c.older_open_for, [&] { w.PostMessage(ui::WM_USER + 2); }});
  std::vector<ui::MessageBoxId> open_at_200;
  ui::headless::At(200, [&] { open_at_200 = ui::headless::OpenMessageBoxes(); });

  EXPECT_EQ(ui::MessageBox(0, L"older", L"c", ui::MB_OKCANCEL), ui::IDCANCEL);
  returned.emplace_back(L"older", ui::headless::Now());
  EXPECT_EQ(newer_answer, ui::IDOK);

  const auto boxes = ui::headless::MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  std::vector<ui::MessageBoxId> want_open;
  for (ui::MessageBoxId which : c.open_at_200) want_open.push_back(boxes[which - 1].id);
  EXPECT_EQ(open_at_200, want_open);
  const int64_t both_answered = std::max(c.older_open_for, c.newer_open_for);
  EXPECT_EQ(returned, (std::vector<std::pair<std::wstring, int64_t>>{{L"newer", c.newer_open_for},
                                                                     {L"older", both_answered}}));
  EXPECT_TRUE(ui::headless::OpenMessageBoxes().empty());
  EXPECT_EQ(ui::OpenMessageBoxCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, UiHeadlessTwoBoxes,
                         ::testing::Values(TwoBoxes{"OlderAnsweredFirst", 100, 300, {2}},
                                           TwoBoxes{"NewerAnsweredFirst", 300, 100, {1}}),
                         [](const ::testing::TestParamInfo<TwoBoxes>& info) { return std::string(info.param.name); });

// A box's id reaches its caller before the box is shown and its listener
// hears of it; by that id the box is ended whether or not it is the
// innermost, once: an id that is answered, ended or never was ends nothing.
TEST_F(UiHeadless, ABoxIsEndedByItsIdWhetherOrNotItIsTheInnermost) {
  Recorder w;
  ui::MessageBoxId older = 0, newer = 0;
  std::vector<ui::MessageBoxId> heard;
  ui::SetMessageBoxListener([&](const ui::MessageBoxRecord& r) {
    heard.push_back(r.id);
    EXPECT_EQ(r.id, r.text == L"older" ? older : newer) << "the id came after the box was shown";
  });
  std::vector<std::wstring> returned;
  int newer_answer = 0;
  w.OnMessage(ui::WM_USER + 2, [&](intptr_t, intptr_t) {
    ui::headless::ScriptMessageBox({ui::IDOK, 500, nullptr});
    newer_answer = ui::MessageBox(0, L"newer", L"c", ui::MB_OKCANCEL, 0, &newer);
    returned.push_back(L"newer");
    return 0;
  });
  ui::headless::ScriptMessageBox({ui::IDOK, 1000, [&] { w.PostMessage(ui::WM_USER + 2); }});
  ui::headless::At(100, [&] {
    EXPECT_TRUE(ui::EndMessageBoxById(older, ui::IDCANCEL));
    EXPECT_FALSE(ui::EndMessageBoxById(older, ui::IDOK)) << "ended twice";
    EXPECT_EQ(ui::headless::OpenMessageBoxes(), std::vector<ui::MessageBoxId>{newer});
    EXPECT_EQ(ui::OpenMessageBoxCount(), 2);  // the older's call waits for the newer's
  });
  ui::headless::At(200, [&] {
    // The innermost box not yet answered is the newer.
    EXPECT_TRUE(ui::EndMessageBox(ui::IDCANCEL));
    EXPECT_FALSE(ui::EndMessageBox(ui::IDOK));
  });

  EXPECT_EQ(ui::MessageBox(0, L"older", L"c", ui::MB_OKCANCEL, 0, &older), ui::IDCANCEL);
  returned.push_back(L"older");
  EXPECT_EQ(newer_answer, ui::IDCANCEL);
  EXPECT_EQ(returned, (std::vector<std::wstring>{L"newer", L"older"}));
  EXPECT_EQ(ui::headless::Now(), 200);
  EXPECT_EQ(heard, (std::vector<ui::MessageBoxId>{older, newer}));
  EXPECT_NE(older, 0u);
  EXPECT_NE(newer, older);

  for (ui::MessageBoxId gone : {older, newer, ui::MessageBoxId{0}, newer + 1000})
    EXPECT_FALSE(ui::EndMessageBoxById(gone, ui::IDOK)) << gone;
  // A later box has an id no earlier one had.
  ui::SetMessageBoxListener(nullptr);
  ui::MessageBoxId later = 0;
  ui::MessageBox(0, L"later", L"c", ui::MB_OK, 0, &later);
  EXPECT_GT(later, newer);
}

// Boxes that answer through a callback: no loop runs for them, so each
// answer is given at its own time whatever boxes opened after it, a box of
// either kind. The older opens at 0, the newer at 50; each is answered at
// its scripted time.
struct AnsweredBoxes {
  const char* name;
  bool newer_runs_a_loop;  // the newer is a MessageBox, whose loop runs until it is answered
  int64_t older_open_for;
  int64_t newer_open_for;
};

void PrintTo(const AnsweredBoxes& c, std::ostream* os) { *os << c.name; }

class UiHeadlessAnsweredBoxes : public UiHeadless, public ::testing::WithParamInterface<AnsweredBoxes> {};

TEST_P(UiHeadlessAnsweredBoxes, EachAnswerIsGivenAtItsOwnTime) {
  const AnsweredBoxes& c = GetParam();
  Recorder w;
  std::vector<std::tuple<std::wstring, int, int64_t>> answered;  // which box, its answer, when
  const auto answer_of = [&](std::wstring which) {
    return [&answered, which](int answer) { answered.emplace_back(which, answer, ui::headless::Now()); };
  };
  w.OnMessage(ui::WM_USER + 2, [&](intptr_t, intptr_t) {
    ui::headless::ScriptMessageBox({ui::IDCANCEL, c.newer_open_for, nullptr});
    if (c.newer_runs_a_loop) {
      answer_of(L"newer")(ui::MessageBox(0, L"newer", L"c", ui::MB_OKCANCEL));
    } else {
      ui::ShowMessageBox(0, L"newer", L"c", ui::MB_OKCANCEL, 0, answer_of(L"newer"));
    }
    return 0;
  });
  ui::headless::ScriptMessageBox({ui::IDOK, c.older_open_for, nullptr});
  ui::MessageBoxId opened = 0;
  const ui::MessageBoxId older =
      ui::ShowMessageBox(0, L"older", L"c", ui::MB_OKCANCEL, 0x0409, answer_of(L"older"), &opened);
  EXPECT_NE(older, 0u);
  EXPECT_EQ(opened, older);
  EXPECT_EQ(ui::OpenMessageBoxCount(), 1);
  EXPECT_TRUE(answered.empty()) << "answered before its time";
  ui::headless::At(50, [&] { w.PostMessage(ui::WM_USER + 2); });
  ui::headless::AdvanceBy(1000);

  const std::tuple<std::wstring, int, int64_t> older_answer{L"older", ui::IDOK, c.older_open_for};
  const std::tuple<std::wstring, int, int64_t> newer_answer{L"newer", ui::IDCANCEL, 50 + c.newer_open_for};
  EXPECT_EQ(answered, c.older_open_for < 50 + c.newer_open_for
                          ? (std::vector<std::tuple<std::wstring, int, int64_t>>{older_answer, newer_answer})
                          : (std::vector<std::tuple<std::wstring, int, int64_t>>{newer_answer, older_answer}));
  const auto boxes = ui::headless::MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].id, older);
  EXPECT_EQ(boxes[0].language, 0x0409);
  EXPECT_TRUE(ui::headless::OpenMessageBoxes().empty());
  EXPECT_EQ(ui::OpenMessageBoxCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, UiHeadlessAnsweredBoxes,
    ::testing::Values(AnsweredBoxes{"OlderAnsweredFirst", false, 100, 300},
                      AnsweredBoxes{"NewerAnsweredFirst", false, 300, 100},
                      AnsweredBoxes{"OlderAnsweredFirstUnderANewerLoop", true, 100, 300},
                      AnsweredBoxes{"NewerLoopAnsweredFirst", true, 300, 100}),
    [](const ::testing::TestParamInfo<AnsweredBoxes>& info) { return std::string(info.param.name); });

// The answer of a box ended by its id (or as the newest) is given from the
// loop afterwards, never inside the call that ended it; a box answered
// leaves the count at once and can be ended no more.
TEST_F(UiHeadless, AnAnswerIsGivenFromTheLoopAfterTheCallThatEndedTheBox) {
  std::vector<int> answers;
  ui::headless::ScriptMessageBox({ui::IDOK, 60000, nullptr});
  ui::headless::ScriptMessageBox({ui::IDOK, 60000, nullptr});
  const ui::MessageBoxId older =
      ui::ShowMessageBox(0, L"older", std::nullopt, ui::MB_OKCANCEL, 0, [&](int a) { answers.push_back(a); });
  ui::ShowMessageBox(0, L"newer", std::nullopt, ui::MB_OKCANCEL, 0, [&](int a) { answers.push_back(10 + a); });
  EXPECT_EQ(ui::OpenMessageBoxCount(), 2);

  EXPECT_TRUE(ui::EndMessageBoxById(older, ui::IDCANCEL));
  EXPECT_TRUE(answers.empty()) << "given inside EndMessageBoxById";
  EXPECT_FALSE(ui::EndMessageBoxById(older, ui::IDOK)) << "ended twice";
  EXPECT_EQ(ui::OpenMessageBoxCount(), 1);
  EXPECT_TRUE(ui::EndMessageBox(ui::IDOK));  // the newest not yet answered
  EXPECT_FALSE(ui::EndMessageBox(ui::IDOK));
  EXPECT_TRUE(answers.empty());
  ui::headless::RunUntilIdle();
  EXPECT_EQ(answers, (std::vector<int>{ui::IDCANCEL, 10 + ui::IDOK}));
  EXPECT_EQ(ui::headless::Now(), 0);
}

// A box without a scripted answer is answered OK once a loop is idle; an
// answer may open the next box, which is answered in turn.
TEST_F(UiHeadless, AnUnscriptedBoxIsAnsweredOkOnceTheLoopIsIdleAndAnAnswerMayOpenTheNext) {
  std::vector<int> answers;
  std::function<void(int)> again = [&](int a) {
    answers.push_back(a);
    if (answers.size() < 3) ui::ShowMessageBox(0, L"again", std::nullopt, ui::MB_OKCANCEL, 0, again);
  };
  ui::ShowMessageBox(0, L"first", std::nullopt, ui::MB_OKCANCEL, 0, again);
  EXPECT_TRUE(answers.empty());
  ui::headless::RunUntilIdle();
  EXPECT_EQ(answers, (std::vector<int>{ui::IDOK, ui::IDOK, ui::IDOK}));
  EXPECT_EQ(ui::headless::MessageBoxes().size(), 3u);
}

// A box still open when the layer shuts down goes unanswered.
TEST_F(UiHeadless, ABoxOpenAtShutdownIsNeverAnswered) {
  auto answered = std::make_shared<bool>(false);
  ui::headless::ScriptMessageBox({ui::IDOK, 60000, nullptr});
  ui::ShowMessageBox(0, L"x", std::nullopt, ui::MB_OK, 0, [answered](int) { *answered = true; });
  ui::headless::ScriptMessageBox({ui::IDOK, 60000, nullptr});
  const ui::MessageBoxId ended =
      ui::ShowMessageBox(0, L"y", std::nullopt, ui::MB_OK, 0, [answered](int) { *answered = true; });
  EXPECT_TRUE(ui::EndMessageBoxById(ended, ui::IDOK));  // answered, its answer not yet given
  ui::Shutdown();
  EXPECT_FALSE(*answered);
  EXPECT_EQ(ui::ShowMessageBox(0, L"z", std::nullopt, ui::MB_OK, 0, [answered](int) { *answered = true; }), 0u);
  ASSERT_TRUE(ui::Initialize(ui::BackendKind::Headless));  // for TearDown
  ui::headless::RunUntilIdle();
  EXPECT_FALSE(*answered);
}

TEST_F(UiHeadless, AModalLoopWithNothingToWaitForGivesUp) {
  ui::headless::SetModalLimits(20ms, 1000);
  ui::Dialog idle;
  EXPECT_EQ(idle.DoModal(), -1);
  EXPECT_EQ(ui::headless::TimedOutLoops(), 1);

  ui::Dialog ticking;  // a timer that never ends the loop meets the horizon
  ticking.OnMessage(ui::WM_TIMER, [](intptr_t, intptr_t) { return 0; });
  ui::headless::After(0, [&] { ticking.SetTimer(1, 100); });
  EXPECT_EQ(ticking.DoModal(), -1);
  EXPECT_EQ(ui::headless::TimedOutLoops(), 2);
}

TEST_F(UiHeadless, ScreenMetricsAndKeyState) {
  ui::headless::SetScreenSize(1280, 1024);
  EXPECT_EQ(ui::GetSystemMetrics(ui::SM_CXSCREEN), 1280);
  EXPECT_EQ(ui::GetSystemMetrics(ui::SM_CYSCREEN), 1024);
  Recorder w;
  EXPECT_FALSE(ui::headless::KeyDown(w.Id(), ui::VK_F5));
  EXPECT_TRUE(ui::IsKeyDown(ui::VK_F5));
  ui::headless::KeyUp(w.Id(), ui::VK_F5);
  EXPECT_FALSE(ui::IsKeyDown(ui::VK_F5));
}

// A child that fills its parent covers the parent's inside from the start
// and follows each new size the window manager gives it, after the parent's
// own handler and with a WM_SIZE of its own; a child that does not fill its
// parent keeps its place, and a minimised parent moves nothing.
TEST_F(UiHeadless, AChildThatFillsItsParentFollowsTheParentsInside) {
  ui::Window top, filler, other;
  ASSERT_TRUE(top.Create(0, L"top", {10, 20, 810, 620}, true));
  EXPECT_EQ(ui::GetClientRect(top.Id()), (ui::Rect{0, 0, 800, 600}));
  EXPECT_EQ(ui::GetClientRect(0), ui::Rect{});
  ASSERT_TRUE(filler.Create(top.Id(), L"", {0, 0, 100, 100}, false));
  ASSERT_TRUE(other.Create(top.Id(), L"", {5, 5, 105, 105}, false));
  std::vector<std::string> heard;
  top.OnMessage(ui::WM_SIZE, [&](intptr_t, intptr_t size) -> intptr_t {
    heard.push_back("top " + std::to_string(ui::SizeParamWidth(size)) + "x" + std::to_string(ui::SizeParamHeight(size)));
    return 0;
  });
  filler.OnMessage(ui::WM_SIZE, [&](intptr_t, intptr_t size) -> intptr_t {
    heard.push_back("filler " + std::to_string(ui::SizeParamWidth(size)) + "x" +
                    std::to_string(ui::SizeParamHeight(size)));
    return 0;
  });
  filler.FillParent();
  EXPECT_EQ(ui::headless::StateOf(filler.Id())->rect, (ui::Rect{0, 0, 800, 600}));
  ASSERT_TRUE(ui::headless::SetInside(top.Id(), 640, 455));
  ui::headless::RunUntilIdle();
  EXPECT_EQ(ui::GetClientRect(top.Id()), (ui::Rect{0, 0, 640, 455}));
  EXPECT_EQ(ui::headless::StateOf(filler.Id())->rect, (ui::Rect{0, 0, 640, 455}));
  EXPECT_EQ(ui::GetClientRect(filler.Id()), (ui::Rect{0, 0, 640, 455}));
  EXPECT_EQ(ui::headless::StateOf(other.Id())->rect, (ui::Rect{5, 5, 105, 105}));
  EXPECT_EQ(heard, (std::vector<std::string>{"filler 800x600", "top 640x455", "filler 640x455"}));
  top.SendMessage(ui::WM_SIZE, ui::SIZE_MINIMIZED, 0);
  EXPECT_EQ(ui::headless::StateOf(filler.Id())->rect, (ui::Rect{0, 0, 640, 455}));
  EXPECT_FALSE(ui::headless::SetInside(filler.Id(), 10, 10)) << "a child's inside is its parent's business";
}

TEST(Ipv4Fields, ReadsFieldsAsTheAddressControlDoes) {
  struct Case {
    const wchar_t* text;
    std::array<uint8_t, 4> fields;
  } cases[] = {
      {L"10.1.2.3", {10, 1, 2, 3}},
      {L"", {0, 0, 0, 0}},
      {L"192.168", {192, 168, 0, 0}},
      {L"1..3.", {1, 0, 3, 0}},
      {L"300.256.255.99999", {255, 255, 255, 255}},
      {L"1.2.3.4.5", {1, 2, 3, 4}},
      {L"1.x2.3.4", {1, 0, 3, 4}},
      {L"007.08.9.0", {7, 8, 9, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::Ipv4Fields(c.text), c.fields) << std::wstring(c.text).size();
}

// A dialog with one of each control; OK and Cancel record how it ended.
struct FormDialog : ui::Dialog {
  ui::Label label;
  ui::IpAddressField ip;
  ui::Edit secret;
  ui::PushButton ok;
  ui::PushButton quit;
  std::vector<std::string> ended;
  std::function<void()> while_open;
  bool OnInitDialog() override {
    EXPECT_TRUE(label.Create(Id(), L"Address:", {0, 0, 50, 20}, /*centered=*/true));
    EXPECT_TRUE(ip.Create(Id(), 1028, {60, 0, 100, 20}));
    EXPECT_TRUE(secret.Create(Id(), 1031, {60, 30, 100, 20}, /*masked=*/true));
    EXPECT_TRUE(ok.Create(Id(), ui::IDOK, L"Enter", {0, 60, 50, 20}, /*default_button=*/true));
    EXPECT_TRUE(quit.Create(Id(), ui::IDCANCEL, L"Quit", {60, 60, 50, 20}));
    ip.SetFocus();
    if (while_open) ui::headless::After(0, while_open);
    return true;
  }
  void OnOK() override {
    ended.push_back("ok " + std::to_string(ip.Address()));
    EndDialog(ui::IDOK);
  }
  void OnCancel() override {
    ended.push_back("cancel");
    EndDialog(ui::IDCANCEL);
  }
};

TEST_F(UiHeadless, ControlsAreListedInOrderAndTypingKeepsWhatTheFieldTakes) {
  FormDialog dlg;
  dlg.while_open = [&] {
    auto controls = ui::headless::ControlsOf(dlg.Id());
    ASSERT_EQ(controls.size(), 5u);
    EXPECT_EQ(controls[0].spec.kind, ui::ControlKind::Label);
    EXPECT_EQ(controls[0].spec.text, L"Address:");
    EXPECT_TRUE(controls[0].spec.centered);
    EXPECT_EQ(controls[1].spec.kind, ui::ControlKind::IpAddress);
    EXPECT_TRUE(controls[1].focused);
    EXPECT_TRUE(controls[2].spec.masked);
    EXPECT_TRUE(controls[3].spec.default_button);
    EXPECT_FALSE(controls[4].spec.default_button);
    EXPECT_TRUE(ui::headless::SetControlText(dlg.Id(), 1028, L"10.1.a2.3 "));
    EXPECT_EQ(dlg.ip.Text(), L"10.1.2.3");
    EXPECT_TRUE(ui::headless::SetControlText(dlg.Id(), 1031, L"a b"));
    EXPECT_EQ(dlg.secret.Text(), L"a b");
    EXPECT_FALSE(ui::headless::SetControlText(dlg.Id(), ui::IDOK, L"x"));  // not an edit
    EXPECT_FALSE(ui::headless::ClickButton(dlg.Id(), 1028));               // not a button
    EXPECT_TRUE(ui::headless::PressEnter(dlg.Id()));
  };
  EXPECT_EQ(dlg.DoModal(), ui::IDOK);
  EXPECT_EQ(dlg.ended, std::vector<std::string>{"ok " + std::to_string(0x0A010203u)});
  EXPECT_FALSE(dlg.ip.IsCreated());
  EXPECT_EQ(dlg.ip.Text(), L"");
}

TEST_F(UiHeadless, CancelButtonAndCloseBothCancel) {
  for (bool by_close : {false, true}) {
    FormDialog dlg;
    dlg.while_open = [&] {
      if (by_close) dlg.PostMessage(ui::WM_CLOSE);
      else EXPECT_TRUE(ui::headless::ClickButton(dlg.Id(), ui::IDCANCEL));
    };
    EXPECT_EQ(dlg.DoModal(), ui::IDCANCEL);
    EXPECT_EQ(dlg.ended, std::vector<std::string>{"cancel"});
  }
}

TEST_F(UiHeadless, AMovedControlTakesItsNewPlaceAndAGoneOneStaysWhereItWas) {
  Recorder w;
  ui::Label text;
  ASSERT_TRUE(text.Create(w.Id(), L"Static", {10, 20, 110, 40}, false, 1007));
  EXPECT_EQ(ui::headless::ControlsOf(w.Id())[0].spec.id, 1007);
  text.Move({5, 6, 55, 26});
  EXPECT_EQ(text.Placement(), (ui::Rect{5, 6, 55, 26}));
  EXPECT_EQ(ui::headless::ControlsOf(w.Id())[0].spec.rect, (ui::Rect{5, 6, 55, 26}));
  text.Destroy();
  text.Move({0, 0, 1, 1});
  EXPECT_EQ(text.Placement(), (ui::Rect{5, 6, 55, 26}));
}

TEST_F(UiHeadless, ControlDestroyedByItsObjectLeavesTheOthers) {
  Recorder w;
  {
    ui::Edit gone;
    ASSERT_TRUE(gone.Create(w.Id(), 5, {0, 0, 10, 10}));
  }
  ui::Edit kept;
  ASSERT_TRUE(kept.Create(w.Id(), 6, {0, 0, 10, 10}));
  ASSERT_EQ(ui::headless::ControlsOf(w.Id()).size(), 1u);
  EXPECT_EQ(ui::headless::ControlsOf(w.Id())[0].spec.id, 6);
  ui::Edit orphan;
  EXPECT_FALSE(orphan.Create(0x7FFFFFFF, 7, {0, 0, 10, 10}));
  w.BringToFront();
  EXPECT_EQ(ui::headless::StateOf(w.Id())->raised, 1);
}

}  // namespace
