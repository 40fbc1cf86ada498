// Block audio devices: the file and null backends on a virtual clock (and one
// short check on the real clock), the ALSA backend on ALSA's "null" PCM,
// backend choice, WAV files and the sound player.
//
// The virtual clock's Advance returns once every device has run what fell due
// and waits again, so what a test sees right after it is final: checks that
// nothing (more) came need no pause.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/alsa_backend.h"
#include "platform/audio/backend.h"
#include "platform/audio/paced_backends.h"
#include "platform/audio/sound_player.h"
#include "platform/audio/wav_file.h"
#include "tests/support/recording_log_sink.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audio::BlockFormat;
using testing_support::kPatience;
using testing_support::WaitUntil;

constexpr BlockFormat kFormat{8000, 1, 16};
constexpr uint32_t kBlock = 3200;  // 200 ms

// Counts callbacks and keeps what they carried; lets a test wait for them.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> blocks;
  int done = 0;
  void Data(const uint8_t* p, uint32_t n) {
    std::lock_guard<std::mutex> hold(mu);
    blocks.emplace_back(p, p + n);
    cv.notify_all();
  }
  void Done() {
    std::lock_guard<std::mutex> hold(mu);
    ++done;
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mu);
    return blocks.size() + done;
  }
  // Waits (real time, for the device thread to run) until count reaches n.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return blocks.size() + done >= n; });
  }
};

// Whether the thread is asleep in the kernel (blocked on a lock or a
// condition), read from its /proc entry.
bool ThreadSleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

class AudioDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("audio-dev-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  // Checks that nothing more arrived: once every device has looked at the
  // clock again and waits, nothing due is still on its way.
  static void ExpectNoMore(audio::VirtualPaceClock& clock, Recorder& r, size_t count) {
    ASSERT_TRUE(clock.Settle()) << "a device thread never came back to its wait";
    EXPECT_EQ(r.Count(), count);
  }
  fs::path dir_;
};

TEST_F(AudioDevices, FileCaptureDeliversTheFileBlockByBlockInRealTime) {
  const auto samples = Pattern(2 * kBlock + 1000, 1);
  audio::WavWriter w;
  ASSERT_TRUE(w.Open(Path("in.wav"), kFormat));
  ASSERT_TRUE(w.Append(samples.data(), static_cast<uint32_t>(samples.size())));
  w.Close();

  audio::VirtualPaceClock clock;
  audio::FileBackend backend(Path("in.wav"), "", &clock);
  Recorder r;
  std::unique_ptr<audio::CaptureDevice> dev;
  ASSERT_EQ(backend.OpenCapture(kFormat, kBlock, [&](const uint8_t* p, uint32_t n) { r.Data(p, n); }, &dev),
            audio::kOk);
  ASSERT_EQ(dev->Start(), audio::kOk);
  for (int i = 0; i < 3; ++i) dev->QueueBlock();
  clock.Advance(199ms);
  ExpectNoMore(clock, r, 0);  // not before its 200 ms have been captured
  for (size_t k = 1; k <= 3; ++k) {
    clock.Advance(k == 1 ? 1ms : 200ms);
    ASSERT_TRUE(r.WaitFor(k));
  }
  EXPECT_EQ(r.blocks[0], std::vector<uint8_t>(samples.begin(), samples.begin() + kBlock));
  EXPECT_EQ(r.blocks[1], std::vector<uint8_t>(samples.begin() + kBlock, samples.begin() + 2 * kBlock));
  // The rest of the file, then silence.
  std::vector<uint8_t> tail(samples.begin() + 2 * kBlock, samples.end());
  tail.resize(kBlock, 0);
  EXPECT_EQ(r.blocks[2], tail);
  // No block queued: the next 200 ms are captured and lost.
  clock.Advance(200ms);
  ExpectNoMore(clock, r, 3);
  dev->Stop();
  dev->Close();
}

TEST_F(AudioDevices, RawCaptureFileAndFormatChecks) {
  const auto samples = Pattern(kBlock, 9);
  std::ofstream(Path("in.raw"), std::ios::binary).write(reinterpret_cast<const char*>(samples.data()), kBlock);
  audio::VirtualPaceClock clock;
  Recorder r;
  auto sink = [&](const uint8_t* p, uint32_t n) { r.Data(p, n); };
  std::unique_ptr<audio::CaptureDevice> dev;
  audio::FileBackend raw(Path("in.raw"), "", &clock);
  ASSERT_EQ(raw.OpenCapture(kFormat, kBlock, sink, &dev), audio::kOk);
  dev->Start();
  dev->QueueBlock();
  clock.Advance(200ms);
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_EQ(r.blocks[0], samples);
  dev.reset();

  audio::WavWriter w;
  ASSERT_TRUE(w.Open(Path("stereo.wav"), BlockFormat{8000, 2, 16}));
  w.Close();
  EXPECT_EQ(audio::FileBackend(Path("stereo.wav"), "", &clock).OpenCapture(kFormat, kBlock, sink, &dev),
            audio::kBadFormat);
  EXPECT_EQ(audio::FileBackend(Path("missing.wav"), "", &clock).OpenCapture(kFormat, kBlock, sink, &dev),
            audio::kNoDevice);
  EXPECT_EQ(raw.OpenCapture(kFormat, 3201, sink, &dev), audio::kBadFormat);
  EXPECT_EQ(raw.OpenCapture(BlockFormat{8000, 1, 8}, kBlock, sink, &dev), audio::kBadFormat);
  std::unique_ptr<audio::PlaybackDevice> play;
  EXPECT_EQ(audio::FileBackend("", Path("no/such/dir/out.wav"), &clock).OpenPlayback(kFormat, [] {}, &play),
            audio::kNoDevice);
}

// A file recorded at another rate than the device's is converted: 400 ms of
// a 500-Hz tone at 16 kHz arrive as two 200-ms blocks of the same tone at
// 8 kHz.
TEST_F(AudioDevices, FileCaptureConvertsTheFilesRate) {
  std::vector<int16_t> tone(6400);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 500 * i / 16000.0));
  audio::WavWriter w;
  ASSERT_TRUE(w.Open(Path("16k.wav"), BlockFormat{16000, 1, 16}));
  ASSERT_TRUE(w.Append(reinterpret_cast<const uint8_t*>(tone.data()), static_cast<uint32_t>(tone.size() * 2)));
  w.Close();
  audio::VirtualPaceClock clock;
  Recorder r;
  std::unique_ptr<audio::CaptureDevice> dev;
  ASSERT_EQ(audio::FileBackend(Path("16k.wav"), "", &clock)
                .OpenCapture(kFormat, kBlock, [&](const uint8_t* p, uint32_t n) { r.Data(p, n); }, &dev),
            audio::kOk);
  dev->Start();
  for (int i = 0; i < 3; ++i) dev->QueueBlock();
  for (size_t k = 1; k <= 3; ++k) {
    clock.Advance(200ms);
    ASSERT_TRUE(r.WaitFor(k));
  }
  std::vector<int16_t> got(3 * kBlock / 2);
  for (size_t k = 0; k < 3; ++k) std::memcpy(got.data() + k * kBlock / 2, r.blocks[k].data(), kBlock);
  // 500 Hz: one rising zero crossing per 16 samples at 8 kHz, 200 in 400 ms.
  int rising = 0;
  for (size_t i = 1; i < 3200; ++i) rising += got[i - 1] < 0 && got[i] >= 0;
  EXPECT_NEAR(rising, 200, 2);
  int16_t peak = 0;
  for (size_t i = 100; i < 3100; ++i) peak = std::max<int16_t>(peak, got[i]);
  EXPECT_NEAR(peak, 8000, 400);
  for (size_t i = 3250; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << i;  // then silence
}

// Each block is played for its duration, gets one done callback in order, and
// the file holds exactly the blocks played; a reset drops the rest unplayed.
TEST_F(AudioDevices, FilePlaybackWritesExactlyWhatWasPlayed) {
  audio::VirtualPaceClock clock;
  audio::FileBackend backend("", Path("out.wav"), &clock);
  Recorder r;
  std::unique_ptr<audio::PlaybackDevice> dev;
  ASSERT_EQ(backend.OpenPlayback(kFormat, [&] { r.Done(); }, &dev), audio::kOk);
  std::vector<std::vector<uint8_t>> blocks;
  for (uint8_t i = 0; i < 4; ++i) {
    blocks.push_back(Pattern(kBlock, static_cast<uint8_t>(i * 31)));
    ASSERT_EQ(dev->Write(blocks.back().data(), kBlock), audio::kOk);
  }
  clock.Advance(199ms);
  ExpectNoMore(clock, r, 0);
  clock.Advance(1ms);
  ASSERT_TRUE(r.WaitFor(1));
  clock.Advance(200ms);
  ASSERT_TRUE(r.WaitFor(2));
  dev->Reset();  // blocks 3 and 4 are never played
  clock.Advance(1s);
  ExpectNoMore(clock, r, 2);
  dev->Close();
  EXPECT_EQ(dev->Write(blocks[0].data(), kBlock), audio::kClosed);

  BlockFormat f;
  std::vector<uint8_t> played;
  ASSERT_TRUE(audio::ReadWav(Path("out.wav"), &f, &played));
  EXPECT_EQ(f, kFormat);
  std::vector<uint8_t> want = blocks[0];
  want.insert(want.end(), blocks[1].begin(), blocks[1].end());
  EXPECT_EQ(played, want);
}

// A done callback may write the next block; the device keeps real time
// across an underrun without catching up.
TEST_F(AudioDevices, CallbacksChainBlocksAndAnUnderrunRestartsTheSchedule) {
  audio::VirtualPaceClock clock;
  audio::NullBackend backend(&clock);
  Recorder r;
  std::unique_ptr<audio::PlaybackDevice> dev;
  const auto block = Pattern(kBlock, 3);
  std::atomic<int> left{2};
  ASSERT_EQ(backend.OpenPlayback(kFormat,
                                 [&] {
                                   r.Done();
                                   if (left.fetch_sub(1) > 0) dev->Write(block.data(), kBlock);
                                 },
                                 &dev),
            audio::kOk);
  dev->Write(block.data(), kBlock);
  for (size_t k = 1; k <= 3; ++k) {
    clock.Advance(200ms);
    ASSERT_TRUE(r.WaitFor(k));
  }
  clock.Advance(5s);  // nothing queued: an underrun
  ExpectNoMore(clock, r, 3);
  dev->Write(block.data(), kBlock);
  clock.Advance(199ms);
  ExpectNoMore(clock, r, 3);
  clock.Advance(1ms);
  ASSERT_TRUE(r.WaitFor(4));
}

// Stop, Reset and Close return only when no callback runs, and none follows;
// a callback may close its own device.
TEST_F(AudioDevices, StopAndCloseQuiesceTheCallbackThread) {
  audio::VirtualPaceClock clock;
  audio::NullBackend backend(&clock);
  std::atomic<int> inside{0}, calls{0};
  std::atomic<bool> release{false};
  // The callback holds on until the test lets it go, so that Stop meets it running.
  auto held = [&](const uint8_t*, uint32_t) {
    inside++;
    calls++;
    WaitUntil([&] { return release.load(); });
    inside--;
  };
  std::unique_ptr<audio::CaptureDevice> cap;
  ASSERT_EQ(backend.OpenCapture(kFormat, kBlock, held, &cap), audio::kOk);
  cap->Start();
  cap->QueueBlock();
  cap->QueueBlock();
  // Advance waits for the device, and the device for its callback.
  std::thread advancer([&] { clock.Advance(200ms); });
  EXPECT_TRUE(WaitUntil([&] { return calls.load() != 0; }));
  std::atomic<pid_t> stopper_tid{0};
  std::atomic<bool> stopped{false}, overlap{false};
  std::thread stopper([&] {
    stopper_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    cap->Stop();
    overlap = inside.load() != 0;
    stopped = true;
  });
  // Stop is under way once its thread sleeps (waiting for the callback), or
  // it returned without waiting.
  EXPECT_TRUE(WaitUntil([&] { return stopped.load() || (stopper_tid.load() != 0 && ThreadSleeps(stopper_tid)); }));
  release = true;
  stopper.join();
  advancer.join();
  EXPECT_FALSE(overlap);
  ASSERT_TRUE(clock.Advance(1s));
  EXPECT_EQ(calls.load(), 1);

  std::unique_ptr<audio::PlaybackDevice> play;
  std::atomic<int> done{0};
  ASSERT_EQ(backend.OpenPlayback(kFormat,
                                 [&] {
                                   done++;
                                   play->Close();  // from its own thread
                                 },
                                 &play),
            audio::kOk);
  const auto block = Pattern(kBlock, 1);
  play->Write(block.data(), kBlock);
  play->Write(block.data(), kBlock);
  clock.Advance(200ms);
  ASSERT_TRUE(WaitUntil([&] { return done.load() != 0; }));
  // The closed device's thread has left the clock or waits again.
  ASSERT_TRUE(clock.Advance(1s));
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(play->Write(block.data(), kBlock), audio::kClosed);
}

// One short check on the real clock: blocks of 40 ms are not delivered
// before their time (only lower bounds are checked, so a slow machine cannot
// fail it).
TEST_F(AudioDevices, CaptureKeepsRealTimeOnTheSystemClock) {
  const BlockFormat f{8000, 1, 16};
  audio::NullBackend backend;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::unique_ptr<audio::CaptureDevice> dev;
  ASSERT_EQ(backend.OpenCapture(f, 640, [&](const uint8_t*, uint32_t) {
    std::lock_guard<std::mutex> hold(mu);
    at.push_back(std::chrono::steady_clock::now());
  }, &dev), audio::kOk);
  for (int i = 0; i < 5; ++i) dev->QueueBlock();
  const auto start = std::chrono::steady_clock::now();
  dev->Start();
  WaitUntil([&] {
    std::lock_guard<std::mutex> hold(mu);
    return at.size() == 5;
  });
  dev->Close();
  ASSERT_EQ(at.size(), 5u);
  for (size_t k = 0; k < at.size(); ++k) EXPECT_GE(at[k] - start, 40ms * (k + 1)) << k;
}

TEST(AlsaBackend, NullPcmPlaysAndCapturesBlocks) {
  audio::AlsaBackend backend("null");
  ASSERT_TRUE(backend.QueryPlaybackFormat(kFormat)) << "ALSA's null PCM is missing";
  Recorder r;
  std::unique_ptr<audio::PlaybackDevice> play;
  ASSERT_EQ(backend.OpenPlayback(kFormat, [&] { r.Done(); }, &play), audio::kOk);
  const auto block = Pattern(kBlock, 5);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(play->Write(block.data(), kBlock), audio::kOk);
  ASSERT_TRUE(r.WaitFor(3));
  play->Close();

  Recorder c;
  std::unique_ptr<audio::CaptureDevice> cap;
  ASSERT_EQ(backend.OpenCapture(kFormat, kBlock, [&](const uint8_t* p, uint32_t n) { c.Data(p, n); }, &cap),
            audio::kOk);
  cap->QueueBlock();
  cap->QueueBlock();
  ASSERT_EQ(cap->Start(), audio::kOk);
  ASSERT_TRUE(c.WaitFor(2));
  cap->Stop();
  const size_t n = c.Count();
  cap->QueueBlock();
  cap->Close();  // joins the device thread: whatever came after the stop is counted now
  EXPECT_EQ(c.Count(), n);  // stopped: nothing more
  EXPECT_EQ(c.blocks[0].size(), kBlock);

  std::unique_ptr<audio::PlaybackDevice> none;
  EXPECT_EQ(audio::AlsaBackend("no-such-pcm").OpenPlayback(kFormat, [] {}, &none), audio::kNoDevice);
  EXPECT_EQ(backend.OpenPlayback(BlockFormat{8000, 3, 16}, [] {}, &none), audio::kBadFormat);
}

// alsa-lib's own complaint about a PCM that does not exist is a debug line
// of the program's log, and nothing at all without debug lines.
TEST(AlsaBackend, AlsaLibComplaintsAreDebugLines) {
  for (const bool verbose : {true, false}) {
    SCOPED_TRACE(verbose);
    testing_support::RecordingLogSink sink;
    sys::SetLogThreshold(verbose ? sys::LogLevel::Debug : sys::LogLevel::Info);
    std::unique_ptr<audio::PlaybackDevice> none;
    EXPECT_EQ(audio::AlsaBackend("no-such-pcm").OpenPlayback(kFormat, [] {}, &none), audio::kNoDevice);
    const auto lines = sink.Lines();
    if (!verbose) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
      EXPECT_EQ(line.level, sys::LogLevel::Debug);
      EXPECT_EQ(line.component, "alsa");
    }
    EXPECT_FALSE(sink.Containing("no-such-pcm").empty());
  }
}

TEST(AudioBackendChoice, ChoicesNameTheBackends) {
  struct Case {
    const char* choice;
    const char* name;
  };
  for (const Case& c : {Case{"", "alsa"}, Case{"alsa", "alsa"}, Case{"alsa:null", "alsa"}, Case{"null", "null"},
                        Case{"file:/tmp/in.wav,/tmp/out.wav", "file"}, Case{"bogus", nullptr}}) {
    auto b = audio::CreateBackend(c.choice);
    if (c.name == nullptr) {
      EXPECT_EQ(b, nullptr) << c.choice;
    } else {
      ASSERT_NE(b, nullptr) << c.choice;
      EXPECT_STREQ(b->Name(), c.name);
    }
  }
  auto alsa = audio::CreateBackend("alsa:hw:1,0");
  EXPECT_EQ(static_cast<audio::AlsaBackend*>(alsa.get())->PcmName(), "hw:1,0");
  auto file = audio::CreateBackend("file:/tmp/in.wav,/tmp/out.wav");
  EXPECT_EQ(static_cast<audio::FileBackend*>(file.get())->CapturePath(), "/tmp/in.wav");
  EXPECT_EQ(static_cast<audio::FileBackend*>(file.get())->PlaybackPath(), "/tmp/out.wav");
  audio::NullBackend mine;
  audio::InstallBackend(&mine);
  EXPECT_EQ(&audio::CurrentBackend(), &mine);
  audio::InstallBackend(nullptr);
}

TEST_F(AudioDevices, WavReaderRefusesDamagedHeaders) {
  audio::WavWriter w;
  ASSERT_TRUE(w.Open(Path("ok.wav"), kFormat));
  const auto data = Pattern(400, 2);
  ASSERT_TRUE(w.Append(data.data(), 400));
  w.Close();
  std::ifstream in(Path("ok.wav"), std::ios::binary);
  const std::vector<uint8_t> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(good.size(), 444u);

  auto edit = [&](auto f) {
    std::vector<uint8_t> v = good;
    f(v);
    std::ofstream(Path("x.wav"), std::ios::binary).write(reinterpret_cast<const char*>(v.data()), v.size());
    BlockFormat fmt;
    std::vector<uint8_t> s;
    const bool ok = audio::ReadWav(Path("x.wav"), &fmt, &s);
    return std::make_pair(ok, s.size());
  };
  EXPECT_EQ(edit([](auto&) {}), std::make_pair(true, size_t{400}));
  EXPECT_EQ(edit([](auto& v) { v[40] = 0xFF; v[41] = 0xFF; }), std::make_pair(true, size_t{400}));  // unfinished size
  EXPECT_FALSE(edit([](auto& v) { v.resize(30); }).first);                  // cut inside fmt
  EXPECT_FALSE(edit([](auto& v) { v[16] = 0xF0; v[17] = 0xFF; }).first);   // fmt size past the end
  EXPECT_FALSE(edit([](auto& v) { v[34] = 8; }).first);                     // 8-bit
  EXPECT_FALSE(edit([](auto& v) { v[20] = 3; }).first);                     // float
  EXPECT_FALSE(edit([](auto& v) { std::memcpy(v.data() + 36, "junk", 4); v[40] = 0xFF; v[43] = 0x7F; }).first);
  EXPECT_FALSE(edit([](auto& v) { v[8] = 'X'; }).first);
  // A last chunk of odd size ends the file without its pad byte: no data chunk, and nothing read past the end.
  EXPECT_FALSE(edit([](auto& v) {
                 v.resize(36);
                 const uint8_t odd[] = {'j', 'u', 'n', 'k', 1, 0, 0, 0, 0};
                 v.insert(v.end(), std::begin(odd), std::end(odd));
               }).first);
}

TEST_F(AudioDevices, SoundPlayerLoopsUntilStopped) {
  audio::WavWriter w;
  ASSERT_TRUE(w.Open(Path("siren.wav"), kFormat));
  const auto sound = Pattern(1600 * 2 * 3 / 2, 11);  // 150 ms: a 100-ms and a 50-ms block
  ASSERT_TRUE(w.Append(sound.data(), static_cast<uint32_t>(sound.size())));
  w.Close();

  audio::VirtualPaceClock clock;
  audio::FileBackend backend("", Path("played.wav"), &clock);
  audio::InstallBackend(&backend);
  EXPECT_FALSE(audio::PlaySoundAsync(Path("missing.wav"), true));
  ASSERT_TRUE(audio::PlaySoundAsync(Path("siren.wav"), true));
  // Until more than two rounds have been played.
  for (int i = 0; i < 400 && fs::file_size(Path("played.wav")) < 44 + 2 * sound.size() + 1; ++i) {
    EXPECT_TRUE(clock.Advance(50ms));
  }
  audio::StopSound();
  audio::InstallBackend(nullptr);
  BlockFormat f;
  std::vector<uint8_t> played;
  ASSERT_TRUE(audio::ReadWav(Path("played.wav"), &f, &played));
  ASSERT_GE(played.size(), sound.size() * 2);
  for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], sound[i % sound.size()]) << i;
}

}  // namespace

// Devices that are never destroyed (the media engine's) keep a thread that
// asks the system pace clock the time; the clock must still answer while the
// process runs its exit handlers and static destructors.
TEST(SystemPaceClockDeathTest, StillAnswersAfterStaticDestruction) {
  EXPECT_EXIT(
      {
        // Registered before the clock exists, so it runs after the clock's
        // static destruction would have run.
        std::atexit([] {
          if (audio::SystemPaceClock().Now().count() <= 0) std::_Exit(3);
        });
        (void)audio::SystemPaceClock().Now();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
