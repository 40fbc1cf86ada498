// The talk path without the network: the talk header extension and config,
// payload types, the packets a talk builds (voice and end-of-talk), the
// recording paths, how a talk's queue ends, and one talk at a time in the
// scheduler.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "media/record/record_writer.h"
#include "media/voice/audio_encoder.h"
#include "media/voice/audio_device_manager.h"
#include "media/voice/codec_factory.h"
#include "media/transport/endpoint.h"
#include "media/engine_talk.h"
#include "media/voice/frame_list.h"
#include "media/transport/ioqueue.h"
#include "media/voice/outgoing_transaction.h"
#include "media/transport/rtpobject.h"
#include "media/voice/stream_scheduler.h"
#include "media/voice/talk_config.h"
#include "media/transport/transmittable.h"
#include "media/transport/udpendpoint.h"
#include "platform/audio/backend.h"
#include "platform/audio/pace_clock.h"
#include "platform/audio/paced_backends.h"
#include "tests/media/media_test_util.h"
#include "tests/media/voice/scoped_voice_state.h"

namespace {

namespace fs = std::filesystem;
using namespace media;

sockaddr_in Peer() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

media::TalkConfig Config(uint32_t ssrc, int32_t talk_type, const uint8_t* ext = nullptr, uint16_t profile = 0) {
  media::TalkConfig c;
  BuildTalkConfig(&c, ssrc, ext, ext != nullptr ? kTalkExtensionBytes : 0, profile, talk_type, 10);
  return c;
}

RTPObject* Rtp(Transmittable* item) { return dynamic_cast<RTPObject*>(item->Packet()); }

// A talk starts only when the sound card can capture: every test runs on the
// null device, which always can.
class NullSoundCard : public ::testing::Test {
 protected:
  audio::NullBackend backend_;
  voice_test::ScopedSoundCard card_{&backend_};
};
class EngineTalk : public NullSoundCard {};
class OutgoingTransaction : public NullSoundCard {};
class TalkConfig : public NullSoundCard {};
class TalkExtension : public NullSoundCard {};
class TransactionPCMComsumer : public NullSoundCard {};

TEST_F(TalkExtension, BytesAndProfile) {
  struct Case {
    uint32_t own, peer;
    uint8_t flag;
    std::vector<uint8_t> bytes;
    uint16_t profile;  // written big-endian: 0x2211 goes out as 22 11
  };
  const Case cases[] = {
      {7, 0x11223344, 1, {0, 0, 0, 7, 0x11, 0x22, 0x33, 0x44, 1, 1, 0, 0}, 0x2211},
      {0xA0B0C0D0, 0xFFFF, 0, {0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0xFF, 0xFF, 0, 1, 0, 0}, 0},  // ids below 65536: 0
      {1, 0x00010000, 1, {0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0}, 0x0100},
  };
  for (const Case& c : cases) {
    uint8_t out[kTalkExtensionBytes];
    BuildTalkExtension(out, c.own, c.peer, c.flag, 3);
    EXPECT_EQ(std::vector<uint8_t>(out, out + kTalkExtensionBytes), c.bytes) << c.peer;
    EXPECT_EQ(TalkExtensionProfile(c.peer), c.profile) << c.peer;
  }
  for (int type : {0, 1, 2, 3, 99}) EXPECT_EQ(TalkExtensionKind(type), 1);
}

TEST_F(TalkConfig, ClassAndQualityFromTheCaller) {
  struct Case {
    int32_t talk_type, quality, codec_class;
    uint16_t stored_quality;
  };
  for (const Case& c : {Case{1, 10, 0, 10}, Case{2, 0, 1, 0}, Case{3, 10, 2, 10}, Case{7, 11, 1, 5},
                        Case{3, -1, 2, 5}}) {
    media::TalkConfig cfg;
    EXPECT_EQ(BuildTalkConfig(&cfg, 5, nullptr, 0, 0, c.talk_type, c.quality), 0);
    EXPECT_EQ(cfg.codec_kind, 1);
    EXPECT_EQ(cfg.codec_class, c.codec_class) << c.talk_type;
    EXPECT_EQ(cfg.quality, c.stored_quality) << c.quality;
    EXPECT_EQ(cfg.option_words[0], 0);
    EXPECT_EQ(cfg.option_words[1], 1);
    EXPECT_EQ(cfg.option_words[2], 1);
  }
}

TEST_F(TalkConfig, PayloadTypeByCodecAndRate) {
  struct Case {
    int32_t kind, rate, type;
  };
  for (const Case& c : {Case{1, 8000, 96}, Case{1, 12000, 97}, Case{1, 16000, 98}, Case{1, 24000, 99},
                        Case{2, 8000, 100}, Case{2, 16000, 101}, Case{2, 12000, -1}, Case{2, 24000, -1},
                        Case{1, 44100, -1}, Case{3, 8000, -1}, Case{0, 8000, -1}}) {
    EXPECT_EQ(AudioPayloadType(c.kind, c.rate), c.type) << c.kind << " " << c.rate;
  }
  EXPECT_EQ(SampleRateIndex(11025), -1);
}

// Talk type 3 (the console's) encodes at 15000 bit/s, the others at 12000;
// every talk encodes SILK at 8000 Hz (payload type 96).
TEST_F(OutgoingTransaction, BitRateByTalkType) {
  struct Case {
    int32_t talk_type, bit_rate;
  };
  for (const Case& c : {Case{1, 12000}, Case{2, 12000}, Case{3, 15000}, Case{0, 12000}}) {
    media::OutgoingTransaction t(Peer(), nullptr, &SessionPacketPool, L"", Config(1, c.talk_type), 7, "");
    ASSERT_NE(t.Encoder(), nullptr);
    EXPECT_EQ(t.Encoder()->BitRate(), c.bit_rate) << c.talk_type;
    EXPECT_EQ(t.Encoder()->SampleRate(), 8000);
    EXPECT_EQ(t.Encoder()->Kind(), 1);
    EXPECT_EQ(t.GetState(), kTalkInitialised);
  }
  uint8_t ext[kTalkExtensionBytes] = {};
  media::OutgoingTransaction x(Peer(), nullptr, &SessionPacketPool, L"", 9, ext, sizeof(ext), 0);
  EXPECT_EQ(x.Encoder()->BitRate(), 12000);
}

// A transaction without endpoint or encoder cannot start.
TEST_F(OutgoingTransaction, StartNeedsAnEndpoint) {
  media::OutgoingTransaction t(Peer(), nullptr, &SessionPacketPool, L"", Config(1, 3), 7, "");
  EXPECT_EQ(t.Start(), kTalkNoEndpoint);
  EXPECT_EQ(t.GetState(), kTalkInitialised);
}

class TalkFiles : public NullSoundCard {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("outgoing-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(base_);
  }
  void TearDown() override {
    RecordWriter::Instance().Stop();  // its index writes land in base_
    fs::remove_all(base_);
  }
  // An existing directory whose path has exactly n characters.
  std::string DirOfLength(size_t n) {
    std::string d = base_.string() + "/";
    d += std::string(n - d.size(), 'd');
    fs::create_directories(d);
    return d;
  }
  fs::path base_;
};

// Recording happens only for a directory of 1 to 199 characters; the file is
// "<dir>/<ssrc as signed decimal>.sil" with "json.json" beside it, both made
// when the talk starts: a talk that never starts records nothing.
TEST_F(TalkFiles, RecordingPathByDirectory) {
  struct Case {
    size_t dir_length;  // 0: empty text
    uint32_t ssrc;
    bool start;
    std::string file;   // expected path's file name, "" when nothing is recorded
    bool recorded;
  };
  UdpEndPoint endpoint(0, &SessionPacketPool, kDefaultBacklogCapacity);
  for (const Case& c : {Case{0, 5, true, "", false}, Case{199, 1234, true, "1234.sil", true},
                        Case{199, 0xFFFFFFFE, true, "-2.sil", true}, Case{199, 55, false, "55.sil", false},
                        Case{200, 77, true, "", false}, Case{250, 78, true, "", false}}) {
    SCOPED_TRACE(c.dir_length);
    SCOPED_TRACE(c.ssrc);
    const std::string dir = c.dir_length ? DirOfLength(c.dir_length) : std::string();
    {
      media::OutgoingTransaction t(Peer(), &endpoint, &SessionPacketPool, std::wstring(dir.begin(), dir.end()),
                            Config(c.ssrc, 3), 7, "called");
      EXPECT_EQ(t.RecordingPath(), c.file.empty() ? "" : dir + "/" + c.file);
      if (c.start) {
        ASSERT_EQ(t.Start(), 0);
        endpoint.RemoveSendQueue(t.SendQueue());
      }
    }
    if (!dir.empty()) {
      RecordWriter::Instance().Stop();  // writes the entries still queued
      EXPECT_EQ(fs::exists(dir + "/json.json"), c.recorded);
      EXPECT_EQ(!c.file.empty() && fs::exists(dir + "/" + c.file), c.recorded);
      fs::remove_all(dir);
    }
  }
}

// The two end packets: marker set, payload type 96, 100 zero bytes, the talk
// extension, sequence numbers after the last packet's.
TEST_F(OutgoingTransaction, EndPacketsFollowTheLastSequenceNumber) {
  uint8_t ext[kTalkExtensionBytes];
  BuildTalkExtension(ext, 7, 0x11223344, 1, 3);
  media::OutgoingTransaction t(Peer(), nullptr, &SessionPacketPool, L"", Config(42, 3, ext, 0x2211), 7, "");
  IOQueue* q = t.SendQueue();
  q->Enable();
  EXPECT_EQ(t.Layout().header_length, 28);
  EXPECT_EQ(t.SendControlPacket(0), 1);  // seq 0: type 0, no payload
  EXPECT_EQ(t.SendEndAndClose(0), 0);
  ASSERT_EQ(q->Size(), 3u);
  Transmittable* first = q->Pop();
  EXPECT_EQ(Rtp(first)->SequenceNumber(), 0);
  EXPECT_EQ(Rtp(first)->Marker(), 0);
  ReleaseItem(first);
  for (uint16_t seq : {1, 2}) {
    Transmittable* item = q->Pop();
    ASSERT_NE(item, nullptr);
    RTPObject* p = Rtp(item);
    EXPECT_EQ(p->SequenceNumber(), seq);
    EXPECT_EQ(p->Marker(), 1);
    EXPECT_EQ(p->PayloadType(), 96);
    EXPECT_EQ(p->Ssrc(), 42u);
    ASSERT_EQ(p->PayloadLength(), kEndPacketPayload);
    EXPECT_EQ(std::vector<uint8_t>(p->Payload(), p->Payload() + 100), std::vector<uint8_t>(100, 0));
    ASSERT_EQ(p->HasExtension(), 1);
    EXPECT_EQ(p->ExtensionLength(), 12u);
    EXPECT_EQ(p->ExtensionProfile(), 0x2211);
    EXPECT_EQ(std::vector<uint8_t>(p->ExtensionData(), p->ExtensionData() + 12), std::vector<uint8_t>(ext, ext + 12));
    ReleaseItem(item);
  }
}

// Closing stops new packets but keeps what is queued: the queue, and with it
// the talk, ends only when the sender has popped it empty. A queue that holds
// nothing (a talk released before it started) ends at once.
TEST_F(OutgoingTransaction, TheQueueEndsWhenDrained) {
  media::OutgoingTransaction t(Peer(), nullptr, &SessionPacketPool, L"", Config(1, 3), 7, "");
  IOQueue* q = t.SendQueue();
  q->Enable();
  EXPECT_EQ(t.SendEndAndClose(0), 0);
  EXPECT_EQ(q->IsOpen(), 0);
  EXPECT_EQ(t.SendControlPacket(1), 0);  // closed: nothing more
  ASSERT_EQ(q->Size(), 2u);
  EXPECT_EQ(t.IsFinished(), 0);
  ReleaseItem(q->Pop());
  EXPECT_EQ(t.IsFinished(), 0);
  ReleaseItem(q->Pop());
  EXPECT_EQ(t.IsFinished(), 1);
  EXPECT_EQ(q->CloseState(), kCloseClosed);

  media::OutgoingTransaction never(Peer(), nullptr, &SessionPacketPool, L"", Config(2, 3), 7, "");
  EXPECT_EQ(never.SendEndAndClose(0), 0);  // disabled queue: the end packets are dropped
  EXPECT_EQ(never.IsFinished(), 1);

  media::OutgoingTransaction none(Peer(), nullptr, &SessionPacketPool, L"", Config(3, 3), 7, "");
  none.SendEndAndClose(0);
  EXPECT_EQ(none.SendEndAndClose(0), 0);  // a second close changes nothing
}

// The capture sink: one packet per 200-ms unit, numbered from 0; a packet the
// queue refuses still takes its number.
TEST_F(TransactionPCMComsumer, OnePacketPerEncodeUnit) {
  auto enc = CreateEncoder(1, AudioCodecParams{8000, 12000, 1600, 0, 0, 0});
  IOQueue q(kRtpChannel, Peer());
  q.Enable();
  VoicePacketLayout layout;
  layout.header_length = layout.payload_offset = 12;
  layout.max_payload = static_cast<int32_t>(enc->MaxPayloadSize());
  layout.ssrc = 99;
  layout.sequence = 0xFFFF;  // wraps
  media::TransactionPCMComsumer sink(enc.get(), &q, &SessionPacketPool, &layout);
  PcmFormat fmt{8000, 160, 1, 16, 0};
  std::vector<int16_t> pcm(1600);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i % 40) * 500 - 10000);
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());

  struct Step {
    uint32_t samples;
    bool queue_open;
    size_t queued_after;
  };
  // 800 + 800 make one unit; 1600 at once one more; refused while closed.
  for (const Step& s : {Step{800, true, 0}, Step{800, true, 1}, Step{1600, true, 2}, Step{1600, false, 2},
                        Step{1600, true, 3}}) {
    s.queue_open ? q.Open() : q.Close();
    EXPECT_EQ(sink.Consume(fmt, bytes, s.samples), 0);
    EXPECT_EQ(q.Size(), s.queued_after);
  }
  const uint16_t expected_seq[] = {0xFFFF, 0, 2};  // 1 went to the refused packet
  for (uint16_t seq : expected_seq) {
    Transmittable* item = q.Pop();
    ASSERT_NE(item, nullptr);
    RTPObject* p = Rtp(item);
    EXPECT_EQ(p->SequenceNumber(), seq);
    EXPECT_EQ(p->PayloadType(), 96);
    EXPECT_EQ(p->Marker(), 0);
    EXPECT_EQ(p->HasExtension(), 0);
    // A frame list: two 100-ms entries and the terminator.
    FrameList r(p->Payload(), p->PayloadLength(), 0, nullptr, 1);
    const uint8_t* e = nullptr;
    int entries = 0;
    while (r.NextFrame(&e)) ++entries;
    EXPECT_EQ(entries, 2);
    ReleaseItem(item);
  }
  media::TransactionPCMComsumer none(nullptr, &q, &SessionPacketPool, &layout);
  EXPECT_EQ(none.Consume(fmt, bytes, 1600), -1);
}

class TalkScheduling : public NullSoundCard {
 protected:
  // An endpoint outside the pool: nothing pops the talk's queue.
  UdpEndPoint endpoint_{0, &SessionPacketPool, kDefaultBacklogCapacity};
  media_test::FakeMediaClock clock_;
};

// A stopped talk whose queue nobody sends ends after the drain limit, so that
// it does not hold the talk slot for ever.
TEST_F(TalkScheduling, AnUnsentQueueEndsAfterTheDrainLimit) {
  media::OutgoingTransaction t(Peer(), &endpoint_, &SessionPacketPool, L"", Config(1, 3), 7, "");
  ASSERT_EQ(t.Start(), 0);
  EXPECT_EQ(t.GetState(), kTalkStarted);
  EXPECT_EQ(t.Pause(1), kDeviceBadHandle);  // released before capture started
  EXPECT_EQ(t.GetState(), kTalkPaused);
  EXPECT_TRUE(t.IsIdle());
  t.Stop();
  EXPECT_EQ(t.GetState(), kTalkStopped);
  EXPECT_EQ(t.SendQueue()->Size(), 2u);
  clock_.SetMonotonicMs(clock_.MonotonicMs() + media::OutgoingTransaction::kDrainLimitMs - 1);
  EXPECT_FALSE(t.IsQueueDone());
  clock_.SetMonotonicMs(clock_.MonotonicMs() + 1);
  EXPECT_TRUE(t.IsQueueDone());
  EXPECT_EQ(t.SendQueue()->CloseState(), kCloseTimedOut);
}

// One talk at a time: a second talk is refused while the first is held and
// not done, and leaves the first untouched; once the first is done the next
// one takes its place. The scheduler's worker drives the talks, and each is
// released as the console releases it.
TEST_F(TalkScheduling, OneTalkAtATime) {
  voice_test::ScopedSchedulerWorker worker;
  StreamScheduler& s = StreamScheduler::Instance();
  // The state of talk while the scheduler holds it (-1 otherwise), read under
  // its lock: the worker may stop and delete the talk meanwhile.
  auto held_state = [&s](const StreamRecordSource* talk) {
    int state = -1;
    s.WithRecordSource([&](StreamRecordSource* held) {
      if (held != nullptr && held == talk) state = held->GetState();
    });
    return state;
  };
  auto* first = new media::OutgoingTransaction(Peer(), &endpoint_, &SessionPacketPool, L"", Config(1, 3), 7, "");
  ASSERT_EQ(s.SetRecordSource(first), 1);
  auto* second = new media::OutgoingTransaction(Peer(), &endpoint_, &SessionPacketPool, L"", Config(2, 3), 7, "");
  EXPECT_EQ(s.SetRecordSource(second), 0);
  delete second;
  const int untouched = held_state(first);
  EXPECT_TRUE(untouched == kTalkStarted || untouched == kTalkRecording) << untouched;

  s.StopRecordSource();  // released: stopped by the worker, then draining, still held
  ASSERT_TRUE(media_test::Eventually([&] { return held_state(first) == kTalkStopped; }));
  auto* third = new media::OutgoingTransaction(Peer(), &endpoint_, &SessionPacketPool, L"", Config(3, 3), 7, "");
  EXPECT_EQ(s.SetRecordSource(third), 0);
  EXPECT_EQ(held_state(first), kTalkStopped);

  clock_.SetMonotonicMs(clock_.MonotonicMs() + media::OutgoingTransaction::kDrainLimitMs);
  EXPECT_EQ(s.SetRecordSource(third), 1);  // the first is done and deleted
  s.StopRecordSource();
  ASSERT_TRUE(media_test::Eventually([&] { return held_state(third) == kTalkStopped; }));
  clock_.SetMonotonicMs(clock_.MonotonicMs() + media::OutgoingTransaction::kDrainLimitMs);
  EXPECT_EQ(s.SetRecordSource(nullptr), 0);  // reaps the third, unless the worker did
  EXPECT_TRUE(s.IsRecordSourceDone());
}

// A talk whose session ended has nowhere to go. Cut, it stops capture at
// once (the sound card is free for the next talk), builds no end packets,
// and its queue, which nothing sends any more, ends at once instead of
// waiting out the drain limit: whether it was live, released with capture
// still draining, or already stopped with its end packets unsent.
class CutTalk : public ::testing::Test {
 protected:
  // Capture delivers a block only when the test moves the sound's time.
  audio::VirtualPaceClock pace_;
  audio::NullBackend backend_{&pace_};
  voice_test::ScopedSoundCard card_{&backend_};
  media_test::FakeMediaClock clock_;
  UdpEndPoint endpoint_{0, &SessionPacketPool, kDefaultBacklogCapacity};  // outside the pool: never sends
};

TEST_F(CutTalk, EndsAtOnceAndFreesTheSoundCard) {
  struct Case {
    const char* name;
    int state;      // the talk's state when its session ends
    size_t queued;  // what its queue then holds
  };
  const Case cases[] = {{"live", kTalkRecording, 1}, {"released", kTalkPaused, 1}, {"stopped", kTalkStopped, 3}};
  uint32_t ssrc = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::OutgoingTransaction t(Peer(), &endpoint_, &SessionPacketPool, L"", Config(++ssrc, 3), 7, "");
    ASSERT_EQ(t.Start(), 0);
    ASSERT_EQ(t.Record(), 0);
    ASSERT_TRUE(pace_.Advance(std::chrono::milliseconds(200)));  // one block: one voice packet
    if (c.state >= kTalkPaused) t.Pause(1);
    if (c.state == kTalkStopped) t.Stop();
    ASSERT_EQ(t.GetState(), c.state);
    ASSERT_EQ(t.SendQueue()->Size(), c.queued);

    t.Cut();
    EXPECT_EQ(t.GetState(), kTalkStopped);
    EXPECT_EQ(AudioDeviceManager::Instance().IsRecording(), 0);
    EXPECT_EQ(t.SendQueue()->Size(), c.queued);  // no end packets added
    EXPECT_TRUE(t.IsQueueDone());                // engine time has not moved
    EXPECT_EQ(t.SendQueue()->Pop(), nullptr);    // nothing of it is sent

    media::OutgoingTransaction next(Peer(), &endpoint_, &SessionPacketPool, L"", Config(++ssrc, 3), 7, "");
    ASSERT_EQ(next.Start(), 0);
    EXPECT_EQ(next.Record(), 0);  // granted the capture
  }
}

// A talk's queue may outlive the endpoint it was sent through (its session
// closed under it): the endpoint stops observing it when it goes, so the end
// of the talk tells only the talk.
TEST_F(OutgoingTransaction, TheQueueOutlivesItsEndpoint) {
  media::OutgoingTransaction t(Peer(), nullptr, &SessionPacketPool, L"", Config(1, 3), 7, "");
  auto* endpoint = new UdpEndPoint(0, &SessionPacketPool, kDefaultBacklogCapacity);
  ASSERT_EQ(endpoint->Start(), 0);
  ASSERT_EQ(endpoint->AddSendQueue(t.SendQueue()), 0);
  EXPECT_EQ(t.SendQueue()->ObserverCount(), 2u);
  delete endpoint;
  EXPECT_EQ(t.SendQueue()->ObserverCount(), 1u);
  t.SendQueue()->Enable();
  EXPECT_EQ(t.SendEndAndClose(0), 0);
  EXPECT_EQ(t.SendQueue()->Size(), 2u);
}

TEST_F(EngineTalk, WithoutSession) {
  EXPECT_EQ(StartTalk(nullptr, 5, 7, 8, 1, 3, 10, "x"), 0u);
  EXPECT_EQ(CheckTalk(nullptr, 5), -1);
  EXPECT_EQ(StopTalk(nullptr, 5), -1);
  EXPECT_EQ(StartTalkWithExtension(nullptr, 5, 7, 8, 1), 0u);
  EXPECT_EQ(SetTalkOption(nullptr, 5, 1), -1);
}

}  // namespace
