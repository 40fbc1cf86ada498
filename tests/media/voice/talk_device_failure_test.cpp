// Talks and listens on a sound card that fails: one that cannot open, one
// whose capture stalls (unplugged), and playback that cannot open. The shell
// hears of a failure once, a talk that cannot capture fails visibly and
// records nothing, and the device is not tried again at every scheduler
// pass. The process's audio device manager runs on a backend the test
// controls, made afresh for each test; time is the fake media clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "media/voice/audio_device_manager.h"
#include "media/engine_talk.h"
#include "media/voice/outgoing_transaction.h"
#include "media/record/record_writer.h"
#include "media/session.h"
#include "media/voice/stream_scheduler.h"
#include "platform/audio/backend.h"
#include "platform/audio/paced_backends.h"
#include "tests/media/media_test_util.h"
#include "tests/media/voice/scoped_voice_state.h"

namespace {

namespace fs = std::filesystem;
using namespace media;

// The null device, paced by a clock the test moves (capture that is not
// moved on delivers nothing: a stalled card), or a device that cannot open,
// as the test says; counts every open.
class ControlledBackend : public audio::AudioBackend {
 public:
  const char* Name() const override { return "controlled"; }
  bool QueryPlaybackFormat(const audio::BlockFormat& format) override { return inner_.QueryPlaybackFormat(format); }
  int OpenPlayback(const audio::BlockFormat& format, audio::PlaybackDone done,
                   std::unique_ptr<audio::PlaybackDevice>* out) override {
    playback_opens++;
    if (playback_error.load() != audio::kOk) return playback_error.load();
    return inner_.OpenPlayback(format, std::move(done), out);
  }
  int OpenCapture(const audio::BlockFormat& format, uint32_t block_bytes, audio::CaptureData data,
                  std::unique_ptr<audio::CaptureDevice>* out) override {
    capture_opens++;
    if (capture_error.load() != audio::kOk) return capture_error.load();
    return inner_.OpenCapture(format, block_bytes, std::move(data), out);
  }

  audio::VirtualPaceClock clock;
  std::atomic<int> capture_error{audio::kNoDevice};
  std::atomic<int> playback_error{audio::kOk};
  std::atomic<int> capture_opens{0};
  std::atomic<int> playback_opens{0};

 private:
  audio::NullBackend inner_{&clock};
};

class SoundFailures : public media_test::RecordingShellHooks {
 public:
  void SoundDeviceFailed(int code) override {
    failures++;
    last = code;
  }
  std::atomic<int> failures{0};
  std::atomic<int> last{0};
};

class TalkDeviceFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talk-device-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // No pass runs on once the talks are gone: the next test's scheduler
    // passes are its own, and this test's clock and card go with it.
    worker_.Stop();
    // The talks' index entries are written on the process-wide writer's
    // thread, which may still be at it after the session went.
    RecordWriter::Instance().Stop();
    fs::remove_all(dir_);
  }

  // Runs n scheduler passes.
  static void Passes(int n) {
    for (int i = 0; i < n; ++i) {
      const uint64_t before = StreamScheduler::Instance().PassCount();
      StreamScheduler::Instance().Wake();
      ASSERT_TRUE(media_test::Eventually([&] { return StreamScheduler::Instance().PassCount() > before; }));
    }
  }
  static bool TalkHeld() { return !StreamScheduler::Instance().IsRecordSourceDone(); }

  // No sound card at the start.
  ControlledBackend backend_;
  voice_test::ScopedSoundCard card_{&backend_};
  media_test::FakeMediaClock clock_;
  SoundFailures hooks_;
  voice_test::ScopedSchedulerWorker worker_;
  fs::path dir_;
  uint16_t port_ = media_test::FreeUdpPort();
};

// Without a sound card a talk is refused and leaves no recording; the shell
// is told once, and scheduler passes do not open the device again. When the
// card is back, the next talk starts.
TEST_F(TalkDeviceFailure, NoSoundCardRefusesTheTalkAndTellsTheShellOnce) {
  backend_.capture_error = audio::kNoDevice;
  Session session(INADDR_LOOPBACK, port_, dir_.wstring(), 0, 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(StartTalk(&session, 101, 7, 9, 1, 3, 10, "group"), 0u);
  EXPECT_EQ(StartTalk(&session, 102, 7, 9, 1, 3, 10, "group"), 0u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CheckTalk(&session, 102), audio::kNoDevice);
  EXPECT_EQ(hooks_.failures.load(), 1);
  EXPECT_EQ(hooks_.last.load(), audio::kNoDevice);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(fs::is_empty(dir_));  // no ".sil", no "json.json"

  const int opens = backend_.capture_opens.load();
  Passes(3);
  EXPECT_EQ(backend_.capture_opens.load(), opens);

  backend_.capture_error = audio::kOk;
  EXPECT_EQ(StartTalk(&session, 103, 7, 9, 1, 3, 10, "group"), 103u);
  EXPECT_EQ(CheckTalk(&session, 103), 0);
  ASSERT_TRUE(media_test::Eventually([] { return AudioDeviceManager::Instance().IsRecording() == 1; }));
  backend_.clock.Advance(std::chrono::milliseconds(200));
  EXPECT_EQ(StopTalk(&session, 103), 0);
  ASSERT_TRUE(media_test::Eventually([&] {
    backend_.clock.Advance(std::chrono::milliseconds(200));
    StreamScheduler::Instance().Wake();
    return !TalkHeld();
  }));
  EXPECT_EQ(CheckTalk(&session, 103), 0);
  EXPECT_EQ(hooks_.failures.load(), 1);
  EXPECT_TRUE(fs::exists(dir_ / "103.sil"));
}

// A capture device that stops delivering (unplugged) must not hold the one
// talk slot, released or not: the talk ends with an error its caller can
// see, the shell is told, and the next talk opens the device afresh.
TEST_F(TalkDeviceFailure, AStalledCaptureEndsTheTalkWithAnError) {
  backend_.capture_error = audio::kOk;
  Session session(INADDR_LOOPBACK, port_, dir_.wstring(), 0, 0);
  for (uint32_t ssrc : {201u, 202u}) {
    SCOPED_TRACE(ssrc);
    hooks_.failures = 0;
    const int opens = backend_.capture_opens.load();
    ASSERT_EQ(StartTalk(&session, ssrc, 7, 9, 1, 3, 10, "group"), ssrc);
    if (ssrc == 202u) {
      EXPECT_EQ(backend_.capture_opens.load(), opens + 1);  // the stalled device was dropped
    }
    ASSERT_TRUE(media_test::Eventually([] { return AudioDeviceManager::Instance().IsRecording() == 1; }));
    backend_.clock.Advance(std::chrono::milliseconds(200));  // one block, then nothing
    if (ssrc == 202u) StopTalk(&session, ssrc);  // released while stalled: no drain comes
    clock_.SetMonotonicMs(clock_.MonotonicMs() + AudioDeviceManager::kCaptureStallMs);
    ASSERT_TRUE(media_test::Eventually([&] {
      StreamScheduler::Instance().Wake();
      return !TalkHeld();
    }));
    EXPECT_EQ(CheckTalk(&session, ssrc), kDeviceCaptureStalled);
    EXPECT_EQ(hooks_.failures.load(), 1);
    EXPECT_EQ(hooks_.last.load(), kDeviceCaptureStalled);
    EXPECT_EQ(AudioDeviceManager::Instance().IsRecording(), 0);
  }
}

// Playback that cannot open is not opened again at every pass: only after the
// back-off; the shell hears of it once.
TEST_F(TalkDeviceFailure, PlaybackThatCannotOpenWaitsOutTheBackOff) {
  backend_.capture_error = audio::kOk;
  backend_.playback_error = audio::kNoDevice;
  AudioDeviceManager& device = AudioDeviceManager::Instance();
  device.PrepareCapture();  // the card worked until now
  hooks_.failures = 0;
  UnitCircleBuffer ring(3200);
  const PcmFormat format{8000, 160, 1, 16, 0};
  auto try_play = [&] {
    uint32_t handle = 0;
    EXPECT_EQ(device.OpenPlayer(format, nullptr, &handle, &ring), 0);
    const int result = device.StartPlayer(handle);
    if (result == 0) device.StopPlayer(handle);
    device.ReleasePlayer(handle);
    return result;
  };
  const int opens = backend_.playback_opens.load();
  EXPECT_EQ(try_play(), kDeviceBadHandle);
  EXPECT_EQ(backend_.playback_opens.load(), opens + 1);
  for (int i = 0; i < 5; ++i) {
    clock_.SetMonotonicMs(clock_.MonotonicMs() + 2000);  // a scheduler pass apart
    EXPECT_EQ(try_play(), kDeviceBadHandle);
  }
  EXPECT_EQ(backend_.playback_opens.load(), opens + 1);
  EXPECT_EQ(hooks_.failures.load(), 1);

  clock_.SetMonotonicMs(clock_.MonotonicMs() + AudioDeviceManager::kPlaybackRetryMs);
  backend_.playback_error = audio::kOk;
  EXPECT_EQ(try_play(), 0);
  EXPECT_EQ(backend_.playback_opens.load(), opens + 2);
}

}  // namespace
