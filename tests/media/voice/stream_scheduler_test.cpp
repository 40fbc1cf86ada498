#include "media/voice/stream_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/media/media_test_util.h"
#include "tests/support/stream_scheduler_probe.h"

namespace {

using namespace std::chrono_literals;
using media::StreamScheduler;
using media_test::Eventually;

// What the sources and the observer were told, in order.
class Log {
 public:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> hold(mu_);
    events_.push_back(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(mu_);
    return events_;
  }
  int Count(const std::string& e) {
    auto v = Events();
    return static_cast<int>(std::count(v.begin(), v.end(), e));
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

class FakePlay : public media::StreamPlaySource {
 public:
  FakePlay(Log* log, int key, int owner = 0) : StreamPlaySource(owner), log_(log), key_(key) {}
  ~FakePlay() override { log_->Add("delete " + Name()); }
  int Open() override { return Note("open", 0, 1); }
  int Start() override { return start_result == 0 ? Note("start", 0, 2) : Note("start", start_result); }
  int Pause() override { return Note("pause", 0, 3); }
  int Resume() override { return Note("resume", 0, 2); }
  int Close() override { return Note("close", 0, 5); }
  int Finish() override { return Note("finish", 0); }
  int IsReady() override { return ready.load(); }
  int IsFinished() override { return finished.load(); }
  int GetKey() override { return key_; }
  int GetState() override {
    if (wake_on_state.exchange(nullptr) != nullptr) waker->Wake();
    return state.load();
  }
  void SetState(int s) override { state.store(s); }
  void GetStats(media::StreamPlayStats* stats) override { stats->bytes[0] = static_cast<uint8_t>(key_); }
  int Stop() override { return Note("stop", 0, 5); }
  void Poll() override {
    poller.store(media_test::ThisThreadId());
    polls.fetch_add(1);
  }

  std::atomic<int> polls{0};
  std::atomic<pid_t> poller{0};  // the thread of the last Poll

  std::atomic<int> state{0};
  std::atomic<int> ready{1};
  std::atomic<int> finished{0};
  std::atomic<int> start_result{0};
  // Set: the next GetState wakes this scheduler (from inside a pass).
  std::atomic<void*> wake_on_state{nullptr};
  StreamScheduler* waker = nullptr;

 private:
  std::string Name() const { return std::to_string(key_); }
  int Note(const char* what, int result, int new_state = -1) {
    log_->Add(std::string(what) + " " + Name());
    if (new_state >= 0) state.store(new_state);
    return result;
  }
  Log* log_;
  int key_;
};

class FakeRecord : public media::StreamRecordSource {
 public:
  FakeRecord(Log* log, int id) : log_(log), id_(std::to_string(id)) {}
  ~FakeRecord() override {
    log_->Add("delete rec " + id_);
    if (on_delete) on_delete();
  }
  int Start() override {
    log_->Add("start rec " + id_);
    if (start_result == 0) state = 2;
    return start_result;
  }
  bool IsStarted() override { return state == 2; }
  int Record() override {
    log_->Add("record " + id_);
    state = 3;
    return 0;
  }
  int Pause(int) override {
    log_->Add("pause rec " + id_);
    state = 4;
    return 0;
  }
  bool IsQueueDone() override { return queue_done.load(); }
  bool IsIdle() override { return state == 4 && idle.load(); }
  void Stop() override {
    log_->Add("stop rec " + id_);
    state = 5;
  }
  int GetState() override { return state.load(); }

  std::atomic<int> state{0};
  std::atomic<int> start_result{0};
  std::atomic<bool> queue_done{false};
  std::atomic<bool> idle{false};
  // Runs in the destructor, on the deleting thread.
  std::function<void()> on_delete;

 private:
  Log* log_;
  std::string id_;
};

class Observer : public media::StreamPlayObserver {
 public:
  explicit Observer(Log* log) : log_(log) {}
  void OnPlayFinished(int key, const media::StreamPlayStats* stats) override {
    log_->Add("finished " + std::to_string(key) + " stats " + std::to_string(stats->bytes[0]));
  }
  void OnPlayStarted(int key) override { log_->Add("started " + std::to_string(key)); }
  void OnPlayClosed(int key) override { log_->Add("closed " + std::to_string(key)); }

 private:
  Log* log_;
};

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    sched_.SetObserver(&observer_);
    ASSERT_EQ(sched_.Start(), 1);
  }
  // Wakes the worker and waits for a whole pass that began after the wake.
  void Pass() {
    const uint64_t before = sched_.PassCount();
    sched_.Wake();
    int polls = 0;
    ASSERT_TRUE(Eventually([&] {
      if (++polls % 10 == 0) sched_.Wake();
      return sched_.PassCount() >= before + 2;
    }));
  }
  FakePlay* Play(int key, int owner = 0) { return new FakePlay(&log_, key, owner); }
  // Waits until the log holds n events.
  bool EventsReach(size_t n) {
    return Eventually([&] { return log_.Events().size() >= n; });
  }
  // Waits until no pass runs or is asked for (the re-wakes of Pass may leave
  // one more behind it).
  void Settle() { ASSERT_TRUE(Eventually([&] { return probe_.Idle(); })); }
  // Reports news of s and waits for a pass that began after it.
  void NewsPass(FakePlay* s) {
    const uint64_t before = sched_.PassCount();
    sched_.WakeFor(s);
    ASSERT_TRUE(Eventually([&] { return sched_.PassCount() >= before + 1; }));
  }
  // Restarts the worker with no periodic pass in sight and waits until it is
  // idle: every pass from here on was asked for.
  void OnlyAskedForPasses() {
    sched_.Stop();
    probe_.SetFullPassPeriod(std::chrono::hours(1));
    ASSERT_EQ(sched_.Start(), 1);
    Settle();
  }

  Log log_;
  Observer observer_{&log_};
  StreamScheduler sched_;
  media::StreamSchedulerProbe probe_{sched_};
};

TEST_F(Scheduler, AWakeRunsAPassAtOnce) {
  OnlyAskedForPasses();
  const uint64_t before = sched_.PassCount();
  sched_.Wake();
  // The periodic pass is an hour away: only the wake can bring this one.
  EXPECT_TRUE(Eventually([&] { return sched_.PassCount() > before; }));
  EXPECT_TRUE(log_.Events().empty());
}

TEST_F(Scheduler, StartsTheFirstReadySourceAndReapsFinishedOnes) {
  FakePlay* a = Play(1);
  FakePlay* b = Play(2);
  a->ready = 0;
  ASSERT_EQ(sched_.AddPlaySource(a, 0), 1);
  ASSERT_EQ(sched_.AddPlaySource(b, 0), 1);
  Pass();
  EXPECT_EQ(log_.Count("start 2"), 1);  // a is not ready: b goes first
  EXPECT_EQ(log_.Count("started 2"), 1);
  EXPECT_EQ(log_.Count("start 1"), 0);

  // a finishes while waiting: reaped without ever being started or closed.
  a->finished = 1;
  Pass();
  EXPECT_EQ(log_.Count("finish 1"), 1);
  EXPECT_EQ(log_.Count("finished 1 stats 1"), 1);
  EXPECT_EQ(log_.Count("delete 1"), 1);
  EXPECT_EQ(log_.Count("close 1"), 0);

  // b drained: closed at the next pass.
  sched_.StopCurrentPlay();
  Pass();
  EXPECT_EQ(log_.Count("close 2"), 1);
  EXPECT_EQ(log_.Count("closed 2"), 1);
  EXPECT_EQ(sched_.IsCurrentPlayFinished(), true);
}

TEST_F(Scheduler, PreemptionClosesTheCurrentAndStartsTheNewOne) {
  FakePlay* a = Play(1);
  ASSERT_EQ(sched_.AddPlaySource(a, 0), 1);
  Pass();
  FakePlay* waiting = Play(2);
  waiting->ready = 0;
  ASSERT_EQ(sched_.AddPlaySource(waiting, 0), 1);
  Pass();
  waiting->ready = 1;
  ASSERT_EQ(sched_.AddPlaySource(Play(3), 1), 1);
  Pass();
  const auto e = log_.Events();
  auto at = [&](const std::string& s) { return std::find(e.begin(), e.end(), s) - e.begin(); };
  EXPECT_LT(at("close 1"), at("start 3"));
  EXPECT_EQ(log_.Count("start 3"), 1);
  EXPECT_EQ(log_.Count("start 2"), 0);  // earlier in the list, but not pre-empting
}

// A source that reports itself finished while it is the current one is
// closed and forgotten there before it is deleted; later passes and new
// sources work on.
TEST_F(Scheduler, AFinishedCurrentSourceIsClosedAndCleared) {
  FakePlay* a = Play(1);
  ASSERT_EQ(sched_.AddPlaySource(a, 0), 1);
  Pass();
  ASSERT_EQ(log_.Count("started 1"), 1);
  a->finished = 1;
  Pass();
  EXPECT_EQ(log_.Count("close 1"), 1);
  EXPECT_EQ(log_.Count("closed 1"), 1);
  EXPECT_EQ(log_.Count("delete 1"), 1);

  // A source that fails to start stays listed and is tried at every pass
  // until it finishes; then the next one starts.
  FakePlay* p = Play(2);
  p->start_result = -1;
  ASSERT_EQ(sched_.AddPlaySource(p, 0), 1);
  Pass();
  Pass();
  EXPECT_GE(log_.Count("start 2"), 2);
  FakePlay* c = Play(3);
  c->ready = 0;
  ASSERT_EQ(sched_.AddPlaySource(c, 0), 1);
  p->finished = 1;
  Pass();
  c->ready = 1;
  Pass();
  EXPECT_EQ(log_.Count("delete 2"), 1);
  EXPECT_EQ(log_.Count("close 2"), 0);
  EXPECT_EQ(log_.Count("started 3"), 1);
  c->finished = 1;
  Pass();
  EXPECT_EQ(log_.Count("delete 3"), 1);
}

TEST_F(Scheduler, ASourceAddedTwiceIsListedOnce) {
  FakePlay* a = Play(1);
  a->ready = 0;
  ASSERT_EQ(sched_.AddPlaySource(a, 0), 1);
  EXPECT_EQ(sched_.AddPlaySource(a, 1), 1);  // already held: nothing changes
  Pass();
  EXPECT_EQ(log_.Count("open 1"), 1);
  EXPECT_EQ(log_.Count("start 1"), 0);
  a->finished = 1;
  Pass();
  EXPECT_EQ(log_.Count("finish 1"), 1);
  EXPECT_EQ(log_.Count("delete 1"), 1);
}

TEST_F(Scheduler, TalkRequestsPauseSilenceAndResume) {
  struct Step {
    int request;  // 1 RequestTalk(0, 1), 0 ReleaseTalk
    int answer;
    int state_after;
  };
  // The answers, with the worker stopped so that no pass moves the state.
  auto run = [&](std::initializer_list<Step> steps) {
    sched_.Stop();
    for (const Step& st : steps) {
      EXPECT_EQ(st.request ? sched_.RequestTalk(0, 1) : sched_.ReleaseTalk(), st.answer);
      EXPECT_EQ(sched_.TalkState(), st.state_after);
    }
    sched_.Start();
  };
  FakePlay* playing = Play(1);
  ASSERT_EQ(sched_.AddPlaySource(playing, 0), 1);
  Pass();
  run({{0, 1, 0}, {1, 1, 1}, {1, 1, 1}, {0, 0, 1}});
  Pass();  // granted: the current source is paused
  EXPECT_EQ(sched_.TalkState(), StreamScheduler::kTalkGranted);
  EXPECT_EQ(log_.Count("pause 1"), 1);

  FakePlay* waiting = Play(2);
  ASSERT_EQ(sched_.AddPlaySource(waiting, 0), 1);
  Pass();
  EXPECT_EQ(log_.Count("stop 2"), 1);  // the waiting source, not the paused current one
  EXPECT_EQ(log_.Count("stop 1"), 0);
  EXPECT_EQ(log_.Count("start 2"), 0);

  run({{1, 1, 2}, {0, 1, 3}, {1, 0, 3}, {0, 1, 3}});
  Pass();  // released: resumed
  EXPECT_EQ(sched_.TalkState(), StreamScheduler::kTalkIdle);
  EXPECT_EQ(log_.Count("resume 1"), 1);

  // keep playing: the current source is not paused.
  EXPECT_EQ(sched_.RequestTalk(1, 0), 1);
  Pass();
  EXPECT_EQ(log_.Count("pause 1"), 1);
}

TEST_F(Scheduler, SessionFilterClosesOtherOwnersAndStartsOnlyItsOwn) {
  ASSERT_EQ(sched_.AddPlaySource(Play(1, 100), 0), 1);
  Pass();
  ASSERT_EQ(log_.Count("started 1"), 1);
  ASSERT_EQ(sched_.AddPlaySource(Play(2, 100), 0), 1);
  ASSERT_EQ(sched_.AddPlaySource(Play(3, 200), 0), 1);
  sched_.SetSessionFilter(200);
  Pass();
  EXPECT_EQ(log_.Count("closed 1"), 1);
  EXPECT_EQ(log_.Count("started 3"), 1);
  EXPECT_EQ(log_.Count("started 2"), 0);
}

// The caller's last look at a talk it hands over (the session reads the SSRC
// the talk started with) must come before a pass can reap and delete it; a
// refused or failed talk stays the caller's and gets no look.
TEST_F(Scheduler, TheStartedHookRunsWhileTheCallerStillOwnsTheTalk) {
  media::StreamSchedulerProbe probe(sched_);
  struct Case {
    int start_result;
    int answer;
    bool hooked;
  } cases[] = {{0, 1, true}, {-1, 0, false}};
  for (const Case& c : cases) {
    auto* talk = new FakeRecord(&log_, 7);
    talk->start_result = c.start_result;
    bool hooked = false;
    bool started_at_hook = false;
    bool held_at_hook = true;
    EXPECT_EQ(sched_.SetRecordSource(talk,
                                     [&] {
                                       hooked = true;
                                       started_at_hook = talk->IsStarted();
                                       held_at_hook = !probe.HoldsNoSource();
                                     }),
              c.answer);
    EXPECT_EQ(hooked, c.hooked);
    if (c.hooked) {
      EXPECT_TRUE(started_at_hook);
      EXPECT_FALSE(held_at_hook);
      talk->state = 5;
      talk->queue_done = true;
      Pass();
    } else {
      delete talk;
    }
  }
  EXPECT_TRUE(probe.HoldsNoSource());
}

TEST_F(Scheduler, RecordSourceIsWalkedThroughItsStates) {
  auto* first = new FakeRecord(&log_, 1);
  ASSERT_EQ(sched_.SetRecordSource(first), 1);
  Pass();
  EXPECT_EQ(log_.Count("record 1"), 1);
  auto* refused = new FakeRecord(&log_, 2);
  EXPECT_EQ(sched_.SetRecordSource(refused), 0);  // one talk at a time
  delete refused;
  EXPECT_EQ(sched_.StopRecordSource(), 1);
  EXPECT_EQ(log_.Count("pause rec 1"), 1);
  Pass();
  EXPECT_EQ(log_.Count("stop rec 1"), 0);  // not idle yet
  first->idle = true;
  Pass();
  EXPECT_EQ(log_.Count("stop rec 1"), 1);
  // Its queue is done: the next talk replaces it in the same call.
  first->queue_done = true;
  auto* next = new FakeRecord(&log_, 3);
  ASSERT_EQ(sched_.SetRecordSource(next), 1);
  EXPECT_EQ(log_.Count("delete rec 1"), 1);
  // Let the worker take it to recording first: a state written while a pass
  // is between reading it and calling Record would be overwritten.
  Pass();
  ASSERT_EQ(log_.Count("record 3"), 1);
  next->state = 5;
  next->queue_done = true;
  Pass();
  EXPECT_EQ(log_.Count("delete rec 3"), 1);
  EXPECT_TRUE(sched_.IsRecordSourceDone());
}

// A talk that is over is deleted without the state lock, whether the next
// talk replaces it or there is none to install: its deletion closes its
// recording and may call back into the scheduler.
TEST_F(Scheduler, AFinishedTalkIsDeletedWithoutTheStateLock) {
  struct Case {
    const char* name;
    bool next_talk;
    int answer;
  } cases[] = {{"replaced by the next talk", true, 1}, {"no talk to install", false, 0}};
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sched_.Start(), 1);
    auto* done = new FakeRecord(&log_, id);
    ASSERT_EQ(sched_.SetRecordSource(done), 1);
    // No pass runs from here on: only the deleting call could hold the lock.
    sched_.Stop();
    done->queue_done = true;
    std::vector<bool> lock_taken;
    bool callback_answered = false;
    done->on_delete = [&] {
      lock_taken.push_back(probe_.StateLockTaken());
      if (!lock_taken.back()) callback_answered = sched_.IsRecordSourceDone();
    };
    FakeRecord* next = c.next_talk ? new FakeRecord(&log_, id + 1) : nullptr;
    EXPECT_EQ(sched_.SetRecordSource(next), c.answer);
    EXPECT_EQ(log_.Count("delete rec " + std::to_string(id)), 1);
    EXPECT_EQ(lock_taken, std::vector<bool>{false});
    EXPECT_TRUE(callback_answered);
    if (next != nullptr) {
      // Held by the scheduler now: ended the ordinary way.
      next->state = 5;
      next->queue_done = true;
      ASSERT_EQ(sched_.Start(), 1);
      Pass();
      EXPECT_EQ(log_.Count("delete rec " + std::to_string(id + 1)), 1);
    }
    id += 2;
  }
}

// A wake from inside a pass (a source signalling while the worker holds the
// state lock) neither deadlocks nor is lost: another pass follows at once.
TEST_F(Scheduler, AWakeDuringAPassIsNotLost) {
  FakePlay* a = Play(1);
  a->ready = 0;
  a->waker = &sched_;
  ASSERT_EQ(sched_.AddPlaySource(a, 0), 1);
  Pass();
  OnlyAskedForPasses();
  const uint64_t before = sched_.PassCount();
  a->wake_on_state = a;
  sched_.Wake();
  // One pass for the wake, and the one the wake from inside it asked for (the
  // periodic pass is an hour away).
  EXPECT_TRUE(Eventually([&] { return sched_.PassCount() >= before + 2; }));
}

TEST_F(Scheduler, StartTwiceIsOneWorkerAndStopWaitsForIt) {
  EXPECT_EQ(sched_.Start(), 1);
  EXPECT_EQ(sched_.Start(), 1);
  // A source that tells which thread runs the passes.
  FakePlay* probe = Play(8);
  probe->ready = 0;
  ASSERT_EQ(sched_.AddPlaySource(probe, 0), 1);
  Pass();
  const pid_t worker = probe->poller.load();
  ASSERT_NE(worker, 0);
  sched_.Stop();
  EXPECT_FALSE(sched_.IsRunning());
  const uint64_t after = sched_.PassCount();
  sched_.Wake();
  // Once the worker has ended no pass can come: none came after Stop.
  EXPECT_TRUE(Eventually([&] { return media_test::ThreadState(worker) == 0; }));
  EXPECT_EQ(sched_.PassCount(), after);
  FakePlay* late = Play(9);
  EXPECT_EQ(sched_.AddPlaySource(late, 0), 0);  // not running: the caller keeps it
  delete late;
  EXPECT_EQ(sched_.Start(), 1);
  Pass();
}

// A pass for news looks at the sources that reported it, not at every
// listed one; the periodic pass still serves them all.
TEST_F(Scheduler, APassForNewsServesOnlyTheSourcesThatReportedIt) {
  probe_.SetFullPassPeriod(std::chrono::hours(1));
  std::vector<FakePlay*> sources;
  for (int k = 0; k < 50; ++k) {
    sources.push_back(Play(k));
    sources.back()->ready = 0;
    ASSERT_EQ(sched_.AddPlaySource(sources.back(), 0), 1);
  }
  Pass();
  EXPECT_EQ(probe_.LastPassServed(), 50u);
  Settle();
  const uint64_t full = probe_.FullPassCount();
  std::vector<int> polls;
  for (FakePlay* s : sources) polls.push_back(s->polls.load());
  NewsPass(sources[7]);
  EXPECT_EQ(probe_.FullPassCount(), full);
  EXPECT_EQ(probe_.LastPassServed(), 1u);
  for (int k = 0; k < 50; ++k) EXPECT_EQ(sources[k]->polls.load(), polls[k] + (k == 7 ? 1 : 0)) << k;
  // News of one source reported again before its pass: listed once.
  sched_.WakeFor(sources[9]);
  sched_.WakeFor(sources[9]);
  NewsPass(sources[9]);
  EXPECT_EQ(probe_.LastPassServed(), 1u);
  EXPECT_GT(sources[9]->polls.load(), polls[9]);
  EXPECT_EQ(sources[8]->polls.load(), polls[8]);
  EXPECT_EQ(probe_.FullPassCount(), full);
  Pass();
  for (int k = 0; k < 50; ++k) EXPECT_GT(sources[k]->polls.load(), polls[k]) << k;
  EXPECT_EQ(log_.Events().size(), 50u);  // the opens; nothing started
}

// Talks start, play out, are replaced and are reaped through passes for
// news alone, as the full passes would do it: a source whose readiness was
// held back while another played is started when that one goes, and one
// that finishes while it plays is closed first.
TEST_F(Scheduler, PassesForNewsAloneStartAndEndEveryTalk) {
  probe_.SetFullPassPeriod(std::chrono::hours(1));
  FakePlay* p[5] = {};
  for (int k = 1; k <= 4; ++k) {
    p[k] = Play(k);
    p[k]->ready = 0;
    ASSERT_EQ(sched_.AddPlaySource(p[k], 0), 1);
  }
  Pass();
  Settle();
  log_.Clear();
  const uint64_t full = probe_.FullPassCount();
  struct Step {
    const char* what;
    std::function<void()> act;
    int news_of;
    std::vector<std::string> expect;
  };
  const std::vector<Step> steps = {
      {"a talk gets ready", [&] { p[2]->ready = 1; }, 2, {"start 2", "started 2"}},
      // Its news held back while 2 plays, as an incoming talk does.
      {"another gets ready behind it", [&] { p[3]->ready = 1; }, 0, {}},
      {"news of a talk that waits", [] {}, 4, {}},
      {"the playing talk drains", [&] { p[2]->state = media::kPlayDrained; }, 2,
       {"close 2", "closed 2", "start 3", "started 3"}},
      {"the drained talk finishes", [&] { p[2]->finished = 1; }, 2, {"finish 2", "finished 2 stats 2", "delete 2"}},
      {"the playing talk finishes while it plays", [&] { p[3]->finished = 1; }, 3,
       {"close 3", "closed 3", "finish 3", "finished 3 stats 3", "delete 3"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    log_.Clear();
    step.act();
    if (step.news_of != 0) {
      NewsPass(p[step.news_of]);
    }
    EXPECT_TRUE(EventsReach(step.expect.size()));
    EXPECT_EQ(log_.Events(), step.expect);
  }
  // Every decision above came from passes for news (the last one, after
  // which nothing plays, may be followed by a full pass).
  EXPECT_LE(probe_.FullPassCount(), full + 1);
  // The talks left still start and end.
  log_.Clear();
  p[1]->ready = 1;
  NewsPass(p[1]);
  ASSERT_TRUE(EventsReach(2));
  EXPECT_EQ(log_.Events(), (std::vector<std::string>{"start 1", "started 1"}));
  // One at a time: a pass may reap (and delete) any finished source it
  // looks at, the current one included.
  p[4]->finished = 1;
  p[4]->state = 5;
  NewsPass(p[4]);
  ASSERT_TRUE(EventsReach(2 + 3));
  EXPECT_EQ(log_.Count("delete 4"), 1);
  p[1]->finished = 1;
  NewsPass(p[1]);
  ASSERT_TRUE(EventsReach(2 + 3 + 5));
  EXPECT_EQ(log_.Count("delete 1"), 1);
}

// News that keeps waking the worker does not hold back the periodic pass,
// which runs the sources' time-outs.
TEST_F(Scheduler, ThePeriodicPassRunsWhateverNewsComes) {
  probe_.SetFullPassPeriod(20ms);
  FakePlay* s = Play(1);
  s->ready = 0;
  ASSERT_EQ(sched_.AddPlaySource(s, 0), 1);
  Pass();
  const uint64_t full = probe_.FullPassCount();
  std::atomic<bool> done{false};
  std::thread news([&] {
    while (!done) {
      sched_.WakeFor(s);
      std::this_thread::sleep_for(1ms);
    }
  });
  const bool reached = Eventually([&] { return probe_.FullPassCount() >= full + 3; });
  done = true;
  news.join();
  EXPECT_TRUE(reached);
}

// Callers on other threads stop the current play while the worker starts,
// closes and reaps sources (run under ThreadSanitizer in the thread build).
TEST_F(Scheduler, StoppingThePlayFromOtherThreadsIsSafe) {
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done) {
      sched_.StopCurrentPlay();
      sched_.StopPlayByKey(3);
      std::this_thread::yield();
    }
  });
  for (int k = 0; k < 40; ++k) {
    FakePlay* s = Play(k);
    ASSERT_EQ(sched_.AddPlaySource(s, k % 3 == 0 ? 1 : 0), 1);
    if (k % 2) s->finished = 1;
    Pass();
  }
  done = true;
  stopper.join();
  sched_.Stop();
}

}  // namespace
