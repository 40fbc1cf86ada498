// Incoming voice: the transaction's decoder choice (a payload-type switch mid
// talk), its start before any voice, the talker posts of its close (main
// window, or the video wall's first child), a talk that ends before any voice,
// and what it records. Sound goes to the null device, paced by a clock the
// test moves.
#include "media/record/record_writer.h"
#include "media/voice/incoming_transaction.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "media/voice/audio_device_manager.h"
#include "media/transport/endpointpool.h"
#include "media/transport/rtpobject.h"
#include "media/shell_hooks.h"
#include "media/talk_reports.h"
#include "media/transport/udpendpoint.h"
#include "platform/audio/backend.h"
#include "platform/audio/paced_backends.h"
#include "platform/post/window_messages.h"
#include "tests/media/media_test_util.h"
#include "tests/media/voice/scoped_voice_state.h"
#include "tests/support/recording_poster.h"

namespace {

namespace fs = std::filesystem;
using media::IncomingTransaction;
using media::Transmittable;
using media_test::Eventually;
using media_test::Ipv4;
using testing_support::PostedMessage;
using testing_support::RecordingPoster;

// The tests' sound card: the null device, paced by a virtual clock.
audio::VirtualPaceClock& SoundClock() {
  static auto* clock = new audio::VirtualPaceClock;
  return *clock;
}
audio::NullBackend& NullAudio() {
  static auto* backend = new audio::NullBackend(&SoundClock());
  return *backend;
}

const sockaddr_in kServer = Ipv4("127.0.0.1", 6100);

Transmittable* Voice(uint16_t seq, uint8_t type = 96, bool marker = false, uint32_t payload = 40) {
  media_test::RtpSpec s;
  s.sequence = seq;
  s.timestamp = 1000 + 200u * seq;
  s.payload_type = type;
  s.marker = marker;
  s.payload_length = payload;
  s.extension = media_test::TalkExtension(31, 900, 1);
  std::vector<uint8_t> d = media_test::RtpDatagram(s);
  if (payload >= 4) {
    // One frame-list entry filling the payload, then the 0 that ends it.
    uint8_t* p = d.data() + d.size() - payload;
    p[0] = static_cast<uint8_t>(payload - 4);
    p[1] = 0;
    p[payload - 2] = p[payload - 1] = 0;
  }
  uint8_t* data = media_test::HeapCopy(d);
  media::ProtoObject* p = media::GlobalRtpProtocol.CreatePacket(data, static_cast<uint32_t>(d.size()));
  media::GlobalRtpProtocol.Decode(p, data, static_cast<uint32_t>(d.size()));
  return Transmittable::Received(media::kRtpChannel, kServer, p);
}

class IncomingTest : public ::testing::Test {
 protected:
  IncomingTest() {
    endpoint_ = media::EndPointPool::Instance().Acquire(0, media::kEndpointKindUdp, &media::SessionPacketPool,
                                                        media::kDefaultBacklogCapacity);
    media::EndPointPool::Instance().InstallRtp(endpoint_, media::kRtpChannel);
    media::CurrentTalkerId.store(31);
    // An earlier test's close of talker 31's talk is no news to this one.
    media::TalkerNamedToShell(31);
    media::VideoCallFlag.store(false);
  }
  ~IncomingTest() override { media::EndPointPool::Instance().Release(endpoint_); }

  std::unique_ptr<IncomingTransaction> Make(const std::wstring& dir = L"", const std::string& called = "") {
    return std::make_unique<IncomingTransaction>(kServer, endpoint_, &media::SessionPacketPool, dir, 4711, 0, 31,
                                                 called);
  }

  // A voice packet of talker's talk under ssrc, from the media server, with
  // the talk extension and timestamps 200 ms apart.
  void Deliver(uint32_t ssrc, uint32_t talker, uint16_t seq) {
    media_test::RtpSpec s;
    s.ssrc = ssrc;
    s.sequence = seq;
    s.timestamp = 1000 + 200u * seq;
    s.extension = media_test::TalkExtension(talker, 900, 1);
    const std::vector<uint8_t> d = media_test::RtpDatagram(s);
    endpoint_->DispatchDatagram(d.data(), static_cast<uint32_t>(d.size()), kServer);
  }

  voice_test::ScopedSoundCard card_{&NullAudio()};
  RecordingPoster poster_;
  media::UdpEndPoint* endpoint_ = nullptr;
};

TEST_F(IncomingTest, DecoderFollowsThePayloadTypeOfEachPacket) {
  auto t = Make();
  struct Step {
    int32_t type;
    int32_t kind;  // 0: no decoder
    int32_t rate;
    bool same_decoder;
  };
  // SILK 8 kHz, SILK 12 kHz (re-rated), EVRC (replaced), EVRC 16 kHz, video.
  media::AudioDecoder* last = nullptr;
  for (const Step& s : {Step{96, 1, 8000, false}, Step{97, 1, 12000, true}, Step{100, 2, 8000, false},
                        Step{101, 2, 16000, true}, Step{102, 0, 0, false}}) {
    SCOPED_TRACE(s.type);
    media::AudioDecoder* d = t->GetDecoder(s.type);
    if (s.kind == 0) {
      EXPECT_EQ(d, nullptr);
      continue;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Kind(), s.kind);
    EXPECT_EQ(d->SampleRate(), s.rate);
    if (s.same_decoder) {
      EXPECT_EQ(d, last);
    }
    last = d;
  }
}

TEST_F(IncomingTest, StartBeforeAnyVoiceIsRefusedAndKeepsTheState) {
  auto t = Make();
  EXPECT_EQ(t->Start(), media::kIncomingNotReady);  // not opened yet
  ASSERT_EQ(t->Open(), 0);
  EXPECT_EQ(t->GetState(), media::kIncomingOpened);
  EXPECT_EQ(t->Start(), media::kIncomingNotReady);
  EXPECT_EQ(t->GetState(), media::kIncomingOpened);
  EXPECT_EQ(t->IsReady(), 0);
  // Open without an endpoint is refused.
  IncomingTransaction lone(kServer, nullptr, &media::SessionPacketPool, L"", 1, 0, 0, "");
  EXPECT_EQ(lone.Open(), media::kIncomingNotReady);
}

TEST_F(IncomingTest, CloseReportsTheTalkerStopped) {
  struct Case {
    const char* name;
    bool video_call;
    bool playing;
    uint32_t joined;                   // another talker's packets joined the talk (0: none)
    std::vector<PostedMessage> posts;  // after the start's (talker, -1) and the change's
  };
  const intptr_t talker = 31;
  const intptr_t next = 32;
  const auto main = RecordingPoster::kMainWindow;
  const auto child = RecordingPoster::kFirstChild;
  const uint32_t msg = post::WM_TALK_STATUS;
  // The talker shown is told it stopped once, whether the close or the
  // player's stop comes first; the video wall hears of the talk's first
  // talker, as the shell told it.
  const std::vector<Case> cases = {
      {"never played", false, false, 0, {{main, msg, talker, 0}}},
      {"playing: once for the close and the player's stop", false, true, 0, {{main, msg, talker, 0}}},
      {"video call: the wall, then the player", true, true, 0, {{child, msg, talker, 0}, {main, msg, talker, 0}}},
      {"video call, never played: the wall only", true, false, 0, {{child, msg, talker, 0}}},
      {"another talker joined, never played", false, false, 32, {{main, msg, next, 0}}},
      {"another talker joined while playing", false, true, 32, {{main, msg, next, 0}}},
      {"video call, another talker joined", true, true, 32, {{child, msg, talker, 0}, {main, msg, next, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::VideoCallFlag.store(c.video_call);
    media::TalkerSsrc.store(4711);
    media::CurrentTalkerId.store(31);
    auto t = Make();
    ASSERT_EQ(t->Open(), 0);
    if (c.playing) {
      // Five voice packets on time: ready to play.
      for (uint16_t s = 0; s < 5; ++s) ASSERT_EQ(t->Queue()->Push(Voice(s)), 0);
      ASSERT_EQ(t->Start(), 0);
      EXPECT_EQ(t->GetState(), media::kIncomingPlaying);
      EXPECT_NE(t->StartTime(), 0);
    }
    if (c.joined != 0) {
      poster_.Clear();
      t->Queue()->Talkers()->Heard(c.joined);  // as the endpoint does for a packet the queue took
      const std::vector<PostedMessage> change = {{main, msg, next, -1}};
      const std::vector<PostedMessage> stop_and_change = {{main, msg, talker, 0}, {main, msg, next, -1}};
      // The talker shown talking is told it stopped first.
      EXPECT_EQ(poster_.Messages(), (c.playing || !c.video_call) ? stop_and_change : change);
      EXPECT_EQ(media::CurrentTalkerId.load(), c.joined);
    }
    poster_.Clear();
    EXPECT_EQ(t->Close(), 0);
    EXPECT_EQ(media::TalkerSsrc.load(), 0u);
    EXPECT_EQ(poster_.Messages(), c.posts);
    // Closed with a player: state 5; without one the state stays.
    EXPECT_EQ(t->GetState(), c.playing ? media::kIncomingClosed : media::kIncomingOpened);
    EXPECT_EQ(t->PlayerHandle(), 0u);
  }
  media::VideoCallFlag.store(false);
}

// However a talk ends, its talker shown talking is told it stopped, once:
// its close by the scheduler, the listen stopped or the session closed
// (detached), a stop by the scheduler (pre-empted by the dispatcher's talk,
// or ended before any voice), or its destruction when the scheduler refused
// it. What follows each end (the scheduler's close, the destruction) adds
// nothing. The video wall hears of a talk that ends while a video call runs.
TEST_F(IncomingTest, EveryEndOfATalkTellsItsTalkerStoppedOnce) {
  struct End {
    const char* name;
    std::function<void(std::unique_ptr<IncomingTransaction>&)> run;
  };
  const End ends[] = {
      {"closed", [](auto& t) { t->Close(); }},
      {"detached", [](auto& t) { t->Detach(); }},
      {"stopped", [](auto& t) { t->Stop(); }},
      {"destroyed", [](auto& t) { t.reset(); }},
  };
  const intptr_t talker = 31;
  const auto main = RecordingPoster::kMainWindow;
  const auto child = RecordingPoster::kFirstChild;
  const uint32_t msg = post::WM_TALK_STATUS;
  for (const End& end : ends) {
    for (const bool playing : {false, true}) {
      for (const bool video_call : {false, true}) {
        SCOPED_TRACE(std::string(end.name) + (playing ? ", playing" : ", never played") +
                     (video_call ? ", video call" : ""));
        media::VideoCallFlag.store(video_call);
        media::CurrentTalkerId.store(31);
        auto t = Make();
        ASSERT_EQ(t->Open(), 0);
        if (playing) {
          for (uint16_t s = 0; s < 5; ++s) ASSERT_EQ(t->Queue()->Push(Voice(s)), 0);
          ASSERT_EQ(t->Start(), 0);
        }
        poster_.Clear();
        end.run(t);
        if (t) {
          t->Close();
          t.reset();
        }
        // The main window heard of the talk unless a video call ran and it
        // never played; the wall while a video call runs.
        std::vector<PostedMessage> expected;
        if (video_call) expected.push_back({child, msg, talker, 0});
        if (playing || !video_call) expected.push_back({main, msg, talker, 0});
        std::vector<PostedMessage> posts = poster_.Messages();
        std::sort(posts.begin(), posts.end(),
                  [](const PostedMessage& a, const PostedMessage& b) { return a.window > b.window; });
        EXPECT_EQ(posts, expected);
      }
    }
  }
  media::VideoCallFlag.store(false);
}

// The shell's SSRC of the talker to listen to is the talk's own until the
// next talker's first packet names its talk there. A talk that ends after
// that leaves it: the shell is about to listen to that next talk. A talk
// that ends while it still names it clears it.
TEST_F(IncomingTest, AnEndingTalkClearsTheShellsSsrcOnlyWhileItNamesThatTalk) {
  const struct {
    const char* name;
    std::function<void(IncomingTransaction&)> end;
  } ends[] = {
      {"closed", [](IncomingTransaction& t) { t.Close(); }},
      {"detached", [](IncomingTransaction& t) { t.Detach(); }},
  };
  for (const auto& end : ends) {
    for (const uint32_t named : {4711u, 4800u}) {
      SCOPED_TRACE(std::string(end.name) + ", the shell names " + std::to_string(named));
      auto t = Make();
      ASSERT_EQ(t->Open(), 0);
      media::TalkerSsrc.store(named);
      end.end(*t);
      EXPECT_EQ(media::TalkerSsrc.load(), named == 4711u ? 0u : named);
    }
  }
  media::TalkerSsrc.store(0);
}

// The shell's report of the talker of the moment comes in order with the
// talks' own: once a talk has closed and reported its talker stopped, a
// report asked for before that close is no news and posts nothing, until the
// engine names that talker to the shell again; another talker is news.
TEST_F(IncomingTest, TheShellsReportAfterItsTalksCloseIsNoNews) {
  const auto main = RecordingPoster::kMainWindow;
  const uint32_t msg = post::WM_TALK_STATUS;
  uint32_t talker = 0;
  ASSERT_TRUE(media::ReportTalkerOfTheMoment(main, -1, &talker));
  EXPECT_EQ(talker, 31u);
  auto t = Make();
  ASSERT_EQ(t->Open(), 0);
  t->Close();
  EXPECT_EQ(poster_.Messages(), (std::vector<PostedMessage>{{main, msg, 31, -1}, {main, msg, 31, 0}}));

  struct Step {
    const char* name;
    uint32_t named;           // the engine names this talker to the shell first (0: none)
    uint32_t of_the_moment;   // CurrentTalkerId
    bool posted;
  };
  const Step steps[] = {
      {"asked before the close", 0, 31, false},
      {"another talker", 0, 40, true},
      {"the closed talk's talker named again", 31, 31, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    poster_.Clear();
    if (s.named != 0) media::NotifyTalkerFromMedia(1, s.named, 0, 4711);
    media::CurrentTalkerId.store(s.of_the_moment);
    EXPECT_EQ(media::ReportTalkerOfTheMoment(main, -1, &talker), s.posted);
    EXPECT_EQ(talker, s.of_the_moment);
    const std::vector<PostedMessage> report = {{main, msg, s.of_the_moment, -1}};
    EXPECT_EQ(poster_.Messages(), s.posted ? report : std::vector<PostedMessage>{});
  }
}

TEST_F(IncomingTest, TalkEndingBeforeAnyVoiceFinishesWithoutThePlayer) {
  auto t = Make();
  ASSERT_EQ(t->Open(), 0);
  EXPECT_EQ(t->IsFinished(), 0);
  // The end-of-talk packets in their control form: marker, no voice type.
  ASSERT_EQ(t->Queue()->Push(Voice(0, 0, true, 100)), 0);
  EXPECT_EQ(t->IsFinished(), 1);
  EXPECT_EQ(t->GetState(), media::kIncomingClosed);
  EXPECT_EQ(t->Finish(), 0);
  media::StreamPlayStats stats{};
  t->GetStats(&stats);
  media::StreamStats figures;
  std::memcpy(&figures, stats.bytes + 1, sizeof(figures));
  EXPECT_EQ(stats.bytes[0], 0);
  EXPECT_EQ(figures.talker_id, 31u);
  EXPECT_EQ(figures.ended, 1);
}

TEST_F(IncomingTest, ATalkPlaysOutAndDrains) {
  auto t = Make();
  ASSERT_EQ(t->Open(), 0);
  for (uint16_t s = 0; s < 2; ++s) ASSERT_EQ(t->Queue()->Push(Voice(s)), 0);
  ASSERT_EQ(t->Queue()->Push(Voice(2, 96, true, 100)), 0);
  EXPECT_GT(t->IsReady(), 0);  // the end was seen: everything can play
  ASSERT_EQ(t->Start(), 0);
  // The null device plays a 200-ms block each time its clock moves on by one.
  EXPECT_TRUE(Eventually([&] {
    SoundClock().Advance(std::chrono::milliseconds(200));
    return t->GetState() == media::kIncomingDrained;
  }));
  EXPECT_EQ(t->Close(), 0);
  EXPECT_EQ(t->IsFinished(), 1);
}

// Detached (the session closed, or the listen stopped) is final: a later
// stop-current-play and the scheduler's close leave it closed, so it is reaped.
TEST_F(IncomingTest, ADetachedTalkStaysClosedAndFinishes) {
  auto t = Make();
  ASSERT_EQ(t->Open(), 0);
  for (uint16_t s = 0; s < 5; ++s) ASSERT_EQ(t->Queue()->Push(Voice(s)), 0);
  ASSERT_EQ(t->Start(), 0);
  t->Detach();
  t->SetState(media::kPlayDrained);  // what StreamScheduler::StopCurrentPlay does
  EXPECT_EQ(t->Close(), 0);          // what its next pass then does
  EXPECT_EQ(t->GetState(), media::kIncomingClosed);
  EXPECT_EQ(t->IsFinished(), 1);
}

// The scheduler's start and a stop from the listening thread, at once: the
// transaction never ends up playing without its player, and once stopped no
// player runs.
TEST_F(IncomingTest, StartAndStopRacingLeaveNoPlayerBehind) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto t = Make();
    ASSERT_EQ(t->Open(), 0);
    for (uint16_t s = 0; s < 5; ++s) ASSERT_EQ(t->Queue()->Push(Voice(s)), 0);
    std::thread start([&] { t->Start(); });
    std::thread stop([&] { t->Detach(); });
    start.join();
    stop.join();
    EXPECT_EQ(t->GetState(), media::kIncomingClosed);
    EXPECT_EQ(t->PlayerHandle(), 0u);
    EXPECT_EQ(media::AudioDeviceManager::Instance().IsPlaying(), 0);
  }
}

// After its end packet the queue takes the talk's own later packets (the
// second end packet, a late one) and drops them; other talks' it leaves.
TEST_F(IncomingTest, AnEndedQueueAbsorbsItsOwnTalk) {
  auto t = Make();
  ASSERT_EQ(t->Open(), 0);
  media::RTPRecvIOQueue* q = t->Queue();
  ASSERT_EQ(q->Push(Voice(0)), 0);
  ASSERT_EQ(q->Push(Voice(1, 96, true, 100)), 0);
  EXPECT_EQ(q->IsOpen(), 0);
  Transmittable* second_end = Voice(2, 96, true, 100);
  Transmittable* late = Voice(3);
  EXPECT_EQ(q->Accept(second_end), 1);
  EXPECT_EQ(q->Push(second_end), 0);
  EXPECT_EQ(q->Push(late), 0);
  EXPECT_EQ(q->Size(), 2u);  // the voice packet and the first end packet only
  Transmittable* other = Voice(4);
  dynamic_cast<media::BuiltRtpObject*>(other->Packet())->SetSsrc(0x0A0B0C0D);
  EXPECT_EQ(q->Accept(other), 0);
  media::ReleaseItem(other);
}

// Holds the first notification of a queue (on the pushing thread) until the
// test opens it; later ones pass.
class FirstPushGate : public media::IOQObserver {
 public:
  void OnQueueEvent() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (passed_) return;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    passed_ = true;
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
  bool passed_ = false;
};

// A talk that opens takes only its own packets from the backlog; a packet of
// another talker that the server sends while the talk takes them is held
// until the hand-over is done and then joins the talk, as any later packet
// of the server does: it neither waits in the backlog nor names its talker
// (which would make the shell listen anew and stop the talk just opened).
TEST_F(IncomingTest, AnotherTalkersPacketWhileTheTalkOpensJoinsIt) {
  media_test::RecordingShellHooks hooks;
  endpoint_->AddMediaServer(kServer);
  constexpr uint32_t kOther = 0x0A0B0C0D;
  Deliver(kOther, 32, 0);  // an earlier talk's packet, not this one's
  Deliver(4711, 31, 0);    // this talk's first packet
  ASSERT_EQ(hooks.Talkers().size(), 2u);
  ASSERT_EQ(endpoint_->BacklogSize(), 2u);

  auto t = Make();
  FirstPushGate gate;
  t->Queue()->Subscribe(&gate);
  std::thread opener([&] { ASSERT_EQ(t->Open(), 0); });
  gate.WaitEntered();  // the opener is inside the backlog's hand-over

  std::atomic<bool> delivered{false};
  std::atomic<pid_t> receiver_tid{0};
  std::thread receiver([&] {
    receiver_tid.store(media_test::ThisThreadId());
    Deliver(kOther, 32, 1);
    delivered.store(true);
  });
  // Either the packet went its way already, or the receive thread waits for
  // the hand-over to end.
  ASSERT_TRUE(Eventually([&] {
    return delivered.load() || (receiver_tid.load() != 0 && media_test::ThreadIsWaiting(receiver_tid.load()));
  }));
  gate.Open();
  opener.join();
  receiver.join();

  EXPECT_EQ(hooks.Talkers().size(), 2u) << "the other talker was named anew";
  EXPECT_EQ(endpoint_->BacklogSize(), 1u) << "only the earlier talk's packet stays behind";
  EXPECT_EQ(t->Queue()->Received(), 2u) << "the talk's own packet and the other talker's";
  t->Queue()->Unsubscribe(&gate);
  t.reset();
  endpoint_->RemoveMediaServer(kServer);
}

// A talk's wait counts from its first packet, not from its listen's open: a
// talk whose first packet waited in the backlog before the listen opened is
// stale once the bound has passed since that packet. Dropped, it keeps
// recording its own packets but no longer takes the server's other talkers,
// who are named as any talker no talk takes.
TEST_F(IncomingTest, AWaitCountsFromTheFirstPacketAndADroppedTalkLetsOthersThrough) {
  media_test::FakeMediaClock clock;
  media_test::RecordingShellHooks hooks;
  endpoint_->AddMediaServer(kServer);
  Deliver(4711, 31, 0);
  constexpr int64_t kBeforeOpen = 2500;  // the backlog keeps it that long
  clock.AdvanceMs(kBeforeOpen);
  auto t = Make();
  ASSERT_EQ(t->Open(), 0);
  ASSERT_EQ(t->Queue()->Received(), 1u);
  // The talk goes on (it does not fall silent), slowly enough that it never
  // has enough to play.
  int64_t since_first = kBeforeOpen;
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    clock.AdvanceMs(2000);
    since_first += 2000;
    Deliver(4711, 31, seq);
  }
  clock.AdvanceMs(media::kIncomingStaleWaitMs - since_first);
  t->Poll();
  EXPECT_EQ(t->GetState(), media::kIncomingOpened) << "up to the bound it waits";
  clock.AdvanceMs(1);
  t->Poll();
  EXPECT_EQ(t->GetState(), media::kIncomingClosed) << "past the bound since its first packet";

  const size_t reports = hooks.Talkers().size();
  Deliver(0x0A0B0C0D, 32, 0);
  EXPECT_EQ(hooks.Talkers().size(), reports + 1) << "the next talker is named";
  EXPECT_EQ(endpoint_->BacklogSize(), 1u);
  Deliver(4711, 31, 4);
  EXPECT_EQ(t->Queue()->Received(), 5u) << "its own talk is still recorded";
  t.reset();
  endpoint_->RemoveMediaServer(kServer);
}

TEST_F(IncomingTest, RecordsOnlyWithADirectoryAndACalledParty) {
  const fs::path base = fs::temp_directory_path() / ("incoming-rec-" + std::to_string(::getpid()));
  fs::create_directories(base);
  // A directory of exactly n characters below base.
  auto dir_of = [&](size_t n) {
    std::string d = base.string() + "/";
    d += std::string(n - d.size(), 'd');
    fs::create_directories(d);
    return d;
  };
  struct Case {
    const char* name;
    std::string dir;
    std::string called;
    bool records;
  };
  const std::vector<Case> cases = {
      {"no directory", "", "900", false},
      {"no called party", dir_of(60), "", false},
      {"199 characters", dir_of(199), "900", true},
      {"200 characters is refused, not cut", dir_of(200), "900", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto t = Make(std::wstring(c.dir.begin(), c.dir.end()), c.called);
      ASSERT_EQ(t->Open(), 0);
      for (uint16_t s = 0; s < 3; ++s) ASSERT_EQ(t->Queue()->Push(Voice(s)), 0);
      EXPECT_EQ(t->RecordingPath().empty(), !c.records);
    }
    const bool has_dir = !c.dir.empty();
    media::RecordWriter::Instance().Stop();  // writes the entries still queued
    EXPECT_EQ(has_dir && fs::exists(c.dir + "/4711.sil"), c.records);
    EXPECT_EQ(has_dir && fs::exists(c.dir + "/json.json"), c.records);
    if (c.records) {
      // Three packets of one 40-byte frame-list payload: what the filter
      // wrote is a SILK file with the recording's records.
      EXPECT_GT(fs::file_size(c.dir + "/4711.sil"), 7u);
      std::ifstream index(c.dir + "/json.json");
      std::string text((std::istreambuf_iterator<char>(index)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("\"filename\" : \"4711\""), std::string::npos) << text;
      EXPECT_NE(text.find("\"uin\" : 31"), std::string::npos) << text;
    }
  }
  fs::remove_all(base);
}

}  // namespace
