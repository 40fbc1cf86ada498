// The audio device manager on the file backend: playback through a feeder and
// ring into a WAV file, capture from a WAV file into a consumer, grants and
// the talk-status posts. Device time is a virtual clock; capture timing uses
// a fake wall clock.
#include "media/voice/audio_device_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "media/transport/media_clock.h"
#include "media/shell_hooks.h"
#include "platform/audio/backend.h"
#include "platform/audio/paced_backends.h"
#include "platform/audio/wav_file.h"
#include "platform/post/window_messages.h"
#include "tests/media/media_test_util.h"
#include "tests/media/voice/scoped_voice_state.h"
#include "tests/support/recording_poster.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media::AudioDeviceManager;
using testing_support::PostedMessage;
using testing_support::RecordingPoster;

constexpr intptr_t kTalker = 4711;

class FakeWallClock : public media::MediaClock {
 public:
  void RealTime(int64_t* s, int64_t* ns) override {
    const int64_t ms = now_ms.load() + wall_step_ms.load();
    *s = ms / 1000;
    *ns = (ms % 1000) * 1000000;
  }
  int64_t MonotonicMs() override { return now_ms.load(); }
  std::atomic<int64_t> now_ms{1700000000000};
  // How far the wall clock was set away from the passing of time.
  std::atomic<int64_t> wall_step_ms{0};
};

// Puts the samples it was given into the ring on its first call(s).
class ScriptFeeder : public media::PCMFeeder {
 public:
  int Feed(const media::PcmFormat& format, media::UnitCircleBuffer* ring) override {
    calls++;
    std::lock_guard<std::mutex> hold(mu);
    if (!pending.empty() && ring->FreeSpace() >= pending.size()) {
      ring->Write(pending.data(), static_cast<uint32_t>(pending.size()));
      pending.clear();
      if (close_after) ring->Close();
    }
    last_rate = format.sample_rate;
    return 0;
  }
  void Give(std::vector<int16_t> s, bool close) {
    std::lock_guard<std::mutex> hold(mu);
    pending = std::move(s);
    close_after = close;
  }
  std::mutex mu;
  std::vector<int16_t> pending;
  bool close_after = false;
  std::atomic<int> calls{0};
  std::atomic<int> last_rate{0};
};

class BlockConsumer : public media::PCMConsumer {
 public:
  int Consume(const media::PcmFormat& format, const uint8_t* pcm, uint32_t samples) override {
    std::lock_guard<std::mutex> hold(mu);
    blocks.emplace_back(pcm, pcm + samples * 2);
    return 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mu);
    return blocks.size();
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> blocks;
};

// Exposes the grant counters.
class Manager : public AudioDeviceManager {
 public:
  using AudioDeviceManager::AudioDeviceManager;
  void SetHandles(uint32_t player, uint32_t recorder) {
    player_handle_ = player;
    recorder_handle_ = recorder;
  }
};

std::vector<int16_t> Ramp(int16_t from, size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(from + i);
  return v;
}

using media_test::Eventually;

class DeviceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("adm-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    media::InstallMediaClock(&wall_);
    media::CurrentTalkerId = kTalker;
  }
  void TearDown() override {
    mgr_.reset();
    media::InstallMediaClock(nullptr);
    fs::remove_all(dir_);
  }
  std::string Path(const char* n) const { return (dir_ / n).string(); }
  void Make(const std::vector<int16_t>& capture = {}) {
    audio::WavWriter w;
    ASSERT_TRUE(w.Open(Path("in.wav"), audio::BlockFormat{8000, 1, 16}));
    if (!capture.empty()) {
      ASSERT_TRUE(w.Append(reinterpret_cast<const uint8_t*>(capture.data()), capture.size() * 2));
    }
    w.Close();
    backend_ = std::make_unique<audio::FileBackend>(Path("in.wav"), Path("out.wav"), &clock_);
    mgr_ = std::make_unique<Manager>(backend_.get());
  }
  std::vector<int16_t> Played(int32_t* rate = nullptr) {
    audio::BlockFormat f;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(audio::ReadWav(Path("out.wav"), &f, &bytes));
    if (rate) *rate = f.sample_rate;
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
  }
  size_t PlayedSamples() { return (fs::file_size(Path("out.wav")) - 44) / 2; }
  // Moves device time by one 200-ms block and waits until it was played and
  // the next one fed (the feeder is called once to prime and once per block).
  void PlayBlock(size_t blocks_before, ScriptFeeder* feeder) {
    clock_.Advance(200ms);
    ASSERT_TRUE(Eventually([&] { return PlayedSamples() >= (blocks_before + 1) * 1600; }));
    ASSERT_TRUE(Eventually([&] { return feeder->calls.load() >= static_cast<int>(blocks_before) + 2; }));
  }

  fs::path dir_;
  audio::VirtualPaceClock clock_;
  FakeWallClock wall_;
  RecordingPoster poster_;
  std::unique_ptr<audio::FileBackend> backend_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(DeviceManager, GrantsCountUpSkipZeroAndAreExclusive) {
  Make();
  media::PcmFormat f{8000, 160, 1, 16, 0};
  media::UnitCircleBuffer ring(1600);
  uint32_t h = 99;
  for (uint32_t want : {1u, 2u, 3u}) {
    ASSERT_EQ(mgr_->OpenPlayer(f, nullptr, &h, &ring), 0);
    EXPECT_EQ(h, want);
    uint32_t second = 99;
    EXPECT_EQ(mgr_->OpenPlayer(f, nullptr, &second, &ring), media::kDeviceNoGrant);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(mgr_->ReleasePlayer(h), 0);
  }
  EXPECT_EQ(mgr_->ReleasePlayer(h + 1), media::kDeviceBadHandle);
  mgr_->SetHandles(0xFFFFFFFFu, 0xFFFFFFFEu);
  ASSERT_EQ(mgr_->OpenPlayer(f, nullptr, &h, &ring), 0);
  EXPECT_EQ(h, 1u);
  BlockConsumer c;
  ASSERT_EQ(mgr_->OpenRecorder(f, &c, &h), 0);
  EXPECT_EQ(h, 0xFFFFFFFFu);
  EXPECT_EQ(mgr_->StopRecorder(h), 0);
  ASSERT_EQ(mgr_->OpenRecorder(f, &c, &h), 0);
  EXPECT_EQ(h, 1u);
}

TEST_F(DeviceManager, StaleHandlesStillPostTheTalkStatus) {
  Make();
  EXPECT_EQ(mgr_->StartPlayer(7), media::kDeviceBadHandle);
  EXPECT_EQ(mgr_->StopPlayer(7), media::kDeviceBadHandle);
  const auto m = poster_.Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], (PostedMessage{RecordingPoster::kMainWindow, post::WM_TALK_STATUS, kTalker, -1}));
  EXPECT_EQ(m[1], (PostedMessage{RecordingPoster::kMainWindow, post::WM_TALK_STATUS, kTalker, 0}));
}

TEST_F(DeviceManager, ThePlaybackRingIsSizedOnceAndKeptWhenItHasStorage) {
  Make();
  media::PcmFormat f{8000, 160, 1, 16, 0};
  media::UnitCircleBuffer empty(0), sized(4000);
  uint32_t h = 0;
  ASSERT_EQ(mgr_->OpenPlayer(f, nullptr, &h, &empty), 0);
  EXPECT_EQ(empty.Capacity(), AudioDeviceManager::kPlaybackRingSamples);
  mgr_->ReleasePlayer(h);
  ASSERT_EQ(mgr_->OpenPlayer(f, nullptr, &h, &sized), 0);
  EXPECT_EQ(sized.Capacity(), 4000u);
}

// Samples reach the device block by block; a short open stream plays silence
// and keeps its samples; the closed stream's tail plays and then silence.
TEST_F(DeviceManager, PlaybackFeedsBlocksAndPlaysTheTail) {
  Make();
  ScriptFeeder feeder;
  media::UnitCircleBuffer ring(0);
  uint32_t h = 0;
  ASSERT_EQ(mgr_->OpenPlayer(media::PcmFormat{8000, 160, 1, 16, 0}, &feeder, &h, &ring), 0);
  const auto first = Ramp(1, 1600);
  feeder.Give(first, false);
  ASSERT_EQ(mgr_->StartPlayer(h), 0);
  EXPECT_EQ(feeder.calls.load(), 1);  // the first block is fed on this thread
  EXPECT_EQ(mgr_->IsPlaying(), 1);
  feeder.Give(Ramp(5000, 1000), false);  // short and open: silence, kept
  PlayBlock(0, &feeder);
  PlayBlock(1, &feeder);
  feeder.Give(Ramp(9000, 1100), true);  // 2100 held, closed: 1600, then 500 + silence
  PlayBlock(2, &feeder);
  PlayBlock(3, &feeder);
  EXPECT_EQ(mgr_->StopPlayer(h), 0);
  std::vector<int16_t> want = first;
  want.resize(4800, 0);
  auto rest = Ramp(5000, 1000);
  auto more = Ramp(9000, 1100);
  rest.insert(rest.end(), more.begin(), more.end());
  want.insert(want.end(), rest.begin(), rest.end());
  want.resize(6400, 0);
  EXPECT_EQ(Played(), want);
  EXPECT_EQ(mgr_->IsPlaying(), 0);
  const auto m = poster_.Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].lparam, -1);
  EXPECT_EQ(m[1].lparam, 0);
}

// The device opens at the stream's rate, and samples that wrap round the end
// of the ring are played in order.
TEST_F(DeviceManager, PlaybackRunsAtTheStreamRateAndReadsAcrossTheRingEnd) {
  Make();
  ScriptFeeder feeder;
  media::UnitCircleBuffer ring(4000);  // 1600 does not divide it
  std::vector<int16_t> skip(3000);
  ring.Write(skip.data(), 3000);
  ring.Read(skip.data(), 3000);
  uint32_t h = 0;
  ASSERT_EQ(mgr_->OpenPlayer(media::PcmFormat{24000, 480, 1, 16, 0}, &feeder, &h, &ring), 0);
  const auto data = Ramp(-3000, 3200);
  feeder.Give(data, false);
  ASSERT_EQ(mgr_->StartPlayer(h), 0);
  clock_.Advance(1600 * 1000000000LL / 24000 * 1ns);
  ASSERT_TRUE(Eventually([&] { return PlayedSamples() >= 1600; }));
  clock_.Advance(1600 * 1000000000LL / 24000 * 1ns);
  ASSERT_TRUE(Eventually([&] { return PlayedSamples() >= 3200; }));
  mgr_->StopPlayer(h);
  int32_t rate = 0;
  auto played = Played(&rate);
  EXPECT_EQ(rate, 24000);
  EXPECT_EQ(feeder.last_rate.load(), 24000);
  played.resize(3200);
  EXPECT_EQ(played, data);
}

// The ring's zero-copy writes count their samples before the decoder has
// written them, and the player's first feed runs on the thread that starts
// it. That is safe only if nothing reads the ring until that feed has
// returned: the device plays only the blocks it was handed, and the first is
// handed after the first feed. Device time moved on while the first feed is
// still writing plays nothing and feeds nothing else; the block played then
// is exactly what that feed wrote.
TEST_F(DeviceManager, NothingReadsTheRingWhileTheFirstFeedWrites) {
  Make();
  struct HoldingFeeder : media::PCMFeeder {
    std::function<void(media::UnitCircleBuffer*)> first;
    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlapped{0};
    int Feed(const media::PcmFormat&, media::UnitCircleBuffer* ring) override {
      if (inside.fetch_add(1) != 0) overlapped.fetch_add(1);
      if (calls.fetch_add(1) == 0 && first) first(ring);
      inside.fetch_sub(1);
      return 0;
    }
  } feeder;
  const auto samples = Ramp(7, 1600);
  size_t played_while_writing = 0;
  int feeds_while_writing = 0;
  feeder.first = [&](media::UnitCircleBuffer* ring) {
    int16_t* room = ring->ReserveWrite(1600);
    ASSERT_NE(room, nullptr);
    // Advance returns once every open device has run what fell due.
    clock_.Advance(2s);
    played_while_writing = fs::exists(Path("out.wav")) ? PlayedSamples() : 0;
    feeds_while_writing = feeder.calls.load();
    std::memcpy(room, samples.data(), samples.size() * sizeof(int16_t));
  };
  media::UnitCircleBuffer ring(0);
  uint32_t h = 0;
  ASSERT_EQ(mgr_->OpenPlayer(media::PcmFormat{8000, 160, 1, 16, 0}, &feeder, &h, &ring), 0);
  ASSERT_EQ(mgr_->StartPlayer(h), 0);
  EXPECT_EQ(played_while_writing, 0u);
  EXPECT_EQ(feeds_while_writing, 1);
  clock_.Advance(200ms);
  ASSERT_TRUE(Eventually([&] { return PlayedSamples() >= 1600; }));
  ASSERT_EQ(mgr_->StopPlayer(h), 0);
  EXPECT_EQ(feeder.overlapped.load(), 0);
  auto played = Played();
  played.resize(1600);
  EXPECT_EQ(played, samples);
  EXPECT_EQ(mgr_->ReleasePlayer(h), 0);
}

TEST_F(DeviceManager, NoFeedAfterStopPlayerReturns) {
  Make();
  ScriptFeeder feeder;
  media::UnitCircleBuffer ring(0);
  uint32_t h = 0;
  ASSERT_EQ(mgr_->OpenPlayer(media::PcmFormat{8000, 160, 1, 16, 0}, &feeder, &h, &ring), 0);
  ASSERT_EQ(mgr_->StartPlayer(h), 0);
  PlayBlock(0, &feeder);
  ASSERT_EQ(mgr_->StopPlayer(h), 0);
  const int calls = feeder.calls.load();
  // Advance returns once every open device has run what fell due and waits
  // again: a feed that came after the stop would have been made by then.
  clock_.Advance(2s);
  EXPECT_EQ(feeder.calls.load(), calls);
  EXPECT_EQ(mgr_->ReleasePlayer(h), 0);
}

// Capture delivers the file block by block; after a pause at 1000 ms past the
// start it stops by itself once 1000 ms (five blocks) have been delivered.
TEST_F(DeviceManager, CaptureRunsUntilTheAudioUpToThePauseIsDelivered) {
  const auto voice = Ramp(100, 1600 * 8);
  Make(voice);
  BlockConsumer consumer;
  uint32_t h = 0;
  ASSERT_EQ(mgr_->OpenRecorder(media::PcmFormat{8000, 160, 1, 16, 0}, &consumer, &h), 0);
  ASSERT_EQ(mgr_->StartRecorder(h), 0);
  EXPECT_EQ(mgr_->StartRecorder(h), media::kDeviceBadHandle);  // already recording
  EXPECT_EQ(mgr_->IsRecording(), 1);
  for (size_t k = 1; k <= 3; ++k) {
    clock_.Advance(200ms);
    ASSERT_TRUE(Eventually([&] { return consumer.Count() >= k; }));
  }
  wall_.now_ms += 1000;
  ASSERT_EQ(mgr_->PauseRecorder(h), 0);
  for (size_t k = 4; k <= 5; ++k) {
    EXPECT_EQ(mgr_->IsRecording(), 1);
    clock_.Advance(200ms);
    ASSERT_TRUE(Eventually([&] { return consumer.Count() >= k; }));
  }
  ASSERT_TRUE(Eventually([&] { return mgr_->IsRecording() == 0; }));
  // Five more blocks fall due; Advance returns once the device has run them.
  clock_.Advance(1s);
  EXPECT_EQ(consumer.Count(), 5u);
  for (size_t k = 0; k < 5; ++k) {
    std::vector<uint8_t> want(reinterpret_cast<const uint8_t*>(voice.data() + k * 1600),
                              reinterpret_cast<const uint8_t*>(voice.data() + (k + 1) * 1600));
    EXPECT_EQ(consumer.blocks[k], want) << k;
  }
  EXPECT_EQ(mgr_->StopRecorder(h), 0);
}

// The wall clock is set an hour on or back during the talk: the capture still
// ends once the audio up to the release (1000 ms held) has been delivered.
TEST_F(DeviceManager, CaptureEndsAtTheReleaseWhateverTheWallClockDoes) {
  for (int64_t step : {int64_t{3600000}, int64_t{-3600000}}) {
    SCOPED_TRACE(step);
    Make(Ramp(100, 1600 * 8));
    BlockConsumer consumer;
    uint32_t h = 0;
    ASSERT_EQ(mgr_->OpenRecorder(media::PcmFormat{8000, 160, 1, 16, 0}, &consumer, &h), 0);
    ASSERT_EQ(mgr_->StartRecorder(h), 0);
    for (size_t k = 1; k <= 3; ++k) {
      clock_.Advance(200ms);
      ASSERT_TRUE(Eventually([&] { return consumer.Count() >= k; }));
    }
    wall_.wall_step_ms += step;
    wall_.now_ms += 1000;
    ASSERT_EQ(mgr_->PauseRecorder(h), 0);
    for (size_t k = 4; k <= 5; ++k) {
      clock_.Advance(200ms);
      ASSERT_TRUE(Eventually([&] { return consumer.Count() >= k; }));
    }
    EXPECT_TRUE(Eventually([&] { return mgr_->IsRecording() == 0; }));
    EXPECT_EQ(mgr_->StopRecorder(h), 0);
    mgr_.reset();
  }
}

TEST_F(DeviceManager, CaptureWithoutPauseGoesOnAndStopsAtStopRecorder) {
  Make();
  uint32_t h = 0;
  ASSERT_EQ(mgr_->OpenRecorder(media::PcmFormat{8000, 160, 1, 16, 0}, nullptr, &h), 0);
  EXPECT_EQ(mgr_->StartRecorder(h), media::kDeviceNoConsumer);
  mgr_->StopRecorder(h);
  BlockConsumer consumer;
  ASSERT_EQ(mgr_->OpenRecorder(media::PcmFormat{8000, 160, 1, 16, 0}, &consumer, &h), 0);
  ASSERT_EQ(mgr_->StartRecorder(h), 0);
  for (size_t k = 1; k <= 8; ++k) {
    wall_.now_ms += 200;
    clock_.Advance(200ms);
    ASSERT_TRUE(Eventually([&] { return consumer.Count() >= k; }));
  }
  EXPECT_EQ(mgr_->IsRecording(), 1);
  EXPECT_EQ(mgr_->StopRecorder(h), 0);
  EXPECT_EQ(mgr_->IsRecording(), 0);
  // Five more blocks fall due; Advance returns once the device has run them.
  clock_.Advance(1s);
  EXPECT_EQ(consumer.Count(), 8u);
  EXPECT_EQ(mgr_->PauseRecorder(h + 1), media::kDeviceBadHandle);
}

TEST(DeviceManagerInstance, IsMadeOnceAcrossThreads) {
  audio::NullBackend backend;
  voice_test::ScopedSoundCard card(&backend);
  std::vector<std::thread> threads;
  std::vector<AudioDeviceManager*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &AudioDeviceManager::Instance(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->IsOpen(), 1);
}

}  // namespace
