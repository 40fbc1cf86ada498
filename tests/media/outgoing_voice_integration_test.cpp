// Outgoing voice on real loopback UDP: a sentence spoken by espeak-ng is
// captured from the file audio device, encoded, sent through a session's
// endpoint to the media server of tools/sim (which records every datagram),
// recorded into a ".sil" with its "json.json" entry, and the recording is
// played back through the file player. The datagrams are read with a parser
// of this test's own, not the engine's RTP codec.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/record/record_writer.h"
#include "media/transport/endpoint.h"
#include "media/engine_playback.h"
#include "media/engine_talk.h"
#include "media/record/file_player.h"
#include "media/voice/frame_list.h"
#include "media/voice/outgoing_transaction.h"
#include "media/transport/rtpprotocol.h"
#include "media/session.h"
#include "media/voice/silk_decoder.h"
#include "media/record/silk_storage.h"
#include "media/voice/stream_scheduler.h"
#include "media/voice/talk_config.h"
#include "media/transport/udpendpoint.h"
#include "platform/audio/backend.h"
#include "platform/audio/paced_backends.h"
#include "platform/audio/pace_clock.h"
#include "tests/media/media_test_util.h"
#include "tests/media/speech_measure.h"
#include "tools/sim/media_server.h"

namespace {

namespace fs = std::filesystem;
using namespace media;
using namespace std::chrono_literals;

const char* const kSentence = "The dispatcher pressed the talk button and asked every crew to report their position.";

// One RTP datagram as RFC 3550 lays it out.
struct Datagram {
  bool ok = false;
  int version = 0;
  bool marker = false, extension = false;
  int csrc_count = 0, payload_type = 0;
  uint16_t sequence = 0;
  uint32_t ssrc = 0;
  uint8_t profile[2] = {};
  uint16_t extension_words = 0;
  std::vector<uint8_t> extension_bytes, payload;
};

Datagram Parse(const std::vector<uint8_t>& b) {
  Datagram d;
  if (b.size() < 12) return d;
  d.version = b[0] >> 6;
  d.extension = (b[0] & 0x10) != 0;
  d.csrc_count = b[0] & 0x0F;
  d.marker = (b[1] & 0x80) != 0;
  d.payload_type = b[1] & 0x7F;
  d.sequence = static_cast<uint16_t>(b[2] << 8 | b[3]);
  d.ssrc = uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11];
  size_t off = 12 + 4 * d.csrc_count;
  if (d.extension) {
    if (b.size() < off + 4) return d;
    d.profile[0] = b[off];
    d.profile[1] = b[off + 1];
    d.extension_words = static_cast<uint16_t>(b[off + 2] << 8 | b[off + 3]);
    off += 4;
    if (b.size() < off + 4 * d.extension_words) return d;
    d.extension_bytes.assign(b.begin() + off, b.begin() + off + 4 * d.extension_words);
    off += 4 * d.extension_words;
  }
  d.payload.assign(b.begin() + off, b.end());
  d.ok = true;
  return d;
}

template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = media_test::kFaultTimeout) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

int TalkState() {
  int state = -1;
  StreamScheduler::Instance().WithRecordSource([&](StreamRecordSource* s) { state = s ? s->GetState() : -1; });
  return state;
}

uint32_t HeldSsrc() {
  uint32_t ssrc = 0;
  StreamScheduler::Instance().WithRecordSource([&](StreamRecordSource* s) {
    if (auto* t = dynamic_cast<OutgoingTransaction*>(s)) ssrc = t->Ssrc();
  });
  return ssrc;
}

// Decodes SILK payloads (frame lists when framed, single packets otherwise)
// one after the other at 8000 Hz.
class Decoder {
 public:
  void Add(const uint8_t* data, uint32_t length, int framed) {
    FrameList list(const_cast<uint8_t*>(data), length, 0, nullptr, framed);
    list.SetCodecKind(kCodecSilk);
    EXPECT_EQ(dec_.Decode(&list, &ring_), 0);
    std::vector<int16_t> chunk(ring_.FillCount());
    ring_.Read(chunk.data(), static_cast<uint32_t>(chunk.size()));
    pcm.insert(pcm.end(), chunk.begin(), chunk.end());
  }
  std::vector<int16_t> pcm;

 private:
  SilkDecoder dec_{AudioDecoderParams{8000, 0}};
  UnitCircleBuffer ring_{16000};
};

std::string Jq(const std::string& filter, const std::string& file) {
  FILE* p = ::popen(("jq -c '" + filter + "' '" + file + "' 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof(buf), p)) out += buf;
  if (p) ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class OutgoingVoice : public ::testing::Test {
 protected:
  // The process's audio: capture from the spoken sentence, playback into a
  // file, both paced by a clock the test moves. Made once (the audio device
  // manager keeps its backend for the process). Engine time (how long the
  // talk was held, when capture counts as stalled) moves with it.
  static void SetUpTestSuite() {
    engine_clock_ = new media_test::FakeMediaClock;
    dir_ = fs::temp_directory_path() / ("outgoing-voice-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string wav = speech_measure::SpeakWav(dir_, kSentence, 8000);
    if (!wav.empty()) speech_ = speech_measure::WavSamples(wav);
    played_ = (dir_ / "played.wav").string();
    clock_ = new audio::VirtualPaceClock;
    audio::InstallBackend(new audio::FileBackend(wav, played_, clock_));
    StreamScheduler::Instance().Start();
  }
  static void TearDownTestSuite() {
    RecordWriter::Instance().Stop();  // its index writes land in dir_
    fs::remove_all(dir_);
  }

  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // Lets time pass: the devices run what falls due, then engine time follows.
  static void Elapse(std::chrono::milliseconds span) {
    clock_->Advance(span);
    engine_clock_->AdvanceMs(span.count());
  }
  // Moves the capture clock on in device blocks (200 ms).
  static void Capture(std::chrono::milliseconds span) {
    for (auto t = 0ms; t < span; t += 200ms) Elapse(200ms);
  }

  static fs::path dir_;
  static std::vector<int16_t> speech_;
  static std::string played_;
  static audio::VirtualPaceClock* clock_;
  static media_test::FakeMediaClock* engine_clock_;
  sim::MediaServer server_;
};
fs::path OutgoingVoice::dir_;
std::vector<int16_t> OutgoingVoice::speech_;
std::string OutgoingVoice::played_;
audio::VirtualPaceClock* OutgoingVoice::clock_ = nullptr;
media_test::FakeMediaClock* OutgoingVoice::engine_clock_ = nullptr;

TEST_F(OutgoingVoice, ASpokenTalkReachesTheServerAndIsRecorded) {
  ASSERT_FALSE(speech_.empty()) << "espeak-ng or sox missing (scripts/install-deps installs them)";
  const fs::path rec = dir_ / "p2p";
  fs::create_directories(rec);
  Session session(INADDR_LOOPBACK, server_.Port(), rec.wstring(), 0, 0);
  const uint32_t ssrc = 4660;

  ASSERT_EQ(StartTalk(&session, ssrc, 7, 0x11223344, 1, 3, 10, "group 9"), ssrc);
  EXPECT_EQ(CheckTalk(&session, ssrc), 0);
  EXPECT_EQ(SetTalkOption(&session, ssrc, 1), -2);
  ASSERT_TRUE(WaitFor([] { return TalkState() == kTalkRecording; }));
  Capture(std::chrono::milliseconds(speech_.size() / 8) + 400ms);

  EXPECT_EQ(StopTalk(&session, 999), 0);  // whatever SSRC: the talk being sent is released
  EXPECT_EQ(TalkState(), kTalkPaused);
  EXPECT_EQ(StartTalk(&session, 4661, 7, 0x11223344, 1, 3, 10, "group 9"), 0u);  // one talk at a time
  EXPECT_EQ(HeldSsrc(), ssrc);
  ASSERT_TRUE(WaitFor([] {
    Elapse(200ms);
    return StreamScheduler::Instance().IsRecordSourceDone();
  }));

  // On the wire: every packet with the talk extension, numbered from 0; the
  // last two are the end of the talk.
  ASSERT_TRUE(WaitFor([&] {
    const auto got = server_.Received();
    return got.size() >= 2 && Parse(got.back().bytes).marker && Parse(got[got.size() - 2].bytes).marker;
  }));
  const auto got = server_.Received();
  ASSERT_GT(got.size(), 20u);
  Decoder wire;
  const std::vector<uint8_t> extension = {0, 0, 0, 7, 0x11, 0x22, 0x33, 0x44, 1, 1, 0, 0};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const Datagram d = Parse(got[i].bytes);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.version, 2);
    EXPECT_EQ(d.csrc_count, 0);
    EXPECT_EQ(d.payload_type, 96);
    EXPECT_EQ(d.ssrc, ssrc);
    EXPECT_EQ(d.sequence, i);
    ASSERT_TRUE(d.extension);
    EXPECT_EQ(d.profile[0], 0x22);
    EXPECT_EQ(d.profile[1], 0x11);
    EXPECT_EQ(d.extension_words, 3);
    EXPECT_EQ(d.extension_bytes, extension);
    const bool end = i + 2 >= got.size();
    EXPECT_EQ(d.marker, end);
    if (end) {
      EXPECT_EQ(d.payload, std::vector<uint8_t>(100, 0));
    } else {
      wire.Add(d.payload.data(), static_cast<uint32_t>(d.payload.size()), 1);
    }
  }
  const auto sent = speech_measure::Measure(speech_, wire.pcm, 8000);
  std::printf("sent speech: correlation %.3f, segmental SNR %.1f dB\n", sent.correlation, sent.snr_db);
  EXPECT_GT(sent.correlation, speech_measure::kMinCorrelation);
  EXPECT_GT(sent.snr_db, speech_measure::kMinSegmentalSnrDb);

  // The recording: the same speech, and its index entry.
  const std::string sil = (rec / "4660.sil").string();
  ASSERT_TRUE(fs::exists(sil));
  Decoder file;
  SilkStorage storage(sil, SilkStorage::kRead);
  ASSERT_TRUE(storage.IsReadable());
  EXPECT_EQ(storage.Codec(), kCodecSilk);
  SilRecord r;
  while (storage.ReadRecord(&r) == 0) {
    EXPECT_EQ(r.rate_index, 0);
    file.Add(r.data, static_cast<uint32_t>(r.length), 0);
    delete[] r.data;
  }
  EXPECT_TRUE(file.pcm == wire.pcm);
  // One entry: the refused talk 4661 recorded nothing.
  RecordWriter::Instance().Stop();  // writes the entries still queued
  EXPECT_EQ(Jq("[.[] | {uin, filename, called}]", (rec / "json.json").string()),
            R"([{"uin":7,"filename":"4660","called":["group 9"]}])");
  EXPECT_FALSE(fs::exists(rec / "4661.sil"));

  // Played back through the file player: the same speech again.
  ASSERT_EQ(PlayVoiceFile(rec.wstring() + L"/4660.sil", 1), 0);
  ASSERT_TRUE(WaitFor([] {
    Elapse(100ms);
    return !FilePlayer::Instance().ThreadRunning() && FilePlayer::Instance().QueuedBlocks() == 0;
  }));
  const auto played = speech_measure::WavSamples(played_);
  EXPECT_TRUE(played == file.pcm);
  const auto replay = speech_measure::Measure(speech_, played, 8000);
  EXPECT_GT(replay.correlation, speech_measure::kMinCorrelation);
  StopVoiceFile();
}

// The extension form: the ids big-endian, a word holding the flag alone, the
// profile built from the talker's id.
TEST_F(OutgoingVoice, TalkWithExtensionCarriesTheFlagAlone) {
  Session session(INADDR_LOOPBACK, server_.Port(), L"", 0, 0);
  ASSERT_EQ(StartTalkWithExtension(&session, 88, 0x01020304, 5, 1), 88u);
  VoicePacketLayout layout;
  StreamScheduler::Instance().WithRecordSource([&](StreamRecordSource* s) {
    if (auto* t = dynamic_cast<OutgoingTransaction*>(s)) layout = t->Layout();
  });
  EXPECT_EQ(layout.ssrc, 88u);
  EXPECT_EQ(layout.extension, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 5, 1, 0, 0, 0}));
  EXPECT_EQ(layout.extension_profile, 0x0201);
  EXPECT_EQ(StopTalk(&session, 88), 0);
  ASSERT_TRUE(WaitFor([] {
    Elapse(200ms);
    return StreamScheduler::Instance().IsRecordSourceDone();
  }));
  ASSERT_TRUE(WaitFor([&] {
    const auto got = server_.Received();
    return !got.empty() && Parse(got.back().bytes).marker;
  }));
  const Datagram last = Parse(server_.Received().back().bytes);
  EXPECT_EQ(last.profile[0], 0x02);
  EXPECT_EQ(last.profile[1], 0x01);
  EXPECT_EQ(last.extension_bytes, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 5, 1, 0, 0, 0}));
}

// The end of a talk is sent even when nothing of the talk had been sent yet
// when it closed: the send thread starts only after the close here, and
// still sends every packet queued, the two end packets last.
TEST_F(OutgoingVoice, EverythingQueuedBeforeTheCloseIsSent) {
  UdpEndPoint endpoint(0, &SessionPacketPool, kDefaultBacklogCapacity);
  endpoint.SetProtocol(&GlobalRtpProtocol);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(server_.Port());
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  TalkConfig config;
  BuildTalkConfig(&config, 77, nullptr, 0, 0, 3, 10);
  OutgoingTransaction talk(peer, &endpoint, &SessionPacketPool, L"", config, 7, "");
  ASSERT_EQ(endpoint.AddSendQueue(talk.SendQueue()), 0);
  talk.SendQueue()->Enable();
  constexpr int kQueued = 40;
  for (int i = 0; i < kQueued; ++i) ASSERT_EQ(talk.SendControlPacket(0), 1);
  talk.Stop();
  EXPECT_EQ(talk.IsFinished(), 0);  // closed, not yet sent

  ASSERT_EQ(endpoint.Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return talk.IsFinished() == 1; }));
  ASSERT_TRUE(server_.WaitForReceived(kQueued + 2, media_test::kFaultTimeout));
  const auto got = server_.Received();
  ASSERT_EQ(got.size(), static_cast<size_t>(kQueued + 2));
  for (size_t i = 0; i < got.size(); ++i) {
    const Datagram d = Parse(got[i].bytes);
    EXPECT_EQ(d.sequence, i);
    EXPECT_EQ(d.marker, i >= kQueued) << i;
  }
  endpoint.RemoveSendQueue(talk.SendQueue());
}

}  // namespace
