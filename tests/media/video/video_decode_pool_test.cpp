// The decode pool of a video stream: frames of one source decoded in order
// and never two at once, a source that falls behind skipping to its next key
// frame, other sources going on meanwhile.
#include "media/video/video_decode_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "media/video/video_format.h"
#include "tests/support/wait_until.h"

namespace media {
namespace {

using testing_support::WaitUntil;

constexpr int32_t kPadding = 8;

// An Annex B frame: a key frame (IDR slice) or a frame that needs the ones
// before it.
std::vector<uint8_t> Frame(bool key) {
  if (key) return {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88, 0x84};
  return {0, 0, 1, 0x41, 0x9A, 0x02, 0x03};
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
  void Work(int lane, const VideoDecodePool::Frame& frame) {
    std::unique_lock<std::mutex> lock(mu_);
    padded_ = padded_ && frame.bytes.size() == static_cast<size_t>(frame.length + kPadding) &&
              std::all_of(frame.bytes.begin() + frame.length, frame.bytes.end(), [](uint8_t b) { return b == 0; });
    started_[lane].push_back(frame.stamp);
    cv_.wait(lock, [&] { return lane != 0 || !hold_; });
    done_[lane].push_back(frame.stamp);
  }
  void Hold(bool hold) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hold_ = hold;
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
  bool padded_ = true;
  std::map<int, std::vector<uint32_t>> started_;
  std::map<int, std::vector<uint32_t>> done_;
};

TEST(VideoDecodePool, ASourceThatFallsBehindSkipsToItsNextKeyFrameWhileOthersGoOn) {
  Recorder recorder;
  VideoDecodePool pool(2, kPadding, [&](int lane, const VideoDecodePool::Frame& f) { recorder.Work(lane, f); });
  pool.Start(2);
  const std::vector<uint8_t> key = Frame(true);
  const std::vector<uint8_t> delta = Frame(false);
  auto submit = [&](int lane, const std::vector<uint8_t>& f, uint32_t stamp) {
    return pool.Submit(lane, f.data(), static_cast<int32_t>(f.size()), stamp);
  };
  using Outcome = VideoDecodePool::Outcome;

  recorder.Hold(true);
  ASSERT_EQ(submit(0, key, 0), Outcome::kQueued);
  ASSERT_TRUE(WaitUntil([&] { return recorder.Started(0).size() == 1; }));
  // Lane 0 is being decoded and held there: what comes for it now waits.
  const struct {
    bool key;
    uint32_t stamp;
    Outcome outcome;
  } held[] = {
      {false, 1, Outcome::kQueued},
      {false, 2, Outcome::kQueued},
      {false, 3, Outcome::kSkipped},  // a third: behind, 1 and 2 go too
      {false, 4, Outcome::kSkipped},  // still no key frame
      {true, 5, Outcome::kQueued},    // the decoder starts over here
      {false, 6, Outcome::kQueued},
  };
  for (const auto& f : held) EXPECT_EQ(submit(0, f.key ? key : delta, f.stamp), f.outcome) << f.stamp;
  EXPECT_EQ(pool.Skipped(), 4u);
  // The other source is not held up by the slow one.
  ASSERT_EQ(submit(1, delta, 100), Outcome::kQueued);
  ASSERT_TRUE(WaitUntil([&] { return recorder.Done(1).size() == 1; }));

  recorder.Hold(false);
  ASSERT_TRUE(WaitUntil([&] { return recorder.Done(0).size() == 3; }));
  ASSERT_EQ(submit(0, delta, 7), Outcome::kQueued);  // a sentinel behind the rest
  ASSERT_TRUE(WaitUntil([&] { return recorder.Done(0).size() == 4; }));
  EXPECT_EQ(recorder.Done(0), (std::vector<uint32_t>{0, 5, 6, 7}));
  EXPECT_EQ(recorder.Done(1), (std::vector<uint32_t>{100}));
  EXPECT_TRUE(recorder.Padded());
  pool.Stop();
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
  VideoDecodePool pool(1, kPadding, [&](int, const VideoDecodePool::Frame&) { runs.fetch_add(1); });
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
