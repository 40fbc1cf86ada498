// The engine's plain interface and its sessions, on the real scheduler, the
// real endpoint pool (loopback UDP) and the null sound device: the registry's
// rules, the listen functions, and the life of transactions against their
// session (removed before deletion, none left by a refusal, stopped before
// the session's endpoint goes).
#include "media/media_engine.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "media/transport/endpointpool.h"
#include "media/engine_talk.h"
#include "media/voice/incoming_transaction.h"
#include "media/voice/outgoing_transaction.h"
#include "media/session.h"
#include "media/voice/stream_scheduler.h"
#include "media/voice/stream_sources.h"
#include "media/transport/udpendpoint.h"
#include "platform/audio/backend.h"
#include "platform/audio/paced_backends.h"
#include "platform/sys/wait_clock.h"
#include "tests/media/media_test_util.h"
#include "tests/support/recording_poster.h"
#include "tools/sim/media_server.h"

namespace {

using namespace std::chrono_literals;
using media::Session;
using media_test::Eventually;

// The null sound device, paced by a clock the test moves (the device manager
// keeps its backend for the process).
audio::VirtualPaceClock& SoundClock() {
  static auto* clock = new audio::VirtualPaceClock;
  return *clock;
}
void InstallNullAudio() {
  static audio::NullBackend backend(&SoundClock());
  audio::InstallBackend(&backend);
}

// An IPv4 address as the signalling messages carry it (network order).
uint32_t WireAddress(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The state of the talk the scheduler holds, -1 without one; read under its
// lock, since its worker may end and delete the talk meanwhile.
int HeldTalkState() {
  int state = -1;
  media::StreamScheduler::Instance().WithRecordSource(
      [&state](media::StreamRecordSource* talk) { state = talk != nullptr ? talk->GetState() : -1; });
  return state;
}

// What the RTP header of a datagram a media server received says (the
// server's heartbeats are no RTP and are left out).
struct RtpHead {
  uint32_t ssrc = 0;
  uint16_t sequence = 0;
  bool marker = false;
};
std::vector<RtpHead> RtpHeads(const sim::MediaServer& server) {
  std::vector<RtpHead> heads;
  for (const sim::ReceivedDatagram& d : server.Received()) {
    const std::vector<uint8_t>& b = d.bytes;
    if (b.size() < 12 || (b[0] >> 6) != 2) continue;
    heads.push_back({uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11],
                     static_cast<uint16_t>(b[2] << 8 | b[3]), (b[1] & 0x80) != 0});
  }
  return heads;
}
size_t CountOf(const std::vector<RtpHead>& heads, uint32_t ssrc) {
  return static_cast<size_t>(std::count_if(heads.begin(), heads.end(), [ssrc](const RtpHead& h) {
    return h.ssrc == ssrc;
  }));
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallNullAudio();  // before the engine's first use
    ASSERT_TRUE(server_.Start());
    ASSERT_EQ(media::EngineInit(), 1);
  }
  void TearDown() override {
    media::DestroyAllSessions();
    // Sources left with the scheduler are reaped before the next test.
    EXPECT_TRUE(Eventually([] { return media::StreamScheduler::Instance().IsCurrentPlayFinished(); }));
  }

  // A session on a local media server (by default the fixture's) whose
  // endpoint has a port (the heartbeat's send binds it).
  Session* OpenWithHeartbeat(int key) { return OpenWithHeartbeat(key, server_); }
  Session* OpenWithHeartbeat(int key, sim::MediaServer& server) {
    Session* s = media::OpenSession(key, WireAddress("127.0.0.1"), server.Port(), L"", false);
    EXPECT_EQ(media::StartSessionHeartbeat(s, WireAddress("127.0.0.1"), server.Port(), 55, 20, 10, 0), 0);
    EXPECT_TRUE(Eventually([&] { return s->Endpoint()->BoundPort() != 0 && server.HeartbeatsReceived() > 0; }));
    return s;
  }
  sockaddr_in EndpointAddress(Session* s) { return media_test::Ipv4("127.0.0.1", s->Endpoint()->BoundPort()); }

  // The end of a talk in its control form (marker, no voice type).
  void SendEnd(Session* s, uint32_t ssrc) {
    sim::VoicePacket p;
    p.payload_type = 0;
    p.marker = true;
    p.ssrc = ssrc;
    p.talker_id = 55;
    p.payload.assign(100, 0);
    ASSERT_TRUE(server_.SendVoice(EndpointAddress(s), p));
  }

  media_test::RecordingShellHooks hooks_;
  testing_support::RecordingPoster poster_;
  sim::MediaServer server_;
};

TEST_F(EngineTest, OpenSessionKeepsTheFirstSessionOfAKey) {
  Session* a = media::OpenSession(7, WireAddress("127.0.0.1"), 6000, L"", false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ntohl(a->PeerAddress().sin_addr.s_addr), 0x7F000001u);
  EXPECT_EQ(ntohs(a->PeerAddress().sin_port), 6000);
  EXPECT_EQ(a->FilterKey(), 0);
  Session* again = media::OpenSession(7, WireAddress("10.1.2.3"), 7000, L"/tmp", false);
  EXPECT_EQ(again, a);
  EXPECT_EQ(ntohs(a->PeerAddress().sin_port), 6000);
  EXPECT_EQ(media::FindSession(7), a);
  EXPECT_EQ(media::FindSession(8), nullptr);
  // Asked for filtering, the key becomes the filter key.
  EXPECT_EQ(media::OpenSession(9, WireAddress("127.0.0.1"), 6000, L"", true)->FilterKey(), 9);
  // Text that is no address leaves the peer unset (nothing is sent to it).
  Session* junk = media::OpenSessionByHost(10, "not-an-address", 6000, L"", false);
  EXPECT_EQ(junk->PeerAddress().sin_family, AF_UNSPEC);
}

TEST_F(EngineTest, ConcurrentOpensOfOneKeyMakeOneSession) {
  std::vector<std::thread> threads;
  std::vector<Session*> got(8, nullptr);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = media::OpenSession(3, WireAddress("127.0.0.1"), 6000, L"", false); });
  }
  for (auto& t : threads) t.join();
  for (Session* s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(media::SessionRegistry().size(), 1u);
  EXPECT_EQ(media::EndPointPool::Instance().References(got[0]->Endpoint()), 1);
}

TEST_F(EngineTest, CloseSessionGivesTheEndpointBack) {
  EXPECT_EQ(media::CloseSession(99), 0);
  Session* s = media::OpenSession(1, WireAddress("127.0.0.1"), 6000, L"", false);
  media::UdpEndPoint* endpoint = s->Endpoint();
  media::OpenSession(2, WireAddress("127.0.0.1"), 6001, L"", false);
  EXPECT_EQ(media::EndPointPool::Instance().References(endpoint), 2);
  EXPECT_EQ(media::CloseSession(1), 0);
  EXPECT_EQ(media::EndPointPool::Instance().References(endpoint), 1);
  EXPECT_EQ(media::FindSession(1), nullptr);
  EXPECT_NE(media::OpenSession(1, WireAddress("127.0.0.1"), 6000, L"", false), nullptr);
  EXPECT_EQ(media::EndPointPool::Instance().References(endpoint), 2);
}

std::atomic<int> g_videos_deleted{0};
void CountVideoDelete(media::VideoStreamHelper*) { g_videos_deleted.fetch_add(1); }

TEST_F(EngineTest, DestroyAllSessionsEmptiesBothRegistries) {
  // Counted from this run on: a repeated run finds the last run's count.
  g_videos_deleted.store(0);
  media::SetVideoStreamDeleter(&CountVideoDelete);
  int tokens[2];
  {
    std::lock_guard<std::mutex> hold(media::MediaRegistryLock());
    media::VideoStreamRegistry()[1] = reinterpret_cast<media::VideoStreamHelper*>(&tokens[0]);
    media::VideoStreamRegistry()[2] = reinterpret_cast<media::VideoStreamHelper*>(&tokens[1]);
  }
  for (int key : {4, 5, 6}) media::OpenSession(key, WireAddress("127.0.0.1"), 6000 + key, L"", false);
  EXPECT_EQ(media::EndPointPool::Instance().Size(), 1u);
  media::DestroyAllSessions();
  EXPECT_TRUE(media::SessionRegistry().empty());
  EXPECT_TRUE(media::VideoStreamRegistry().empty());
  EXPECT_EQ(g_videos_deleted.load(), 2);
  EXPECT_EQ(media::EndPointPool::Instance().Size(), 0u);
  media::SetVideoStreamDeleter(nullptr);
}

TEST_F(EngineTest, NullHandlesAndUnknownTalkers) {
  EXPECT_EQ(media::StartListen(nullptr, 1, ""), 0u);
  EXPECT_EQ(media::StopListen(nullptr, 1), -1);
  EXPECT_EQ(media::ConfirmListen(nullptr, 1), -1);
  EXPECT_EQ(media::WaitListen(nullptr, 1, 10), -1);
  EXPECT_EQ(media::GetSessionFlag(nullptr), 0);
  EXPECT_EQ(media::SetSessionFlag(nullptr, 1), -1);
  EXPECT_EQ(media::StartSessionHeartbeat(nullptr, WireAddress("127.0.0.1"), server_.Port(), 1, 20, 10, 0), -1);
  Session* s = media::OpenSession(1, WireAddress("127.0.0.1"), 6000, L"", false);
  EXPECT_EQ(media::StopListen(s, 12345), media::kSessionNotFound);
  EXPECT_EQ(media::StopListenAndWait(s, 12345), media::kSessionDone);
  EXPECT_EQ(media::SetSessionFlag(s, 3), 0);
  EXPECT_EQ(media::GetSessionFlag(s), 3);
}

TEST_F(EngineTest, ASecondEngineInitStartsNoSecondScheduler) {
  const size_t threads = ThreadCount();
  EXPECT_EQ(media::EngineInit(), 1);
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_TRUE(media::StreamScheduler::Instance().IsRunning());
  EXPECT_EQ(&media::MediaRegistryLock(), &media::MediaRegistryLock());
}

TEST_F(EngineTest, AFinishedTalkLeavesTheMapBeforeItIsDeleted) {
  Session* s = OpenWithHeartbeat(1);
  ASSERT_EQ(media::StartListen(s, 777, "900"), 777u);
  EXPECT_NE(s->FindIncoming(777), nullptr);
  SendEnd(s, 777);
  // The scheduler reaps and deletes it on its own thread; its map entry
  // goes with it, so a later StopListen finds nothing instead of freed memory.
  // The finish is reported before the pass buries the talk, so the entry is
  // waited for, not read at once.
  EXPECT_TRUE(Eventually([] { return media::StreamPlayCallback::LastFinishedKey() == 777; }));
  EXPECT_TRUE(Eventually([&] { return s->FindIncoming(777) == nullptr; }));
  EXPECT_EQ(media::StopListen(s, 777), media::kSessionNotFound);
}

TEST_F(EngineTest, StopListenStopsAndForgetsTheTalk) {
  Session* s = OpenWithHeartbeat(1);
  ASSERT_EQ(media::StartListen(s, 778, ""), 778u);
  EXPECT_EQ(media::StopListen(s, 778), media::kSessionDone);
  EXPECT_EQ(s->FindIncoming(778), nullptr);
  EXPECT_EQ(media::StopListen(s, 778), media::kSessionNotFound);
  SendEnd(s, 778);  // the transaction itself still finishes with its talk
  EXPECT_TRUE(Eventually([] { return media::StreamPlayCallback::LastFinishedKey() == 778; }));
}

TEST_F(EngineTest, ARefusedListenLeavesNoMapEntry) {
  Session* s = media::OpenSession(1, WireAddress("127.0.0.1"), 6000, L"", false);
  media::StreamScheduler::Instance().Stop();
  EXPECT_EQ(media::StartListen(s, 779, ""), 0u);
  EXPECT_EQ(s->FindIncoming(779), nullptr);
  EXPECT_EQ(s->IncomingCount(), 0u);
  media::EngineInit();
  EXPECT_EQ(media::StartListen(s, 779, ""), 779u);
  EXPECT_NE(s->FindIncoming(779), nullptr);
}

TEST_F(EngineTest, ClosingASessionStopsItsTransactionsBeforeTheEndpointGoes) {
  // Engine time stands still: the talk does not end by its drain limit.
  media_test::FakeMediaClock clock;
  Session* s = OpenWithHeartbeat(1);
  ASSERT_EQ(media::StartListen(s, 780, ""), 780u);
  // A repeated listen to the same SSRC makes no second transaction.
  ASSERT_EQ(s->CreateIncoming(780, 0, 55, ""), 780u);
  ASSERT_NE(media::StartTalk(s, 781, 55, 900, 1, 3, 10, ""), 0u);
  EXPECT_EQ(media::CloseSession(1), 0);
  // The last session is gone, and its endpoint with it; the scheduler still
  // holds the transactions, detached, and finishes them.
  EXPECT_EQ(media::EndPointPool::Instance().Size(), 0u);
  EXPECT_TRUE(Eventually([] { return media::StreamPlayCallback::LastFinishedKey() == 780; }));
  // The talk, cut by the close (no endpoint sends its queue any more), is
  // done at once and reaped by the worker's next pass.
  EXPECT_TRUE(Eventually([] { return HeldTalkState() == -1; }));
  EXPECT_TRUE(Eventually([] { return media::StreamScheduler::Instance().IsCurrentPlayFinished(); }));
}

// A call that ends while the dispatcher still talks in it, or has only just
// released the key, cuts that talk: its session is gone, so nothing more of
// it can be sent, and its tail must not hold back the talk pressed at once in
// the next call. Sound and engine time stand still from the end of the call
// to the press (well within 100 ms); the new talk starts, and every packet it
// builds reaches the next call's media server, numbered from 0, the two end
// packets last.
TEST_F(EngineTest, APressRightAfterACallEndedTalksInTheNextCall) {
  media_test::FakeMediaClock clock;
  // One capture block of sound, and engine time with it.
  auto elapse = [&clock] {
    SoundClock().Advance(200ms);
    clock.AdvanceMs(200);
  };
  struct Case {
    const char* name;
    bool released;  // the key was let go just before the call ended
  };
  const Case cases[] = {{"ended while talking", false}, {"ended just after the release", true}};
  uint32_t ssrc = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::MediaServer next_server;
    ASSERT_TRUE(next_server.Start());

    Session* ended = OpenWithHeartbeat(1);
    const uint32_t cut_ssrc = ++ssrc;
    ASSERT_EQ(media::StartTalk(ended, cut_ssrc, 55, 2002, 0, 3, 10, ""), cut_ssrc);
    ASSERT_TRUE(Eventually([] { return HeldTalkState() == media::kTalkRecording; }));
    elapse();
    elapse();
    ASSERT_TRUE(Eventually([&] { return CountOf(RtpHeads(server_), cut_ssrc) > 0; }));  // being sent
    if (c.released) {
      EXPECT_EQ(media::StopTalk(ended, cut_ssrc), 0);
    }
    EXPECT_EQ(media::CloseSession(1), 0);

    // The press, as the console makes it: wait for the talk before, then talk.
    Session* next = OpenWithHeartbeat(2, next_server);
    EXPECT_TRUE(media::WaitTalkSent(media_test::kFaultTimeout));
    const uint32_t new_ssrc = ++ssrc;
    ASSERT_EQ(media::StartTalk(next, new_ssrc, 55, 3001, 1, 3, 10, ""), new_ssrc);
    ASSERT_TRUE(Eventually([] { return HeldTalkState() == media::kTalkRecording; }));
    for (int block = 0; block < 5; ++block) elapse();
    EXPECT_EQ(media::StopTalk(next, new_ssrc), 0);
    ASSERT_TRUE(Eventually([&] {
      elapse();
      media::StreamScheduler::Instance().Wake();
      return media::StreamScheduler::Instance().IsRecordSourceDone();
    }));

    ASSERT_TRUE(Eventually([&] {
      const std::vector<RtpHead> heads = RtpHeads(next_server);
      return heads.size() >= 2 && heads.back().marker && heads[heads.size() - 2].marker;
    }));
    const std::vector<RtpHead> heads = RtpHeads(next_server);
    EXPECT_GE(heads.size(), 5u + 2u);  // a second held: five blocks, and the end
    for (size_t i = 0; i < heads.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(heads[i].ssrc, new_ssrc);
      EXPECT_EQ(heads[i].sequence, i);
      EXPECT_EQ(heads[i].marker, i + 2 >= heads.size());
    }
    EXPECT_EQ(media::CloseSession(2), 0);
  }
}

TEST_F(EngineTest, CleanupJoinsTheSchedulerThenDestroysTheSessions) {
  Session* s = OpenWithHeartbeat(1);
  ASSERT_EQ(media::StartListen(s, 782, ""), 782u);
  media::EngineCleanup();
  EXPECT_FALSE(media::StreamScheduler::Instance().IsRunning());
  EXPECT_TRUE(media::SessionRegistry().empty());
  EXPECT_EQ(media::EndPointPool::Instance().Size(), 0u);
  // A new connect starts the engine again; the detached transaction is reaped.
  EXPECT_EQ(media::EngineInit(), 1);
  EXPECT_TRUE(Eventually([] { return media::StreamPlayCallback::LastFinishedKey() == 782; }));
}

// The scheduler's thread and the capture device's thread are process-wide
// and may still run while exit() destroys the statics: a pass that retires a
// talk calls the engine's observer, waits use the steady clock, the device
// is the backend's. Each is used here from an exit handler registered before
// it was made, so the handler runs after any destructor it could have.
TEST(ProcessWideObjects, OutliveTheProcessStatics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("PELMORA_AUDIO", "null", 1);
        std::atexit([] {
          media::StreamPlayObserver& observer = media::StreamPlayCallback::Instance();
          observer.OnPlayFinished(7, nullptr);
          sys::WaitClock& clock = sys::SteadyWaitClock();
          clock.Now();
          const audio::AudioBackend& backend = audio::CurrentBackend();
          std::fprintf(stderr, "used after the statics: %d %s\n", media::StreamPlayCallback::LastFinishedKey(),
                       backend.Name());
        });
        media::StreamPlayCallback::Instance();
        sys::SteadyWaitClock();
        audio::CurrentBackend();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "used after the statics: 7 ");
}

}  // namespace
