// The decode pool of a video stream: frames of one source decoded in order
// and never two at once, a source that falls behind skipping to its next key
// frame, other sources going on meanwhile.
#include "media/video/video_decode_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "media/video/video_format.h"
#include "tests/media/media_test_util.h"
#include "tests/support/wait_until.h"

namespace media {

void PrintTo(VideoDecodePool::Outcome outcome, std::ostream* out) {
  *out << (outcome == VideoDecodePool::Outcome::kQueued ? "queued" : "skipped");
}

void PrintTo(VideoDecodePool::Lateness late, std::ostream* out) {
  using Lateness = VideoDecodePool::Lateness;
  *out << (late == Lateness::kOnTime ? "on time" : late == Lateness::kSlow ? "slow" : "unserved");
}

namespace {

using testing_support::WaitUntil;

constexpr int32_t kPadding = 8;

// An Annex B frame: a key frame (IDR slice) or a frame that needs the ones
// before it.
std::vector<uint8_t> Frame(bool key) {
  if (key) return {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88, 0x84};
  return {0, 0, 1, 0x41, 0x9A, 0x02, 0x03};
}

// Run with the affinity the calling thread has when it asks (as taskset
// would give the whole process): the workers follow the processors allowed.
TEST(VideoDecodeThreads, CountTheProcessorsThisProcessMayUseNotTheMachines) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
  const int allowed = CPU_COUNT(&before);
  struct Case {
    int cpus;
    int threads;
  };
  for (const Case c : {Case{1, 1}, Case{2, 1}, Case{3, 2}}) {
    if (c.cpus > allowed) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < c.cpus; ++cpu) {
      if (CPU_ISSET(cpu, &before)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof(some), &some), 0);
    EXPECT_EQ(VideoDecodeThreads(), c.threads) << c.cpus << " processors allowed";
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(VideoDecodeThreads(), std::max(1, allowed - 1));
}

TEST(HoldsKeyFrame, FindsAnIdrSliceBehindAnyStartCode) {
  const std::vector<uint8_t> truncated = {0x41, 0, 0, 1};
  const struct {
    std::vector<uint8_t> bytes;
    bool key;
  } cases[] = {
      {Frame(true), true},
      {{0, 0, 1, 0x65}, true},
      {{0x65, 0, 0, 1, 0x41}, false},  // a unit's first byte without a start code is not looked at
      {Frame(false), false},
      {{0, 0, 1, 0x41, 0, 0, 1, 0x25}, true},  // type 5 with another nal_ref_idc
      {{0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x01}, false},
      {truncated, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HoldsKeyFrame(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.key)
        << testing::PrintToString(c.bytes);
  }
  EXPECT_FALSE(HoldsKeyFrame(nullptr, 4));
}

// What the work function saw, and a way to hold lane 0's work.
class Recorder {
 public:
  // Answers what Answer last set as the frame's work is done.
  VideoDecodePool::Picture Work(int lane, const VideoDecodePool::Frame& frame) {
    std::unique_lock<std::mutex> lock(mu_);
    const uint8_t* padding = frame.buffer->data + frame.length;
    padded_ = padded_ && frame.buffer->size >= static_cast<size_t>(frame.length + kPadding) &&
              std::all_of(padding, padding + kPadding, [](uint8_t b) { return b == 0; });
    started_[lane].push_back(frame.stamp);
    cv_.wait(lock, [&] { return lane != 0 || !hold_ || passes_ > 0; });
    if (lane == 0 && hold_) --passes_;
    done_[lane].push_back(frame.stamp);
    return answer_;
  }
  // What the work answers from now on.
  void Answer(VideoDecodePool::Picture picture) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = picture;
  }
  void Hold(bool hold) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hold_ = hold;
      passes_ = 0;
    }
    cv_.notify_all();
  }
  // While held: lets one frame of lane 0 through.
  void ReleaseOne() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++passes_;
    }
    cv_.notify_all();
  }
  std::vector<uint32_t> Started(int lane) {
    std::lock_guard<std::mutex> lock(mu_);
    return started_[lane];
  }
  std::vector<uint32_t> Done(int lane) {
    std::lock_guard<std::mutex> lock(mu_);
    return done_[lane];
  }
  bool Padded() {
    std::lock_guard<std::mutex> lock(mu_);
    return padded_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int passes_ = 0;
  bool padded_ = true;
  VideoDecodePool::Picture answer_ = VideoDecodePool::Picture::kShown;
  std::map<int, std::vector<uint32_t>> started_;
  std::map<int, std::vector<uint32_t>> done_;
};

// A pool whose workers hand every frame to a Recorder, on a fake media clock
// (made first, so that the pool reads it; the pool goes first, joining its
// workers before the recorder they write to).
struct RecordingPool {
  explicit RecordingPool(int workers)
      : pool(workers, kPadding, [this](int lane, const VideoDecodePool::Frame& f) { return recorder.Work(lane, f); }) {
    pool.Start(workers);
  }
  media_test::FakeMediaClock clock;
  Recorder recorder;
  VideoDecodePool pool;
};

// One arrival at lane 0 while a frame of it is being decoded and held.
struct Arrival {
  int64_t after_ms;  // how long after the one before it arrives
  bool key;
  VideoDecodePool::Outcome outcome;
};

struct LaneCase {
  const char* what;
  int64_t decode_ms;      // how long each frame of lane 0 takes to decode
  size_t delta_bytes;     // the size of its frames that are not key frames
  std::vector<Arrival> arrivals;
  std::vector<uint32_t> decoded;  // the stamps decoded after the held one, in order
  uint64_t dropped_late;
  uint64_t dropped_full;
  uint64_t skipped_to_key;
  uint64_t dropped_unserved = 0;  // of dropped_late
};

TEST(VideoDecodePool, ALaneSkipsToItsNextKeyFrameOnlyWhenItIsReallyBehind) {
  using Outcome = VideoDecodePool::Outcome;
  constexpr Outcome Q = Outcome::kQueued;
  constexpr Outcome S = Outcome::kSkipped;
  constexpr size_t kSmall = 7;
  constexpr size_t kLarge = 1536 * 1024;  // two fit the lane's bytes, a third does not
  // Frames come with stamps 40 ms apart (25 fps); three are decoded one by
  // one first, so the lane knows its frame interval and decoding time, then
  // the fourth (stamp 120) is held in decoding while the arrivals come.
  const LaneCase cases[] = {
      {"a stall, decoding quick: all wait and are decoded", 5, kSmall,
       {{40, false, Q}, {40, false, Q}, {40, false, Q}, {40, false, Q}, {40, false, Q}},
       {160, 200, 240, 280, 320}, 0, 0, 0},
      {"a burst after a late wake: nothing is late", 5, kSmall,
       {{0, false, Q}, {0, false, Q}, {0, false, Q}, {0, false, Q}, {0, false, Q}, {0, false, Q}},
       {160, 200, 240, 280, 320, 360}, 0, 0, 0},
      {"decoding slower than the frames come: skips to the key frame, which starts over", 60, kSmall,
       {{40, false, Q}, {40, false, Q}, {40, false, Q}, {40, false, S}, {40, false, S}, {40, true, Q},
        {40, false, Q}},
       {360, 400}, 3, 0, 2},
      {"no worker comes to the lane: late enough, it skips however quick its decoding", 5, kSmall,
       {{40, false, Q}, {40, false, Q}, {40, false, Q}, {40, false, Q}, {40, false, Q}, {40, false, Q},
        {40, false, Q}, {40, false, S}, {40, true, Q}},
       {480}, 7, 0, 1, 7},
      {"a burst past the most frames a lane holds", 5, kSmall,
       {{0, false, Q}, {0, false, Q}, {0, false, Q}, {0, false, Q}, {0, false, Q}, {0, false, Q}, {0, false, Q},
        {0, false, Q}, {0, false, S}, {0, true, Q}},
       {520}, 0, 8, 1},
      {"a burst past the most bytes a lane holds", 5, kLarge,
       {{0, false, Q}, {0, false, Q}, {0, false, S}, {0, false, S}, {0, true, Q}},
       {320}, 0, 2, 2},
  };
  for (const LaneCase& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingPool rig(2);
    media_test::FakeMediaClock& clock = rig.clock;
    Recorder& recorder = rig.recorder;
    VideoDecodePool& pool = rig.pool;
    std::vector<uint8_t> delta = Frame(false);
    delta.resize(c.delta_bytes, 0);
    const std::vector<uint8_t> key = Frame(true);
    uint32_t stamp = 0;
    auto submit = [&](int lane, bool is_key) {
      const std::vector<uint8_t>& f = is_key ? key : delta;
      const Outcome outcome = pool.Submit(lane, f.data(), static_cast<int32_t>(f.size()), stamp);
      stamp += 40;
      return outcome;
    };
    // Decodes the next frame of lane 0, taking decode_ms on the clock.
    auto decode_one = [&](bool is_key) {
      recorder.Hold(true);
      const size_t before = recorder.Done(0).size();
      ASSERT_EQ(submit(0, is_key), Q);
      ASSERT_TRUE(WaitUntil([&] { return recorder.Started(0).size() == before + 1; }));
      clock.AdvanceMs(c.decode_ms);
      recorder.Hold(false);
      ASSERT_TRUE(WaitUntil([&] { return recorder.Done(0).size() == before + 1 && pool.Idle(); }));
      clock.AdvanceMs(40 - std::min<int64_t>(40, c.decode_ms));
    };
    for (int i = 0; i < 3; ++i) decode_one(i == 0);

    recorder.Hold(true);
    ASSERT_EQ(submit(0, false), Q);
    ASSERT_TRUE(WaitUntil([&] { return recorder.Started(0).size() == 4; }));
    for (const Arrival& a : c.arrivals) {
      clock.AdvanceMs(a.after_ms);
      const uint32_t this_stamp = stamp;
      EXPECT_EQ(submit(0, a.key), a.outcome) << "stamp " << this_stamp;
    }
    // Another source is not held up by the one held.
    ASSERT_EQ(submit(1, false), Q);
    ASSERT_TRUE(WaitUntil([&] { return recorder.Done(1).size() == 1; }));

    recorder.Hold(false);
    std::vector<uint32_t> expected = {0, 40, 80, 120};
    expected.insert(expected.end(), c.decoded.begin(), c.decoded.end());
    ASSERT_TRUE(WaitUntil([&] { return recorder.Done(0).size() >= expected.size() && pool.Idle(); }));
    // A sentinel behind the rest: nothing else of lane 0 comes before it.
    expected.push_back(stamp);
    ASSERT_EQ(submit(0, false), Q);
    ASSERT_TRUE(WaitUntil([&] { return recorder.Done(0).size() >= expected.size(); }));
    EXPECT_EQ(recorder.Done(0), expected);
    const VideoDecodePool::Counts counts = pool.Counted();
    EXPECT_EQ(counts.dropped_late, c.dropped_late);
    EXPECT_EQ(counts.dropped_unserved, c.dropped_unserved);
    EXPECT_EQ(counts.dropped_full, c.dropped_full);
    EXPECT_EQ(counts.skipped_to_key, c.skipped_to_key);
    EXPECT_EQ(counts.queued + counts.skipped_to_key + counts.refused, counts.submitted);
    EXPECT_EQ(counts.decoded, counts.queued - counts.dropped_late - counts.dropped_full);
    EXPECT_EQ(pool.Skipped(), c.dropped_late + c.dropped_full + c.skipped_to_key);
    EXPECT_TRUE(recorder.Padded());
    pool.Stop();
  }
}

TEST(VideoDecodePool, ALaneIsLateOnlyOnceItHasShownAPictureAndFallenBehindTheBound) {
  using Lateness = VideoDecodePool::Lateness;
  constexpr Lateness kOnTime = Lateness::kOnTime;
  constexpr auto kOpening = VideoDecodePool::Phase::kOpening;
  constexpr auto kCatchingUp = VideoDecodePool::Phase::kCatchingUp;
  constexpr auto kLive = VideoDecodePool::Phase::kLive;
  constexpr int64_t kInterval = 40'000;  // us: 25 fps
  const struct {
    const char* what;
    VideoDecodePool::LaneSnapshot lane;
    Lateness late;
  } cases[] = {
      {"no picture yet, however long its frames waited", {kOpening, 7, 10'000, kInterval, 200'000}, kOnTime},
      {"no picture yet, decoding time unknown", {kOpening, 3, 500, kInterval, -1}, kOnTime},
      {"live, nothing waiting", {kLive, 0, 0, kInterval, 5'000}, kOnTime},
      {"live, waited exactly the bound", {kLive, 3, 80, kInterval, 60'000}, kOnTime},
      {"live, past the bound, decoding too slow to catch up", {kLive, 3, 81, kInterval, 30'000}, Lateness::kSlow},
      {"live, past the bound, quick enough to catch up", {kLive, 3, 81, kInterval, 5'000}, kOnTime},
      {"live, past the bound, decoding time not measured yet", {kLive, 3, 200, kInterval, -1}, kOnTime},
      {"live, unserved up to its limit", {kLive, 3, 240, kInterval, 0}, kOnTime},
      {"live, unserved past its limit", {kLive, 3, 241, kInterval, 0}, Lateness::kUnserved},
      {"live, unserved past its limit and slow as well", {kLive, 3, 241, kInterval, 60'000}, Lateness::kUnserved},
      {"live, a slower stream's bound is longer", {kLive, 3, 150, 100'000, 60'000}, kOnTime},
      {"live, a slower stream past its bound", {kLive, 3, 201, 100'000, 60'000}, Lateness::kSlow},
      {"catching up, waited long for a worker", {kCatchingUp, 30, 1'900, kInterval, 60'000}, kOnTime},
      {"catching up, waited its start bound", {kCatchingUp, 30, 2'000, kInterval, 60'000}, kOnTime},
      {"catching up, past its start bound", {kCatchingUp, 30, 2'001, kInterval, 5'000}, Lateness::kSlow},
      {"catching up, a slower stream's start bound is longer", {kCatchingUp, 30, 4'000, 100'000, 5'000}, kOnTime},
  };
  for (const auto& c : cases) EXPECT_EQ(VideoDecodePool::Late(c.lane), c.late) << c.what;
}

// A wall opening: every lane's first frame waits for its decoder to start,
// longer than the late bound, while the frames behind it queue up.
TEST(VideoDecodePool, ALanesStartCostsNoneOfTheFramesBehindItButTheBoundHoldsOnceItHasCaughtUp) {
  using Outcome = VideoDecodePool::Outcome;
  RecordingPool rig(1);
  media_test::FakeMediaClock& clock = rig.clock;
  Recorder& recorder = rig.recorder;
  VideoDecodePool& pool = rig.pool;
  const std::vector<uint8_t> key = Frame(true);
  const std::vector<uint8_t> delta = Frame(false);
  uint32_t stamp = 0;
  auto submit = [&](bool is_key) {
    const std::vector<uint8_t>& f = is_key ? key : delta;
    const Outcome outcome = pool.Submit(0, f.data(), static_cast<int32_t>(f.size()), stamp);
    stamp += 40;
    return outcome;
  };
  recorder.Hold(true);
  ASSERT_EQ(submit(true), Outcome::kQueued);
  ASSERT_TRUE(WaitUntil([&] { return recorder.Started(0).size() == 1; }));
  // The start takes seven frame intervals; six frames arrive meanwhile.
  for (int i = 0; i < 6; ++i) {
    clock.AdvanceMs(40);
    EXPECT_EQ(submit(false), Outcome::kQueued) << "stamp " << stamp;
  }
  clock.AdvanceMs(40);
  recorder.ReleaseOne();
  ASSERT_TRUE(WaitUntil([&] { return recorder.Done(0).size() == 1 && recorder.Started(0).size() == 2; }));
  // Shown: what waited through the start is decoded through, not skipped,
  // even when no worker comes to it for a while (the other lanes' starts).
  clock.AdvanceMs(40);
  EXPECT_EQ(submit(false), Outcome::kQueued) << "right after the first picture";
  clock.AdvanceMs(240);
  EXPECT_EQ(submit(false), Outcome::kQueued) << "catching up";
  EXPECT_EQ(pool.Counted().dropped_late, 0u);
  // It catches up: frame by frame, until the one in decoding is 280 and
  // only the last one (320, just come) waits.
  while (recorder.Done(0).size() < 7) {
    const size_t done = recorder.Done(0).size();
    recorder.ReleaseOne();
    ASSERT_TRUE(WaitUntil([&] { return recorder.Done(0).size() == done + 1; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return recorder.Started(0).size() == 8; }));
  // When 280 is done, what waits is within the live bound: the lane is live,
  // though a frame still waits, and a frame held in decoding for seven
  // intervals makes it behind.
  recorder.ReleaseOne();
  ASSERT_TRUE(WaitUntil([&] { return recorder.Done(0).size() == 8 && recorder.Started(0).size() == 9; }));
  clock.AdvanceMs(40);
  EXPECT_EQ(submit(false), Outcome::kQueued);
  clock.AdvanceMs(280);
  EXPECT_EQ(submit(false), Outcome::kSkipped) << "behind once live";
  EXPECT_EQ(pool.Counted().dropped_late, 1u);
  EXPECT_EQ(pool.Counted().dropped_unserved, 1u);
  const uint32_t next_key = stamp;
  EXPECT_EQ(submit(true), Outcome::kQueued);
  recorder.Hold(false);
  std::vector<uint32_t> expected;
  for (uint32_t s = 0; s <= 320; s += 40) expected.push_back(s);
  expected.push_back(next_key);
  ASSERT_TRUE(WaitUntil([&] { return recorder.Done(0).size() >= expected.size() && pool.Idle(); }));
  EXPECT_EQ(recorder.Done(0), expected);
  pool.Stop();
}

// One lane on the fake clock and one worker: a frame every 40 ms, stamped
// with the millisecond it comes at (a key frame every 50); the first one's
// decoding (the decoder's start) takes start_ms, the one of the frame that
// comes at slow_at_ms slow_ms, and every other decode_ms.
struct LanePlan {
  int64_t start_ms;
  int64_t decode_ms;
  size_t delta_bytes = 7;
  int64_t slow_at_ms = -1;
  int64_t slow_ms = 0;
  // The work shows its pictures from then on (a pane comes); -1: never.
  int64_t pane_from_ms = 0;
};

// What the lane did with its frames, and how it kept them from the moment
// its first frame was done.
struct LaneRun {
  uint32_t last_sent = 0;
  uint32_t started_at_end = 0;  // the last frame started before the last one came
  std::vector<uint32_t> decoded;
  VideoDecodePool::Counts counts;
  int64_t first_done_ms = -1;
  int64_t longest_wait_ms = 0;  // of a frame that came after, until its decoding started
  uint64_t most_held = 0;       // frames waiting just after one came
};

void RunOneLane(const LanePlan& plan, LaneRun* run) {
  constexpr int kFrames = 101;  // 4 s; key frames at 0, 2000 and 4000 ms
  constexpr int64_t kInterval = 40;
  RecordingPool rig(1);
  media_test::FakeMediaClock& clock = rig.clock;
  Recorder& recorder = rig.recorder;
  VideoDecodePool& pool = rig.pool;
  recorder.Hold(true);
  std::vector<uint8_t> delta = Frame(false);
  delta.resize(plan.delta_bytes, 0);
  const std::vector<uint8_t> key = Frame(true);
  int64_t now = 0;
  auto advance_to = [&](int64_t t) {
    clock.AdvanceMs(t - now);
    now = t;
  };
  bool busy = false;
  int64_t busy_until = 0;  // when the frame being decoded is done
  size_t done = 0;
  // The worker has taken the next frame.
  auto decoding = [&] {
    const uint32_t stamp = recorder.Started(0).back();
    if (run->first_done_ms >= 0 && stamp >= run->first_done_ms) {
      run->longest_wait_ms = std::max(run->longest_wait_ms, now - static_cast<int64_t>(stamp));
    }
    busy = true;
    busy_until = now + (done == 0 ? plan.start_ms : stamp == plan.slow_at_ms ? plan.slow_ms : plan.decode_ms);
  };
  for (int i = 0; i < kFrames;) {
    const int64_t arrives = i * kInterval;
    if (busy && busy_until <= arrives) {
      advance_to(busy_until);
      recorder.Answer(plan.pane_from_ms >= 0 && now >= plan.pane_from_ms ? VideoDecodePool::Picture::kShown
                                                                          : VideoDecodePool::Picture::kUnshown);
      recorder.ReleaseOne();
      ++done;
      ASSERT_TRUE(WaitUntil([&] {
        return recorder.Done(0).size() == done && (recorder.Started(0).size() == done + 1 || pool.Idle());
      }));
      if (done == 1) run->first_done_ms = now;
      busy = false;
      if (recorder.Started(0).size() == done + 1) decoding();
      continue;
    }
    advance_to(arrives);
    const std::vector<uint8_t>& f = i % 50 == 0 ? key : delta;
    run->last_sent = static_cast<uint32_t>(arrives);
    const VideoDecodePool::Outcome outcome = pool.Submit(0, f.data(), static_cast<int32_t>(f.size()), run->last_sent);
    ++i;
    if (run->first_done_ms >= 0) {
      const VideoDecodePool::Counts counts = pool.Counted();
      run->most_held =
          std::max(run->most_held, counts.queued - counts.decoded - counts.dropped_late - counts.dropped_full);
    }
    if (!busy && outcome == VideoDecodePool::Outcome::kQueued) {
      ASSERT_TRUE(WaitUntil([&] { return recorder.Started(0).size() == done + 1; }));
      decoding();
    }
  }
  run->started_at_end = recorder.Started(0).back();
  recorder.Hold(false);
  ASSERT_TRUE(WaitUntil([&] { return pool.Idle(); }));
  run->decoded = recorder.Done(0);
  run->counts = pool.Counted();
  pool.Stop();
}

// A wall opening: the lane's decoder starts while frames come.
struct StartCase {
  const char* what;
  LanePlan plan;
  uint64_t dropped_full;
  uint64_t dropped_late;
  uint64_t skipped_to_key;
};

TEST(VideoDecodePool, ALaneHoldsWhatComesWhileItsDecoderStartsUpToItsBytesAndDecodesItThrough) {
  constexpr int kFrames = 101;
  // About 2 s behind the start: 49 frames (10 of 400 kB fit the lane's bytes).
  const StartCase cases[] = {
      {"deltas of 3 kB: all wait, are decoded through and the lane catches up", {1990, 15, 3000}, 0, 0, 0},
      {"deltas of 400 kB: past the lane's bytes, it goes on from the next key frame", {1990, 15, 400 * 1024}, 10,
       0, 39},
      // Its first picture at 1990 with the oldest of 49 waiting frames 1950
      // ms old; at 60 ms a frame it falls further behind, and at 2280 the
      // oldest is past 2 s: the 51 waiting go (the key frame at 2000 too).
      {"decoding slower than the frames come: past the start bound, it skips", {1990, 60, 3000}, 0, 51, 43},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.what);
    LaneRun run;
    ASSERT_NO_FATAL_FAILURE(RunOneLane(c.plan, &run));
    EXPECT_EQ(run.started_at_end, run.last_sent) << "on time at the end";
    EXPECT_TRUE(std::is_sorted(run.decoded.begin(), run.decoded.end()));
    EXPECT_EQ(run.decoded.back(), run.last_sent);
    EXPECT_EQ(run.counts.dropped_full, c.dropped_full);
    EXPECT_EQ(run.counts.dropped_late, c.dropped_late);
    EXPECT_EQ(run.counts.skipped_to_key, c.skipped_to_key);
    EXPECT_EQ(run.counts.decoded,
              static_cast<uint64_t>(kFrames) - c.dropped_full - c.dropped_late - c.skipped_to_key);
  }
}

// A lane whose pictures no pane shows (more senders than the wall has panes,
// or panes too small to draw) has no start anyone waits through: from its
// first picture on it keeps to a live lane's bounds, and a pane that comes
// later shows live video, not what waited for seconds.
TEST(VideoDecodePool, ALaneThatCannotShowItsPicturesKeepsToTheLiveBoundsFromItsFirstPicture) {
  const struct {
    const char* what;
    LanePlan plan;
  } cases[] = {
      {"decoding slower than the frames come", {60, 60, 7, -1, 0, -1}},
      {"decoding slower than the frames come, a pane from 3 s on", {60, 60, 7, -1, 0, 3000}},
      {"one frame's decoding takes a second", {5, 5, 7, 1000, 1000, -1}},
      {"its decoder's start takes 2 s", {1990, 15, 3000, -1, 0, -1}},
  };
  // Every frame that comes looks at the oldest waiting one; that one goes
  // once it has waited kUnservedIntervals, so none waits an interval more.
  constexpr int64_t kLongestWaitMs = (VideoDecodePool::kUnservedIntervals + 1) * 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LaneRun run;
    ASSERT_NO_FATAL_FAILURE(RunOneLane(c.plan, &run));
    EXPECT_LE(run.longest_wait_ms, kLongestWaitMs);
    EXPECT_LE(run.most_held, static_cast<uint64_t>(VideoDecodePool::kMaxQueued));
    EXPECT_TRUE(std::is_sorted(run.decoded.begin(), run.decoded.end()));
    EXPECT_EQ(run.decoded.back(), run.last_sent) << "it goes on";
  }
}

// The work may keep a reference to a frame's buffer past its call, as a
// decoder keeps the packet it was given: the pool writes the next frames
// elsewhere until it is let go, and otherwise reuses one buffer.
TEST(VideoDecodePool, AFramesBufferIsWrittenAgainOnlyOnceNobodyElseHoldsIt) {
  std::mutex mu;
  FrameBuffer kept;
  std::vector<const uint8_t*> used;  // each frame's buffer, by stamp
  VideoDecodePool pool(1, kPadding, [&](int, const VideoDecodePool::Frame& f) {
    std::lock_guard<std::mutex> lock(mu);
    if (f.stamp == 0) kept.reset(av_buffer_ref(f.buffer.get()));
    used.push_back(f.buffer->data);
    return VideoDecodePool::Picture::kShown;
  });
  pool.Start(1);
  std::vector<uint8_t> key = Frame(true);
  std::vector<uint8_t> first = key;  // as stamp 0 goes in
  first.back() = 0;
  auto decode = [&](uint32_t stamp) {
    key.back() = static_cast<uint8_t>(stamp);
    ASSERT_EQ(pool.Submit(0, key.data(), static_cast<int32_t>(key.size()), stamp), VideoDecodePool::Outcome::kQueued);
    ASSERT_TRUE(WaitUntil([&] { return pool.Idle(); }));
  };
  for (uint32_t stamp = 0; stamp < 6; ++stamp) decode(stamp);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), kept->data)) << "a kept frame was written over";
    ASSERT_EQ(used.size(), 6u);
    EXPECT_EQ(std::count(used.begin(), used.end(), kept->data), 1) << "a buffer still held was handed out again";
    EXPECT_EQ(std::count(used.begin() + 1, used.end(), used[1]), 5) << "a new buffer for every frame";
    kept.reset();
  }
  // Let go, it is one of the spares again: two frames waiting at once use both.
  pool.Stop();
  for (uint32_t stamp = 6; stamp < 8; ++stamp) {
    ASSERT_EQ(pool.Submit(0, key.data(), static_cast<int32_t>(key.size()), stamp), VideoDecodePool::Outcome::kQueued);
  }
  const uint8_t* released = used[0];
  pool.Start(1);
  ASSERT_TRUE(WaitUntil([&] { return pool.Idle(); }));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(used.size(), 8u);
  EXPECT_EQ(std::count(used.begin() + 6, used.end(), released), 1) << "the buffer let go was not reused";
}

TEST(VideoDecodePool, EachSourcesFramesRunInOrderAndNeverTwoAtOnce) {
  constexpr int kLanes = 5;
  constexpr uint32_t kFrames = 400;
  std::array<std::atomic<int>, kLanes> in_flight{};
  std::array<std::vector<uint32_t>, kLanes> seen;  // each written by one worker at a time
  std::atomic<bool> overlapped{false};
  std::atomic<uint64_t> done{0};
  VideoDecodePool pool(kLanes, kPadding, [&](int lane, const VideoDecodePool::Frame& f) {
    if (in_flight[lane].fetch_add(1) != 0) overlapped.store(true);
    seen[lane].push_back(f.stamp);
    std::this_thread::yield();
    in_flight[lane].fetch_sub(1);
    done.fetch_add(1);
    return VideoDecodePool::Picture::kShown;
  });
  pool.Start(4);
  const std::vector<uint8_t> key = Frame(true);  // every frame a key frame: a drop is only of queued ones
  for (uint32_t stamp = 0; stamp < kFrames; ++stamp) {
    for (int lane = 0; lane < kLanes; ++lane) pool.Submit(lane, key.data(), static_cast<int32_t>(key.size()), stamp);
  }
  const uint64_t submitted = static_cast<uint64_t>(kLanes) * kFrames;
  ASSERT_TRUE(WaitUntil([&] { return done.load() + pool.Skipped() == submitted; }));
  pool.Stop();  // joins the workers: seen is theirs no more
  EXPECT_FALSE(overlapped.load());
  for (int lane = 0; lane < kLanes; ++lane) {
    ASSERT_FALSE(seen[lane].empty()) << lane;
    EXPECT_TRUE(std::is_sorted(seen[lane].begin(), seen[lane].end())) << lane;
    EXPECT_EQ(std::adjacent_find(seen[lane].begin(), seen[lane].end()), seen[lane].end()) << lane;
    EXPECT_EQ(seen[lane].back(), kFrames - 1) << "the newest frame is never dropped";
  }
}

TEST(VideoDecodePool, StopDropsWhatWaitsAndOutOfRangeLanesAreRefused) {
  std::atomic<int> runs{0};
  VideoDecodePool pool(1, kPadding, [&](int, const VideoDecodePool::Frame&) {
    runs.fetch_add(1);
    return VideoDecodePool::Picture::kShown;
  });
  const std::vector<uint8_t> key = Frame(true);
  const auto size = static_cast<int32_t>(key.size());
  EXPECT_EQ(pool.Submit(1, key.data(), size, 0), VideoDecodePool::Outcome::kSkipped);
  EXPECT_EQ(pool.Submit(-1, key.data(), size, 0), VideoDecodePool::Outcome::kSkipped);
  EXPECT_EQ(pool.Submit(0, nullptr, size, 0), VideoDecodePool::Outcome::kSkipped);
  // Not started: frames wait, and a stop drops them.
  EXPECT_EQ(pool.Submit(0, key.data(), size, 1), VideoDecodePool::Outcome::kQueued);
  pool.Stop();
  pool.Start(1);
  EXPECT_EQ(pool.Submit(0, key.data(), size, 2), VideoDecodePool::Outcome::kQueued);
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  pool.Stop();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace media
