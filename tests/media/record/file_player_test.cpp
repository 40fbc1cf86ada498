// Voice-file playback: ".sil" files written by the recording code (the
// record filter over SILK payloads) and AMR files made by sox's AMR-NB
// encoder, played through the file player into the file audio device on a
// virtual pace clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/engine_playback.h"
#include "media/record/file_player.h"
#include "media/voice/frame_list.h"
#include "media/record/record_filter.h"
#include "media/transport/rtpobject.h"
#include "media/shell_hooks.h"
#include "media/voice/silk_decoder.h"
#include "media/voice/silk_encoder.h"
#include "media/record/silk_file_stream_source.h"
#include "media/record/silk_storage.h"
#include "media/transport/transmittable.h"
#include "platform/audio/backend.h"
#include "platform/audio/paced_backends.h"
#include "platform/audio/pace_clock.h"
#include "tests/media/media_test_util.h"
#include "tests/media/speech_measure.h"

namespace {

namespace fs = std::filesystem;
using namespace media;
using namespace std::chrono_literals;

const char* const kSentence = "The dispatcher pressed the talk button and asked every crew to report their position.";

int32_t RateIndex(int32_t rate) { return rate == 8000 ? 0 : rate == 12000 ? 1 : rate == 16000 ? 2 : 3; }

// Codes pcm at rate in units of unit_ms (SilkEncoder, one frame-list entry
// per 100 ms at most) and records each payload as the engine does: an RTP
// packet of the rate's payload type through a RecordFilter on path.
void RecordSil(const std::string& path, std::vector<int16_t> pcm, int32_t rate, int32_t unit_ms) {
  const int32_t unit = rate * unit_ms / 1000;
  pcm.resize((pcm.size() + unit - 1) / unit * unit, 0);
  SilkEncoder enc(AudioCodecParams{rate, 20000, unit, 0, 0, 0});
  RecordFilter filter(path, -1, -1);
  for (size_t off = 0; off < pcm.size(); off += unit) {
    ASSERT_TRUE(enc.Input(reinterpret_cast<const uint8_t*>(pcm.data() + off), unit * 2));
    while (enc.HasFrame()) {
      const uint32_t capacity = 12 + enc.MaxPayloadSize();
      uint8_t* buf = HeapAlloc(capacity);
      FrameList w(buf, capacity, 12, nullptr, 1);
      ASSERT_EQ(enc.Encode(&w), 0);
      auto* p = new BuiltRtpObject(buf, capacity, nullptr);
      p->SetPayloadType(static_cast<uint8_t>(96 + RateIndex(rate)));
      p->SetTimestamp(static_cast<uint32_t>(off));
      p->SetPayload(12, w.PayloadLength());
      p->SetProtocolId(kRtpProtocolId);
      Transmittable item(kRtpChannel, nullptr, p);
      filter.Filter(&item);
    }
  }
}

// What the file's records decode to, one record after the other.
std::vector<int16_t> DecodeSil(const std::string& path) {
  SilkStorage storage(path, SilkStorage::kRead);
  std::vector<int16_t> out;
  SilRecord r;
  std::unique_ptr<SilkDecoder> dec;
  UnitCircleBuffer ring(48000);
  while (storage.ReadRecord(&r) == 0) {
    if (!dec) dec = std::make_unique<SilkDecoder>(AudioDecoderParams{SilkDecoder::RateOfIndex(r.rate_index), 0});
    FrameList list(r.data, static_cast<uint32_t>(r.length), 0, nullptr, 0);
    list.SetCodecKind(kCodecSilk);
    EXPECT_EQ(dec->Decode(&list, &ring), 0);
    delete[] r.data;
    std::vector<int16_t> chunk(ring.FillCount());
    ring.Read(chunk.data(), static_cast<uint32_t>(chunk.size()));
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

size_t RecordCount(const std::string& path) {
  SilkStorage storage(path, SilkStorage::kRead);
  size_t n = 0;
  SilRecord r;
  while (storage.ReadRecord(&r) == 0) {
    delete[] r.data;
    ++n;
  }
  return n;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class FilePlayback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("file-player-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (int32_t rate : {8000, 16000, 24000}) {
      const std::string wav = speech_measure::SpeakWav(dir_, kSentence, rate);
      if (wav.empty()) return;
      speech_[RateIndex(rate)] = speech_measure::WavSamples(wav);
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    played_ = (dir_ / (std::string("played-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                       ".wav")).string();
    backend_ = std::make_unique<audio::FileBackend>("", played_, &clock_);
    audio::InstallBackend(backend_.get());
    VoiceFileKind.store(-1);
  }
  void TearDown() override {
    FilePlayer::Instance().Stop();
    audio::InstallBackend(nullptr);
  }

  static const std::vector<int16_t>& Speech(int32_t rate) { return speech_[RateIndex(rate)]; }
  std::string File(const std::string& name) const { return (dir_ / name).string(); }

  // Moves the device's clock on until the player thread has ended and every
  // queued block has been played.
  bool PlayOut() {
    FilePlayer& p = FilePlayer::Instance();
    return media_test::Eventually([&] {
      if (!p.ThreadRunning() && p.QueuedBlocks() == 0) return true;
      clock_.Advance(50ms);
      return false;
    });
  }
  std::vector<int16_t> Played(int32_t* rate = nullptr) const { return speech_measure::WavSamples(played_, rate); }

  static fs::path dir_;
  static std::vector<int16_t> speech_[4];
  audio::VirtualPaceClock clock_;
  std::unique_ptr<audio::FileBackend> backend_;
  std::string played_;
};
fs::path FilePlayback::dir_;
std::vector<int16_t> FilePlayback::speech_[4];

// A recording plays as the same speech, at the file's own rate, every sample
// of it: records of 100 ms at 16000 and 24000 Hz decode to more than one
// device block each, and the 24000-Hz file is long enough to wrap the
// player's ring. The output is compared sample for sample with a direct
// decode of the file, and scored against the spoken sentence.
TEST_F(FilePlayback, SilRecordingsPlayWholeAtTheirRate) {
  ASSERT_FALSE(Speech(8000).empty()) << "espeak-ng or sox missing (scripts/install-deps installs them)";
  struct Case {
    int32_t rate;
    int repeats;  // sentences in the file
  };
  for (const Case& c : {Case{8000, 1}, Case{16000, 1}, Case{24000, 3}}) {
    SCOPED_TRACE(c.rate);
    std::vector<int16_t> pcm;
    for (int i = 0; i < c.repeats; ++i) pcm.insert(pcm.end(), Speech(c.rate).begin(), Speech(c.rate).end());
    const std::string sil = File("speech_" + std::to_string(c.rate) + ".sil");
    RecordSil(sil, pcm, c.rate, 200);
    const auto expected = DecodeSil(sil);
    if (c.repeats > 1) {
      ASSERT_GT(expected.size(), kPlayerSampleCapacity);  // the ring wraps
    }

    ASSERT_EQ(PlayVoiceFile(Wide(sil), 1), 0);
    EXPECT_EQ(FilePlayer::Instance().DeviceRate(), c.rate);
    ASSERT_TRUE(PlayOut());
    int32_t rate = 0;
    const auto played = Played(&rate);
    EXPECT_EQ(rate, c.rate);
    ASSERT_EQ(played.size(), expected.size());
    EXPECT_TRUE(played == expected);
    const auto score = speech_measure::Measure(Speech(c.rate), played, c.rate);
    EXPECT_GT(score.correlation, speech_measure::kMinCorrelation);
    EXPECT_GT(score.snr_db, speech_measure::kMinSegmentalSnrDb);
  }
}

// 100 records of one 20-ms frame at 8000 Hz are 16000 samples: all 32000
// bytes are played, the last 4352 that do not fill a block included.
TEST_F(FilePlayback, TheLastPartBlockIsPlayed) {
  ASSERT_FALSE(Speech(8000).empty());
  std::vector<int16_t> pcm(Speech(8000).begin(), Speech(8000).begin() + std::min<size_t>(16000, Speech(8000).size()));
  pcm.resize(16000, 0);
  const std::string sil = File("hundred.sil");
  RecordSil(sil, pcm, 8000, 20);
  ASSERT_EQ(RecordCount(sil), 100u);
  ASSERT_EQ(PlayVoiceFile(Wide(sil), 1), 0);
  ASSERT_TRUE(PlayOut());
  EXPECT_EQ(FilePlayer::Instance().BytesWritten(), 32000u);
  EXPECT_EQ(Played().size(), 16000u);
}

// VoiceFileKind only names the type: 0 ("silk") and 1 ("sil") play alike.
TEST_F(FilePlayback, VoiceFileKindDoesNotChangeWhatPlays) {
  ASSERT_FALSE(Speech(8000).empty());
  const std::string sil = File("kind.sil");
  RecordSil(sil, Speech(8000), 8000, 200);
  std::vector<int16_t> out[2];
  for (int kind : {0, 1}) {
    VoiceFileKind.store(kind);
    ASSERT_EQ(PlayVoiceFile(Wide(sil), 1), 0);
    EXPECT_EQ(FilePlayer::Instance().CurrentSource()->Type(), kind == 0 ? "silk" : "sil");
    ASSERT_TRUE(PlayOut());
    out[kind] = Played();
  }
  EXPECT_FALSE(out[0].empty());
  EXPECT_TRUE(out[0] == out[1]);
}

// A second file while the first still plays: the first thread is stopped and
// gone before the second starts; one device, one thread, the second file.
TEST_F(FilePlayback, ASecondFileReplacesTheFirst) {
  ASSERT_FALSE(Speech(8000).empty());
  const std::string first = File("first.sil"), second = File("second.sil");
  std::vector<int16_t> long_pcm;
  for (int i = 0; i < 4; ++i) long_pcm.insert(long_pcm.end(), Speech(8000).begin(), Speech(8000).end());
  RecordSil(first, long_pcm, 8000, 200);
  RecordSil(second, Speech(16000), 16000, 200);

  ASSERT_EQ(PlayVoiceFile(Wide(first), 1), 0);
  clock_.Advance(300ms);
  ASSERT_EQ(PlayVoiceFile(Wide(second), 2), 0);
  EXPECT_EQ(FilePlayer::Instance().CurrentSource()->GetKey(), 2);
  EXPECT_EQ(FilePlayer::Instance().DeviceRate(), 16000);
  ASSERT_TRUE(PlayOut());
  EXPECT_TRUE(Played() == DecodeSil(second));
}

// A stop while the thread waits for a free block ends it at once; the
// device, its blocks and the source go.
TEST_F(FilePlayback, StopEndsAThreadWaitingForABlock) {
  ASSERT_FALSE(Speech(8000).empty());
  std::vector<int16_t> pcm;
  for (int i = 0; i < 3; ++i) pcm.insert(pcm.end(), Speech(8000).begin(), Speech(8000).end());
  ASSERT_GT(pcm.size() * 2, kWaveBlockBytes * kWaveBlockCount);
  const std::string sil = File("long.sil");
  RecordSil(sil, pcm, 8000, 200);
  FilePlayer& p = FilePlayer::Instance();
  ASSERT_EQ(PlayVoiceFile(Wide(sil), 1), 0);
  ASSERT_TRUE(media_test::Eventually([&] { return p.QueuedBlocks() >= kWaveBlockCount; }));
  ASSERT_EQ(p.QueuedBlocks(), kWaveBlockCount);  // every block queued, none played: the thread waits
  StopVoiceFile();
  EXPECT_FALSE(p.ThreadRunning());
  EXPECT_EQ(p.DeviceRate(), 0);
  EXPECT_EQ(p.QueuedBlocks(), 0u);
  EXPECT_EQ(p.CurrentSource(), nullptr);
  StopVoiceFile();  // stopping an idle player does nothing
}

// As a play source for the scheduler, the file feeds a ring record by record
// while more than half of it is free, and reports itself drained once the
// file has ended and the ring is empty.
TEST_F(FilePlayback, AsAPlaySourceItFeedsARing) {
  ASSERT_FALSE(Speech(16000).empty());
  const std::string sil = File("feed.sil");
  RecordSil(sil, Speech(16000), 16000, 200);
  SilkFileStreamSource source(sil, 3);
  EXPECT_EQ(source.Open(), 0);
  EXPECT_EQ(source.IsReady(), 1);
  EXPECT_EQ(source.SampleRate(), 16000);
  UnitCircleBuffer ring(4000);
  std::vector<int16_t> out;
  const PcmFormat format{16000, 320, 1, 16, 0};
  for (int i = 0; i < 10000 && source.GetState() != kFileDrained; ++i) {
    source.Feed(format, &ring);
    EXPECT_LE(ring.FillCount(), ring.Capacity());
    std::vector<int16_t> chunk(std::min<uint32_t>(ring.FillCount(), 700));
    ring.Read(chunk.data(), static_cast<uint32_t>(chunk.size()));
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(source.GetState(), kFileDrained);
  EXPECT_TRUE(out == DecodeSil(sil));

  SilkFileStreamSource missing(File("missing.sil"), 4);
  EXPECT_EQ(missing.Open(), kPlaySourceNotReady);
  EXPECT_EQ(missing.Ring(), nullptr);
}

// Files that play nothing: PlayVoiceFile answers 0 and starts no thread and
// no device.
TEST_F(FilePlayback, PathsThatPlayNothing) {
  ASSERT_FALSE(Speech(8000).empty());
  const std::string sil = File("named.sil");
  RecordSil(sil, Speech(8000), 8000, 200);
  fs::copy_file(sil, File("named.SIL"));
  fs::copy_file(sil, File("named.wav"));
  std::ofstream(File("garbage.sil")) << "not a voice file";
  for (const std::string& path : {File("missing.sil"), File("named.SIL"), File("named.wav"), File("garbage.sil")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(PlayVoiceFile(Wide(path), 1), 0);
    EXPECT_FALSE(FilePlayer::Instance().ThreadRunning());
    EXPECT_EQ(FilePlayer::Instance().DeviceRate(), 0);
  }
  EXPECT_EQ(PlayFileAsStream(Wide(File("missing.sil")), 5), -1);
}

// A sound device that cannot be opened fails the playback with a code; the
// process goes on.
TEST_F(FilePlayback, NoSoundDeviceIsAnErrorCode) {
  ASSERT_FALSE(Speech(8000).empty());
  const std::string sil = File("nodevice.sil");
  RecordSil(sil, Speech(8000), 8000, 200);
  audio::FileBackend broken("", (dir_ / "no-such-dir" / "out.wav").string(), &clock_);
  audio::InstallBackend(&broken);
  EXPECT_EQ(PlayVoiceFile(Wide(sil), 1), kPlayerNoDevice);
  EXPECT_FALSE(FilePlayer::Instance().ThreadRunning());
  EXPECT_EQ(FilePlayer::Instance().CurrentSource(), nullptr);
  audio::InstallBackend(backend_.get());
  EXPECT_EQ(PlayVoiceFile(Wide(sil), 1), 0);  // and plays once there is a device
  EXPECT_TRUE(PlayOut());
  EXPECT_FALSE(Played().empty());
}

// An AMR-NB file made by sox at 12.2 kbit/s (first frame header 0x3C: 1 + 31
// bytes) plays at 8000 Hz to the length sox itself reads in it (160 samples a
// frame, its silence and no-data frames included), which is the speech's.
TEST_F(FilePlayback, AmrFilePlaysToItsDuration) {
  ASSERT_FALSE(Speech(8000).empty());
  const std::string amr = File("speech.amr");
  const std::string cmd = "sox '" + (dir_ / "speech_8000.wav").string() + "' -C 7 -t amr-nb '" + amr + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "sox cannot write AMR-NB";
  std::ifstream in(amr, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 6u);
  ASSERT_EQ(bytes[6], 0x3C);
  FILE* soxi = ::popen(("soxi -s '" + amr + "'").c_str(), "r");
  ASSERT_NE(soxi, nullptr);
  unsigned long samples = 0;
  ASSERT_EQ(std::fscanf(soxi, "%lu", &samples), 1);
  ::pclose(soxi);

  ASSERT_EQ(PlayVoiceFile(Wide(amr), 1), 0);
  EXPECT_EQ(FilePlayer::Instance().DeviceRate(), 8000);
  ASSERT_TRUE(PlayOut());
  int32_t rate = 0;
  const auto played = Played(&rate);
  EXPECT_EQ(rate, 8000);
  EXPECT_EQ(played.size(), samples);
  const double seconds = played.size() / 8000.0, spoken = Speech(8000).size() / 8000.0;
  EXPECT_NEAR(seconds, spoken, 0.02);
  const auto score = speech_measure::Measure(Speech(8000), played, 8000);
  EXPECT_GT(score.correlation, speech_measure::kMinCorrelation);
}

// An AMR file with a wrong header ends the player thread; nothing is played.
TEST_F(FilePlayback, AmrWithABadHeaderPlaysNothing) {
  std::ofstream(File("bad.amr")) << "#!AMX\n0123456789";
  ASSERT_EQ(PlayVoiceFile(Wide(File("bad.amr")), 1), 0);
  ASSERT_TRUE(PlayOut());
  EXPECT_EQ(FilePlayer::Instance().BytesWritten(), 0u);
  EXPECT_EQ(FilePlayer::Instance().DeviceRate(), 8000);  // the device stays open until the next start or stop
  EXPECT_EQ(PlayVoiceFile(Wide(File("missing.amr")), 1), 0);
  ASSERT_TRUE(PlayOut());
  EXPECT_EQ(FilePlayer::Instance().BytesWritten(), 0u);
}

}  // namespace
