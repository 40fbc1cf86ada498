#include "media/transport/udpendpoint.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "media/transport/datagram_io.h"
#include "media/transport/peer_address.h"
#include "media/transport/rtpprotocol.h"
#include "platform/post/window_messages.h"
#include "tests/media/media_test_util.h"
#include "tests/support/recording_poster.h"
#include "tools/sim/media_server.h"

namespace {

using media::IOQueue;
using media::BuiltRtpObject;
using media::RTPObject;
using media::Transmittable;
using media::UdpEndPoint;
using media_test::CountingPool;
using media_test::CountingRtpProtocol;
using media_test::Eventually;
using media_test::FixedMatcher;
using media_test::Ipv4;
using media_test::RecordingShellHooks;
using media_test::RtpDatagram;
using media_test::RtpSpec;
using media_test::TalkExtension;
using testing_support::PostedMessage;
using testing_support::RecordingPoster;

constexpr uint32_t kTalk = post::WM_TALK_STATUS;
constexpr post::WindowId kMain = RecordingPoster::kMainWindow;

uint16_t SeqOf(Transmittable* item) { return dynamic_cast<RTPObject*>(item->Packet())->SequenceNumber(); }

// The receive dispatch, driven straight from the test thread.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media::CurrentTalkerId.store(0);
    media::SuppressTalkerReports.store(false);
    endpoint_.SetProtocol(&media::GlobalRtpProtocol);
    endpoint_.AddMediaServer(server_);
  }
  void TearDown() override {
    media::CurrentTalkerId.store(0);
    media::SuppressTalkerReports.store(false);
  }

  void Deliver(const std::vector<uint8_t>& d, const sockaddr_in& from) {
    endpoint_.Dispatch(media_test::HeapCopy(d), static_cast<uint32_t>(d.size()), from);
  }
  void Deliver(const RtpSpec& s) { Deliver(RtpDatagram(s), server_); }
  static RtpSpec Voice(uint32_t talker, uint16_t seq = 0) {
    RtpSpec s;
    s.sequence = seq;
    s.ssrc = 0x55;
    s.extension = TalkExtension(talker, 0x11223344, 1);
    return s;
  }

  RecordingPoster poster_;
  RecordingShellHooks hooks_;
  const sockaddr_in server_ = Ipv4("10.0.0.9", 6000);
  UdpEndPoint endpoint_{0, &media::SessionPacketPool, media::kDefaultBacklogCapacity};
};

TEST_F(DispatchTest, UnclaimedTalkReachesTheShellAndWaitsForItsQueue) {
  Deliver(Voice(1000));
  EXPECT_EQ(media::CurrentTalkerId.load(), 1000u);
  EXPECT_EQ(hooks_.Talkers(), (std::vector<RecordingShellHooks::TalkerCall>{{1, 1000, 0x11223344, 0x55}}));
  EXPECT_TRUE(poster_.Messages().empty());
  EXPECT_EQ(endpoint_.BacklogSize(), 1u);

  IOQueue queue(1, server_);
  queue.Enable();
  EXPECT_EQ(endpoint_.AddRecvQueue(&queue), 0);
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_EQ(endpoint_.BacklogSize(), 0u);
  endpoint_.RemoveRecvQueue(&queue);
}

// The socket listens on every address, but only the media server (address
// and port) names talkers: a packet no queue takes from anyone else is
// dropped and counted, whatever its talk extension says, and waits for no
// listen. A server the last of its sessions removed names nobody either.
TEST_F(DispatchTest, OnlyTheMediaServerNamesATalker) {
  struct Case {
    const char* name;
    sockaddr_in from;
    bool named;
  };
  const Case cases[] = {
      {"the media server", server_, true},
      {"another host on the server's port", Ipv4("127.0.0.2", 6000), false},
      {"the server's host on another port", Ipv4("10.0.0.9", 6001), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::CurrentTalkerId.store(0);
    const size_t reports = hooks_.Talkers().size();
    const size_t backlog = endpoint_.BacklogSize();
    const uint64_t dropped = endpoint_.ForeignDropped();
    Deliver(RtpDatagram(Voice(2200)), c.from);
    EXPECT_EQ(hooks_.Talkers().size(), reports + (c.named ? 1 : 0));
    EXPECT_EQ(media::CurrentTalkerId.load(), c.named ? 2200u : 0u);
    EXPECT_EQ(endpoint_.BacklogSize(), backlog + (c.named ? 1 : 0));
    EXPECT_EQ(endpoint_.ForeignDropped(), dropped + (c.named ? 0 : 1));
  }
  // Two holders of the server: it names talkers until both have gone.
  endpoint_.AddMediaServer(server_);
  endpoint_.RemoveMediaServer(server_);
  Deliver(Voice(2300));
  EXPECT_EQ(media::CurrentTalkerId.load(), 2300u);
  endpoint_.RemoveMediaServer(server_);
  media::CurrentTalkerId.store(0);
  Deliver(Voice(2400));
  EXPECT_EQ(media::CurrentTalkerId.load(), 0u);
  EXPECT_EQ(hooks_.Talkers().size(), 2u);
}

TEST_F(DispatchTest, AcceptedPacketsPostOnlyTalkerChanges) {
  IOQueue queue(1, server_);
  queue.Enable();
  endpoint_.AddRecvQueue(&queue);
  Deliver(Voice(1000, 1));
  Deliver(Voice(1000, 2));
  Deliver(Voice(2000, 3));
  EXPECT_EQ(poster_.Messages(), (std::vector<PostedMessage>{{kMain, kTalk, 0, 0},
                                                            {kMain, kTalk, 1000, -1},
                                                            {kMain, kTalk, 1000, 0},
                                                            {kMain, kTalk, 2000, -1}}));
  EXPECT_EQ(media::CurrentTalkerId.load(), 2000u);
  EXPECT_TRUE(hooks_.Talkers().empty());
  EXPECT_EQ(queue.Size(), 3u);
  endpoint_.RemoveRecvQueue(&queue);
}

// A queue whose talk reports its own talkers (a TalkerListener) is told the
// talker of every packet it takes, and the endpoint posts nothing itself;
// while reports are suppressed it is told nothing.
TEST_F(DispatchTest, AQueuesTalkerListenerHearsEveryTalkerItTakes) {
  struct Listener : media::TalkerListener {
    void Heard(uint32_t talker) override { heard.push_back(talker); }
    std::vector<uint32_t> heard;
  };
  for (bool suppressed : {false, true}) {
    SCOPED_TRACE(suppressed);
    Listener listener;
    IOQueue queue(1, server_);
    queue.SetTalkerListener(&listener);
    queue.Enable();
    endpoint_.AddRecvQueue(&queue);
    media::SuppressTalkerReports.store(suppressed);
    Deliver(Voice(1000, 1));
    Deliver(Voice(1000, 2));
    Deliver(Voice(2000, 3));
    EXPECT_EQ(listener.heard, suppressed ? std::vector<uint32_t>{} : (std::vector<uint32_t>{1000, 1000, 2000}));
    EXPECT_TRUE(poster_.Messages().empty());
    EXPECT_EQ(queue.Size(), 3u);
    endpoint_.RemoveRecvQueue(&queue);
  }
}

// Holds the receive dispatch inside a queue's push until the test opens it.
class PushGate : public media::IOQObserver {
 public:
  void OnQueueEvent() override {
    tid_.store(media_test::ThisThreadId());
    entered_.store(true);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    if (then_) then_();
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Entered() const { return entered_.load(); }
  // What the observer does once opened, on the pushing thread.
  void Then(std::function<void()> then) { then_ = std::move(then); }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> entered_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::function<void()> then_;
};

// A queue's observers run with no lock of the endpoint held: while one is
// still running on the receive thread, other queues attach and detach, and
// the observer may detach its own queue.
TEST_F(DispatchTest, ObserversRunWithoutTheEndpointsLock) {
  IOQueue queue(1, server_);
  queue.Enable();
  PushGate gate;
  gate.Then([&] { endpoint_.RemoveRecvQueue(&queue); });
  queue.Subscribe(&gate);
  endpoint_.AddRecvQueue(&queue);
  std::thread receive([&] { Deliver(Voice(1000)); });
  ASSERT_TRUE(Eventually([&] { return gate.Entered(); }));

  std::atomic<bool> attached_and_detached{false};
  std::thread owner([&] {
    IOQueue other(1, Ipv4("10.0.0.10", 6000));
    other.Enable();
    endpoint_.AddRecvQueue(&other);
    endpoint_.RemoveRecvQueue(&other);
    attached_and_detached.store(true);
  });
  EXPECT_TRUE(Eventually([&] { return attached_and_detached.load(); }));
  gate.Open();
  receive.join();
  owner.join();
  EXPECT_EQ(queue.Size(), 1u);
  // Detached by its own observer: the next packet waits in the backlog.
  Deliver(Voice(1000, 1));
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_EQ(endpoint_.BacklogSize(), 1u);
  queue.Unsubscribe(&gate);
}

// Once RemoveRecvQueue returns the endpoint no longer touches the queue: a
// push in progress on the receive thread, and the talker report to the
// queue's talk that follows it, are over, so the owner may delete the queue.
TEST_F(DispatchTest, RemovingAQueueWaitsForThePushInProgress) {
  struct Listener : media::TalkerListener {
    void Heard(uint32_t) override { heard.store(true); }
    std::atomic<bool> heard{false};
  };
  Listener listener;
  auto queue = std::make_unique<IOQueue>(1, server_);
  queue->SetTalkerListener(&listener);
  queue->Enable();
  PushGate gate;
  queue->Subscribe(&gate);
  endpoint_.AddRecvQueue(queue.get());
  std::thread receive([&] { Deliver(Voice(1000)); });
  ASSERT_TRUE(Eventually([&] { return gate.Entered(); }));

  std::atomic<pid_t> owner_tid{0};
  std::atomic<bool> removed{false};
  bool heard_when_removed = false;
  std::thread owner([&] {
    owner_tid.store(media_test::ThisThreadId());
    endpoint_.RemoveRecvQueue(queue.get());
    heard_when_removed = listener.heard.load();
    removed.store(true);
    queue.reset();
  });
  // The owner either returned at once (a fault) or waits for the push.
  ASSERT_TRUE(Eventually([&] {
    return removed.load() || (owner_tid.load() != 0 && media_test::ThreadIsWaiting(owner_tid.load()));
  }));
  gate.Open();
  receive.join();
  owner.join();
  EXPECT_TRUE(heard_when_removed);
  EXPECT_EQ(endpoint_.BacklogSize(), 0u);
}

TEST_F(DispatchTest, SuppressedReportsPostNothingAndKeepTheTalker) {
  IOQueue queue(1, server_);
  queue.Enable();
  endpoint_.AddRecvQueue(&queue);
  media::SuppressTalkerReports.store(true);
  Deliver(Voice(1000));
  EXPECT_TRUE(poster_.Messages().empty());
  EXPECT_EQ(media::CurrentTalkerId.load(), 0u);
  EXPECT_EQ(queue.Size(), 1u);
  endpoint_.RemoveRecvQueue(&queue);
}

// An extension shorter than the three words of the talk extension is not read
// past its end: the packet simply names no talker.
TEST_F(DispatchTest, ShortTalkExtensionNamesNoTalker) {
  IOQueue queue(1, server_);
  queue.Enable();
  for (size_t words : {1u, 2u}) {
    RtpSpec s = Voice(1000);
    s.extension.resize(words);
    Deliver(s);  // unclaimed
    EXPECT_TRUE(hooks_.Talkers().empty()) << words;
    EXPECT_EQ(media::CurrentTalkerId.load(), 0u) << words;
  }
  EXPECT_EQ(endpoint_.BacklogSize(), 2u);
  endpoint_.AddRecvQueue(&queue);
  RtpSpec s = Voice(1000);
  s.extension.resize(2);
  Deliver(s);  // accepted
  EXPECT_TRUE(poster_.Messages().empty());
  EXPECT_EQ(queue.Size(), 3u);
  endpoint_.RemoveRecvQueue(&queue);
}

// Only voice names a talker: an end packet (marker) or another payload type
// is kept for a queue but reported to nobody.
TEST_F(DispatchTest, OnlyVoiceNamesATalker) {
  struct Case {
    const char* name;
    uint8_t payload_type;
    bool marker;
    bool reported;
  };
  const Case cases[] = {
      {"voice", 96, false, true},
      {"an end packet as the engine sends it", 96, true, false},
      {"an end packet in its control form", 0, true, false},
      {"another payload type", 13, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::CurrentTalkerId.store(0);
    const size_t reports = hooks_.Talkers().size();
    const size_t backlog = endpoint_.BacklogSize();
    RtpSpec s = Voice(1000);
    s.payload_type = c.payload_type;
    s.marker = c.marker;
    s.payload_length = c.marker ? 100 : 4;
    Deliver(s);
    EXPECT_EQ(hooks_.Talkers().size(), reports + (c.reported ? 1 : 0));
    EXPECT_EQ(media::CurrentTalkerId.load(), c.reported ? 1000u : 0u);
    EXPECT_EQ(endpoint_.BacklogSize(), backlog + 1);
  }
}

// Backlog items older than the backlog keeps are released, not delivered.
TEST_F(DispatchTest, BacklogItemsAgeOut) {
  media_test::FakeMediaClock clock;
  RtpSpec s;
  s.sequence = 1;
  Deliver(s);
  clock.AdvanceMs(media::kBacklogMaxAgeMs);
  s.sequence = 2;
  Deliver(s);
  clock.AdvanceMs(1);
  IOQueue queue(1, server_);
  queue.Enable();
  endpoint_.AddRecvQueue(&queue);
  ASSERT_EQ(queue.Size(), 1u);
  Transmittable* item = queue.Pop();
  EXPECT_EQ(SeqOf(item), 2);
  media::ReleaseItem(item);
  endpoint_.RemoveRecvQueue(&queue);
}

TEST_F(DispatchTest, HeartbeatReplyNeedsACounterAndTheExactShape) {
  std::vector<uint8_t> reply(20, 0);
  reply[0] = 0x1F;
  Deliver(reply, server_);  // no counter: not a reply, and not RTP either
  EXPECT_EQ(endpoint_.BacklogSize(), 0u);

  const uint16_t port = media_test::FreeUdpPort();
  media::SessionHeartbeat hb(0x7F000001, port, 1000, 20, 10, 0);
  endpoint_.SendHeartbeat(hb);
  const sockaddr_in heartbeat_server = Ipv4("127.0.0.1", port);
  std::vector<uint8_t> longer(21, 0);
  longer[0] = 0x1F;
  Deliver(longer, heartbeat_server);
  EXPECT_EQ(endpoint_.HeartbeatCounters().at(0).reply_count, 0);
  // Only the server the heartbeat went to answers for it.
  Deliver(reply, Ipv4("192.0.2.1", port));
  Deliver(reply, Ipv4("127.0.0.1", static_cast<uint16_t>(port + 1)));
  EXPECT_EQ(endpoint_.HeartbeatCounters().at(0).reply_count, 0);
  Deliver(reply, heartbeat_server);
  EXPECT_EQ(endpoint_.HeartbeatCounters().at(0).reply_count, 1);
  EXPECT_EQ(endpoint_.BacklogSize(), 0u);
}

TEST_F(DispatchTest, OversizedVoiceIsDroppedVideoIsKept) {
  RtpSpec voice;
  voice.payload_length = 1501 - 12;
  Deliver(voice);
  EXPECT_EQ(endpoint_.BacklogSize(), 0u);
  RtpSpec video = voice;
  video.payload_type = media::kPayloadVideo;
  Deliver(video);
  EXPECT_EQ(endpoint_.BacklogSize(), 1u);
  voice.payload_length = 1500 - 12;
  Deliver(voice);
  EXPECT_EQ(endpoint_.BacklogSize(), 2u);
}

TEST_F(DispatchTest, UnclaimedVideoWithExtensionSetsTheTalkerAndIsReleased) {
  RtpSpec video;
  video.payload_type = media::kPayloadVideoMobile;
  video.extension = {258, 772, 0xFF000000, 0, 0};
  Deliver(video);
  EXPECT_EQ(media::CurrentTalkerId.load(), 258u);
  EXPECT_TRUE(hooks_.Talkers().empty());
  EXPECT_EQ(endpoint_.BacklogSize(), 0u);
}

TEST_F(DispatchTest, BacklogKeepsTheNewest512) {
  for (int seq = 0; seq < 513; ++seq) {
    RtpSpec s;
    s.sequence = static_cast<uint16_t>(seq);
    Deliver(s);
  }
  EXPECT_EQ(endpoint_.BacklogSize(), 512u);
  IOQueue queue(1, server_);
  queue.Enable();
  endpoint_.AddRecvQueue(&queue);
  ASSERT_EQ(queue.Size(), 512u);
  Transmittable* first = queue.Pop();
  EXPECT_EQ(SeqOf(first), 1);  // sequence 0 was pushed out
  media::ReleaseItem(first);
  endpoint_.RemoveRecvQueue(&queue);
}

TEST_F(DispatchTest, BacklogOfCapacityZeroKeepsNothing) {
  UdpEndPoint no_backlog(0, &media::SessionPacketPool, 0);
  no_backlog.SetProtocol(&media::GlobalRtpProtocol);
  const std::vector<uint8_t> d = RtpDatagram(RtpSpec{});
  no_backlog.Dispatch(media_test::HeapCopy(d), static_cast<uint32_t>(d.size()), server_);
  EXPECT_EQ(no_backlog.BacklogSize(), 0u);
}

// Accepts, then refuses the push (as a queue closed in between would).
class AcceptThenRefuse : public IOQueue {
 public:
  using IOQueue::IOQueue;
  int Push(Transmittable*) override { return media::kErrQueueRefused; }
};

TEST_F(DispatchTest, ItemAcceptedButNotPushedIsReleased) {
  CountingPool pool;
  CountingRtpProtocol counting(&pool);
  endpoint_.SetProtocol(&counting);
  Deliver(RtpSpec{});  // into the backlog
  AcceptThenRefuse queue(1, server_);
  queue.Enable();
  endpoint_.AddRecvQueue(&queue);  // backlog delivery: accepted, refused
  EXPECT_EQ(pool.Frees(), 1);
  EXPECT_EQ(endpoint_.BacklogSize(), 0u);
  Deliver(RtpSpec{});  // live dispatch: accepted, refused
  EXPECT_EQ(pool.Frees(), 2);
  EXPECT_EQ(pool.ForeignFrees(), 0);
  endpoint_.RemoveRecvQueue(&queue);
}

// In a steady flow (each packet released before long) received packets with
// their items come back from the pool: no new heap block per datagram, and
// one block (item, packet and datagram together) taken per datagram.
TEST_F(DispatchTest, SteadyReceivingTakesNoNewBlocks) {
  IOQueue queue(1, server_);
  queue.Enable();
  endpoint_.AddRecvQueue(&queue);
  const std::vector<uint8_t> d = RtpDatagram(Voice(1000));
  auto receive_and_release = [&](int n) {
    for (int i = 0; i < n; ++i) {
      endpoint_.DispatchDatagram(d.data(), static_cast<uint32_t>(d.size()), server_);
      media::ReleaseItem(queue.Pop());
    }
  };
  receive_and_release(4);
  const uint64_t heap_takes = media::PacketBlockPool.HeapTakes();
  const uint64_t reuses = media::PacketBlockPool.Reuses();
  receive_and_release(1000);
  EXPECT_EQ(media::PacketBlockPool.HeapTakes(), heap_takes);
  EXPECT_EQ(media::PacketBlockPool.Reuses(), reuses + 1000) << "one block per datagram";
  endpoint_.RemoveRecvQueue(&queue);
}

// A received packet goes to the first queue, in the order they were added,
// that accepts it, whatever their number: the lookup by the sender's address
// keeps the queues' own rules (peer matchers, closed queues, admit-any).
TEST_F(DispatchTest, APacketGoesToTheFirstQueueThatAcceptsIt) {
  enum Kind { kPlain, kRefusingMatcher, kClosed, kAdmitAny, kRemoved };
  struct QueueSpec {
    const char* address;
    uint16_t port;
    Kind kind;
  };
  struct Case {
    const char* name;
    std::vector<QueueSpec> queues;
    std::vector<std::pair<sockaddr_in, int>> deliveries;  // source, queue that takes it (-1: none)
  };
  const sockaddr_in server = Ipv4("10.0.0.9", 6000);
  const sockaddr_in other_port = Ipv4("10.0.0.9", 6001);
  const sockaddr_in stranger = Ipv4("10.0.0.10", 6000);
  const std::vector<Case> cases = {
      {"first of two with the same peer", {{"10.0.0.9", 6000, kPlain}, {"10.0.0.9", 6000, kPlain}}, {{server, 0}}},
      {"a refusing peer matcher passes it on",
       {{"10.0.0.9", 6000, kRefusingMatcher}, {"10.0.0.9", 6000, kPlain}},
       {{server, 1}}},
      {"address and port both count",
       {{"10.0.0.9", 6001, kPlain}, {"10.0.0.9", 6000, kPlain}},
       {{server, 1}, {other_port, 0}, {stranger, -1}}},
      {"a closed queue takes nothing", {{"10.0.0.9", 6000, kClosed}, {"10.0.0.9", 6000, kPlain}}, {{server, 1}}},
      {"an unset peer matches nobody", {{"not an address", 6000, kPlain}}, {{server, -1}}},
      {"a removed queue is passed over",
       {{"10.0.0.9", 6000, kRemoved}, {"10.0.0.9", 6000, kPlain}},
       {{server, 1}}},
      {"admit-any after a peer queue takes the others",
       {{"10.0.0.9", 6000, kPlain}, {"192.0.2.1", 1, kAdmitAny}},
       {{server, 0}, {stranger, 1}}},
      {"admit-any first takes everything",
       {{"192.0.2.1", 1, kAdmitAny}, {"10.0.0.9", 6000, kPlain}},
       {{server, 0}, {stranger, 0}}},
      {"many sessions: each to its own",
       {{"10.0.0.1", 6000, kPlain}, {"10.0.0.2", 6000, kPlain}, {"10.0.0.3", 6000, kPlain}, {"10.0.0.9", 6000, kPlain},
        {"10.0.0.10", 6000, kPlain}},
       {{server, 3}, {stranger, 4}, {other_port, -1}}},
  };
  FixedMatcher refuse(0);
  FixedMatcher admit(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<IOQueue>> queues;
    for (const QueueSpec& q : c.queues) {
      auto queue = std::make_unique<IOQueue>(1, q.address, q.port);
      queue->Enable();
      if (q.kind == kRefusingMatcher) queue->SetPeerMatcher(&refuse);
      if (q.kind == kClosed) queue->Close();
      if (q.kind == kAdmitAny) queue->SetAdmitAnyMatcher(&admit);
      endpoint_.AddRecvQueue(queue.get());
      queues.push_back(std::move(queue));
    }
    for (size_t i = 0; i < queues.size(); ++i) {
      if (c.queues[i].kind == kRemoved) endpoint_.RemoveRecvQueue(queues[i].get());
    }
    for (const auto& [source, taker] : c.deliveries) {
      std::vector<size_t> before;
      for (const auto& q : queues) before.push_back(q->Size());
      const size_t backlog = endpoint_.BacklogSize();
      Deliver(RtpDatagram(RtpSpec{}), source);
      for (size_t i = 0; i < queues.size(); ++i) {
        EXPECT_EQ(queues[i]->Size(), before[i] + (static_cast<int>(i) == taker ? 1 : 0)) << "queue " << i;
      }
      // Only what the media server sent waits for a listen.
      EXPECT_EQ(endpoint_.BacklogSize(), backlog + (taker < 0 && media::SamePeer(source, server_) ? 1 : 0));
    }
    for (const auto& q : queues) endpoint_.RemoveRecvQueue(q.get());
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELMORA_SANITIZED 1
#endif

// A packet that cannot be created leaves its datagram block to the endpoint,
// which frees it. (Under the sanitizers the leak checker sees to this instead.)
TEST_F(DispatchTest, FailedPacketCreationFreesTheDatagram) {
#ifdef PELMORA_SANITIZED
  GTEST_SKIP() << "heap statistics are the sanitizer's here";
#else
  CountingPool pool;
  CountingRtpProtocol failing(&pool, /*fail_create=*/true);
  endpoint_.SetProtocol(&failing);
  RtpSpec s;
  s.payload_length = 1000;
  const std::vector<uint8_t> d = RtpDatagram(s);
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 2000; ++i) Deliver(d, server_);
  const size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 200 * 1024) << "about 2 MB of datagrams leaked";
#endif
}

// ---- Real sockets on loopback, with the endpoint's own threads ----

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media::CurrentTalkerId.store(0);
    ASSERT_TRUE(server_.Start());
    endpoint_ = MakeEndpoint<UdpEndPoint>();
  }
  // An endpoint on a port the system picks, bound before its threads start.
  template <typename T>
  std::unique_ptr<T> MakeEndpoint() {
    auto e = std::make_unique<T>(0, &media::SessionPacketPool, media::kDefaultBacklogCapacity);
    port_ = media_test::BindAnyPort(e->SocketHandle());
    EXPECT_NE(port_, 0);
    e->SetProtocol(&media::GlobalRtpProtocol);
    return e;
  }
  void Start() { ASSERT_EQ(endpoint_->Start(), 0); }
  void TearDown() override {
    endpoint_.reset();
    media::CurrentTalkerId.store(0);
  }
  sockaddr_in ServerAddress() const { return Ipv4("127.0.0.1", server_.Port()); }
  sockaddr_in EndpointAddress() const { return Ipv4("127.0.0.1", port_); }
  static sim::VoicePacket Voice(uint16_t seq, size_t payload = 40) {
    sim::VoicePacket v;
    v.sequence = seq;
    v.ssrc = 0x55;
    v.talker_id = 1000;
    v.peer_id = 77;
    v.payload.assign(payload, 0x11);
    return v;
  }

  sim::MediaServer server_;
  uint16_t port_ = 0;
  std::unique_ptr<UdpEndPoint> endpoint_;
};

TEST_F(LoopbackTest, ServerVoiceReachesTheReceiveQueue) {
  Start();
  IOQueue queue(1, ServerAddress());
  queue.Enable();
  endpoint_->AddRecvQueue(&queue);
  for (uint16_t seq = 0; seq < 3; ++seq) ASSERT_TRUE(server_.SendVoice(EndpointAddress(), Voice(seq)));
  ASSERT_TRUE(Eventually([&] { return queue.Size() == 3; }));
  for (uint16_t seq = 0; seq < 3; ++seq) {
    Transmittable* item = queue.Pop();
    auto* rtp = dynamic_cast<RTPObject*>(item->Packet());
    EXPECT_EQ(rtp->SequenceNumber(), seq);
    EXPECT_EQ(rtp->Ssrc(), 0x55u);
    EXPECT_EQ(rtp->PayloadLength(), 40u);
    media::ReleaseItem(item);
  }
  EXPECT_EQ(endpoint_->BytesReceived(), 3u * (28 + 40));
  endpoint_->RemoveRecvQueue(&queue);
}

// What another program on the machine sends from an ordinary socket, here
// from 127.0.0.2, names no talker; the server's packet behind it does.
TEST_F(LoopbackTest, AnotherHostsVoiceNamesNoTalker) {
  RecordingShellHooks hooks;
  endpoint_->AddMediaServer(ServerAddress());
  Start();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in other = Ipv4("127.0.0.2", 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&other), sizeof(other)), 0);
  RtpSpec forged;
  forged.ssrc = 0x66;
  forged.extension = TalkExtension(2200, 0, 1);
  const std::vector<uint8_t> d = RtpDatagram(forged);
  const sockaddr_in to = EndpointAddress();
  ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(d.size()));
  close(fd);
  ASSERT_TRUE(server_.SendVoice(EndpointAddress(), Voice(0)));
  ASSERT_TRUE(hooks.WaitForTalkers(1, std::chrono::seconds(10)));
  const auto talkers = hooks.Talkers();
  ASSERT_EQ(talkers.size(), 1u);
  EXPECT_EQ(talkers[0].talker_id, 1000u);
  EXPECT_EQ(endpoint_->ForeignDropped(), 1u);
  endpoint_->RemoveMediaServer(ServerAddress());
}

TEST_F(LoopbackTest, SentPacketCarriesTheTimeOfSending) {
  media_test::FakeMediaClock clock;
  clock.SetRealTime(1700000000, 0);
  Start();
  IOQueue queue(1, ServerAddress());
  queue.Enable();
  endpoint_->AddSendQueue(&queue);

  const uint32_t built_at = media::WallClockMs();
  auto* packet = new BuiltRtpObject(media::SessionPacketPool.Alloc(12 + 20), 12 + 20, &media::SessionPacketPool);
  packet->SetPayloadType(96);
  packet->SetSsrc(9);
  packet->SetTimestamp(built_at);
  packet->SetPayload(12, 20);
  packet->SetProtocolId(media::kRtpProtocolId);
  clock.SetRealTime(1700000123, 456000000);
  const uint32_t sent_at = media::WallClockMs();
  ASSERT_EQ(queue.Push(new Transmittable(1, queue.PeerAddress(), packet)), 0);

  ASSERT_TRUE(server_.WaitForReceived(1, media_test::kFaultTimeout));
  const std::vector<uint8_t> d = server_.Received().at(0).bytes;
  ASSERT_EQ(d.size(), 32u);
  const uint32_t ts = (uint32_t{d[4]} << 24) | (uint32_t{d[5]} << 16) | (uint32_t{d[6]} << 8) | d[7];
  EXPECT_EQ(ts, sent_at);
  EXPECT_NE(ts, built_at);
  EXPECT_EQ(server_.Received().at(0).source.sin_port, htons(port_));
  EXPECT_TRUE(Eventually([&] { return endpoint_->BytesSent() == 32; }));
  endpoint_->RemoveSendQueue(&queue);
}

TEST_F(LoopbackTest, RemovingASendQueueStopsObservingIt) {
  Start();
  IOQueue stranger(1, ServerAddress());
  EXPECT_EQ(endpoint_->RemoveSendQueue(&stranger), 0);  // never added: nothing changes
  EXPECT_EQ(endpoint_->RemoveSendQueue(nullptr), media::kErrEndpointNoQueue);

  IOQueue queue(1, ServerAddress());
  queue.Enable();
  EXPECT_EQ(endpoint_->AddSendQueue(&queue), 0);
  EXPECT_EQ(endpoint_->AddSendQueue(&queue), 0);
  EXPECT_EQ(queue.ObserverCount(), 1u);
  EXPECT_EQ(endpoint_->RemoveSendQueue(&queue), 0);
  EXPECT_EQ(queue.ObserverCount(), 0u);
  // The queue outlives the endpoint and is pushed to afterwards.
  endpoint_.reset();
  auto* packet = new BuiltRtpObject(media::HeapAlloc(16), 16, nullptr);
  packet->SetProtocolId(1);
  EXPECT_EQ(queue.Push(new Transmittable(1, queue.PeerAddress(), packet)), 0);
  EXPECT_EQ(queue.Size(), 1u);
}

// An RTP item for queue with the sequence number seq and a 20-byte payload.
Transmittable* SendItem(IOQueue& queue, uint16_t seq) {
  auto* packet = new BuiltRtpObject(media::SessionPacketPool.Alloc(12 + 20), 12 + 20, &media::SessionPacketPool);
  packet->SetPayloadType(96);
  packet->SetSsrc(9);
  packet->SetSequenceNumber(seq);
  packet->SetPayload(12, 20);
  packet->SetProtocolId(media::kRtpProtocolId);
  return new Transmittable(1, queue.PeerAddress(), packet);
}

std::vector<uint16_t> ReceivedSequence(const sim::MediaServer& server) {
  std::vector<uint16_t> seqs;
  for (const auto& d : server.Received()) seqs.push_back(static_cast<uint16_t>((d.bytes.at(2) << 8) | d.bytes.at(3)));
  return seqs;
}

// With no drain in progress the pushing thread sends the datagram itself: it
// has left when Push returns. Before Start nothing is sent; what waited goes
// out, in order, once the endpoint runs.
TEST_F(LoopbackTest, APushSendsOnThePushingThreadOnceStarted) {
  IOQueue queue(1, ServerAddress());
  queue.Enable();
  endpoint_->AddSendQueue(&queue);
  ASSERT_EQ(queue.Push(SendItem(queue, 1)), 0);
  EXPECT_EQ(endpoint_->BytesSent(), 0u);
  EXPECT_EQ(queue.Size(), 1u);

  Start();
  ASSERT_TRUE(server_.WaitForReceived(1, media_test::kFaultTimeout));
  ASSERT_TRUE(Eventually([&] { return endpoint_->BytesSent() == 32; }));
  for (uint16_t seq = 2; seq <= 5; ++seq) {
    ASSERT_EQ(queue.Push(SendItem(queue, seq)), 0);
    EXPECT_EQ(endpoint_->BytesSent(), 32u * seq) << "sent before Push returned";
    EXPECT_EQ(queue.Size(), 0u);
  }
  ASSERT_TRUE(server_.WaitForReceived(5, media_test::kFaultTimeout));
  EXPECT_EQ(ReceivedSequence(server_), (std::vector<uint16_t>{1, 2, 3, 4, 5}));
  endpoint_->RemoveSendQueue(&queue);
}

// Answers "would block" to the sends on a pushing thread that the test names
// (counted from 0); the send thread's sends go through.
class BusySocketEndPoint : public UdpEndPoint {
 public:
  using UdpEndPoint::UdpEndPoint;
  ~BusySocketEndPoint() override {
    StopSendThread();
    JoinRecvThread();
  }
  std::vector<int> busy_at;
  std::atomic<int> refused{0};

 protected:
  long SendDatagram(const sockaddr_in& to, const uint8_t* data, uint32_t length, bool may_block,
                    int* error) override {
    if (!may_block && std::find(busy_at.begin(), busy_at.end(), attempts_++) != busy_at.end()) {
      refused.fetch_add(1);
      *error = EAGAIN;
      return -1;
    }
    return UdpEndPoint::SendDatagram(to, data, length, may_block, error);
  }

 private:
  int attempts_ = 0;  // under the endpoint's send lock
};

// A datagram the socket would not take at once is left to the send thread,
// and everything pushed after it waits for it: the server sees push order.
TEST_F(LoopbackTest, ASendTheSocketDefersKeepsThePushOrder) {
  const std::vector<std::vector<int>> cases = {{}, {0}, {3}, {0, 1, 2}, {1, 4, 7}};
  for (const auto& busy : cases) {
    endpoint_.reset();
    server_.ClearReceived();
    auto endpoint = MakeEndpoint<BusySocketEndPoint>();
    endpoint->busy_at = busy;
    ASSERT_EQ(endpoint->Start(), 0);
    IOQueue queue(1, ServerAddress());
    queue.Enable();
    endpoint->AddSendQueue(&queue);
    std::vector<uint16_t> pushed;
    for (uint16_t seq = 100; seq < 110; ++seq) {
      ASSERT_EQ(queue.Push(SendItem(queue, seq)), 0);
      pushed.push_back(seq);
    }
    ASSERT_TRUE(server_.WaitForReceived(pushed.size(), media_test::kFaultTimeout)) << busy.size();
    EXPECT_EQ(ReceivedSequence(server_), pushed) << "busy sends: " << busy.size();
    // The first busy send is always met (the pushes before it all went out).
    EXPECT_EQ(endpoint->refused.load() > 0, !busy.empty());
    endpoint->RemoveSendQueue(&queue);
  }
}

TEST_F(LoopbackTest, QueueChannelsOutsideTheEndpointAreRefused) {
  IOQueue bad(2, ServerAddress());
  IOQueue negative(-1, ServerAddress());
  for (IOQueue* q : {&bad, &negative}) {
    EXPECT_EQ(endpoint_->AddSendQueue(q), media::kErrEndpointChannel);
    EXPECT_EQ(endpoint_->AddRecvQueue(q), media::kErrEndpointChannel);
    EXPECT_EQ(endpoint_->RemoveSendQueue(q), media::kErrEndpointChannel);
    EXPECT_EQ(endpoint_->RemoveRecvQueue(q), media::kErrEndpointChannel);
  }
}

// Fails its first reads with the errors a receive thread meets in practice.
class FlakyEndPoint : public UdpEndPoint {
 public:
  using UdpEndPoint::UdpEndPoint;
  // The threads call the override: they end before this part of the object does.
  ~FlakyEndPoint() override {
    StopSendThread();
    JoinRecvThread();
  }
  std::atomic<int> failures{0};

 protected:
  long ReceiveDatagram(const uint8_t** data, sockaddr_in* source, int* error) override {
    static constexpr int kErrors[] = {EINTR, ECONNREFUSED, ENOMEM, EAGAIN};
    const int n = failures.load();
    if (n < 4) {
      failures.store(n + 1);
      *error = kErrors[n];
      return -1;
    }
    return UdpEndPoint::ReceiveDatagram(data, source, error);
  }
};

TEST_F(LoopbackTest, ReceiveThreadSurvivesTransientErrors) {
  endpoint_.reset();
  auto flaky = MakeEndpoint<FlakyEndPoint>();
  ASSERT_EQ(flaky->Start(), 0);
  IOQueue queue(1, ServerAddress());
  queue.Enable();
  flaky->AddRecvQueue(&queue);
  ASSERT_TRUE(server_.SendVoice(EndpointAddress(), Voice(1)));
  EXPECT_TRUE(Eventually([&] { return queue.Size() == 1; }));
  EXPECT_EQ(flaky->failures.load(), 4);
  flaky->RemoveRecvQueue(&queue);
}

TEST_F(LoopbackTest, ReceiveThreadSurvivesAnIcmpError) {
  // A datagram to a closed port from a connected socket leaves an error
  // (ECONNREFUSED) pending on the socket; the receive thread meets it first.
  // (An explicitly bound port, as the endpoint binds it: disconnecting would
  // drop a port the system picked.)
  port_ = media_test::FreeUdpPort();
  endpoint_ = std::make_unique<UdpEndPoint>(port_, &media::SessionPacketPool, media::kDefaultBacklogCapacity);
  ASSERT_EQ(endpoint_->State(), media::kEndpointBound);
  endpoint_->SetProtocol(&media::GlobalRtpProtocol);
  const sockaddr_in closed = Ipv4("127.0.0.1", media_test::FreeUdpPort());
  const int fd = endpoint_->SocketHandle();
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&closed), sizeof(closed)), 0);
  const uint8_t probe[4] = {1, 2, 3, 4};
  ASSERT_EQ(send(fd, probe, sizeof(probe), 0), 4);
  sockaddr_in none{};
  none.sin_family = AF_UNSPEC;
  connect(fd, reinterpret_cast<const sockaddr*>(&none), sizeof(none));
  pollfd pending{fd, POLLIN, 0};
  ASSERT_TRUE(Eventually([&] { return poll(&pending, 1, 0) == 1 && (pending.revents & POLLERR) != 0; }));

  Start();
  IOQueue queue(1, ServerAddress());
  queue.Enable();
  endpoint_->AddRecvQueue(&queue);
  ASSERT_TRUE(server_.SendVoice(EndpointAddress(), Voice(1)));
  EXPECT_TRUE(Eventually([&] { return queue.Size() == 1; }));
  endpoint_->RemoveRecvQueue(&queue);
}

// Records what each of the receive thread's reads answered.
class ReadRecordingEndPoint : public UdpEndPoint {
 public:
  using UdpEndPoint::UdpEndPoint;
  ~ReadRecordingEndPoint() override {
    StopSendThread();
    JoinRecvThread();
  }
  std::atomic<int> reads{0};  // reads begun

 protected:
  long ReceiveDatagram(const uint8_t** data, sockaddr_in* source, int* error) override {
    reads.fetch_add(1);
    return UdpEndPoint::ReceiveDatagram(data, source, error);
  }
};

// The receive thread waits in the socket's read: a datagram that comes
// while it waits is delivered, and Stop ends the wait.
TEST_F(LoopbackTest, ReceiveWaitEndsOnTrafficAndOnStop) {
  endpoint_.reset();
  auto endpoint = MakeEndpoint<ReadRecordingEndPoint>();
  ASSERT_EQ(endpoint->Start(), 0);
  IOQueue queue(1, ServerAddress());
  queue.Enable();
  endpoint->AddRecvQueue(&queue);
  ASSERT_TRUE(server_.SendVoice(EndpointAddress(), Voice(1)));
  ASSERT_TRUE(Eventually([&] { return queue.Size() == 1; }));
  // The read after the first datagram's.
  ASSERT_TRUE(Eventually([&] { return endpoint->reads.load() >= 2; }));
  ASSERT_TRUE(server_.SendVoice(EndpointAddress(), Voice(2)));
  ASSERT_TRUE(Eventually([&] { return queue.Size() == 2; }));
  for (uint16_t seq = 1; seq <= 2; ++seq) {
    Transmittable* item = queue.Pop();
    EXPECT_EQ(SeqOf(item), seq);
    media::ReleaseItem(item);
  }
  EXPECT_EQ(endpoint->Stop(), 0);
  EXPECT_EQ(endpoint->JoinRecvThread(), 0);
  endpoint->RemoveRecvQueue(&queue);
}

// Where local UDP to the endpoint's port is dropped (a host firewall whose
// input policy drops it; here a socket filter that drops every datagram), a
// stop must still end the receive thread's wait, whether or not the socket
// was ever bound. The stop ends only the reading: the socket still sends.
TEST_F(LoopbackTest, StopEndsTheReceiveWaitWhenNoDatagramReachesTheSocket) {
  endpoint_.reset();
  struct Case {
    const char* name;
    bool bound;
  };
  for (const Case& c : {Case{"bound", true}, Case{"never bound", false}}) {
    SCOPED_TRACE(c.name);
    server_.ClearReceived();
    ReadRecordingEndPoint endpoint(0, &media::SessionPacketPool, media::kDefaultBacklogCapacity);
    const int fd = endpoint.SocketHandle();
    if (c.bound) {
      ASSERT_NE(media_test::BindAnyPort(fd), 0);
    }
    sock_filter drop_all = BPF_STMT(BPF_RET | BPF_K, 0);
    const sock_fprog program{1, &drop_all};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)), 0);
    ASSERT_EQ(endpoint.Start(), 0);
    // The thread has passed its last look at the stop flag and reads.
    ASSERT_TRUE(Eventually([&] { return endpoint.reads.load() >= 1; }));

    std::promise<void> stopped;
    std::thread stopper([&] {
      endpoint.Stop();
      endpoint.JoinRecvThread();
      stopped.set_value();
    });
    const bool in_time = stopped.get_future().wait_for(media_test::kFaultTimeout) == std::future_status::ready;
    if (!in_time) {
      // Let datagrams through again so that a stop that waits for one can end
      // and the test can report.
      const int none = 0;
      setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof(none));
    }
    stopper.join();
    EXPECT_TRUE(in_time) << "the stop waited for a datagram that never came";
    if (!in_time) continue;
    // The socket is shut for reading for good: a thread started again would
    // find every read ended at once.
    EXPECT_EQ(endpoint.Start(), media::kErrEndpointThread);

    const uint8_t probe[4] = {1, 2, 3, 4};
    EXPECT_EQ(endpoint.SendTo(INADDR_LOOPBACK, server_.Port(), probe, sizeof(probe)), 0);
    EXPECT_TRUE(server_.WaitForReceived(1, media_test::kFaultTimeout));
  }
}

// Datagrams that bunch up after lone ones (reads one at a time by then) all
// reach the queue, in the order they were sent.
TEST_F(LoopbackTest, ABurstAfterLoneDatagramsArrivesWholeAndInOrder) {
  Start();
  IOQueue queue(1, ServerAddress());
  queue.Enable();
  endpoint_->AddRecvQueue(&queue);
  constexpr uint16_t kLone = 12, kBurst = 60;
  for (uint16_t seq = 0; seq < kLone; ++seq) {
    ASSERT_TRUE(server_.SendVoice(EndpointAddress(), Voice(seq)));
    ASSERT_TRUE(Eventually([&] { return queue.Size() == seq + 1u; }));
  }
  for (uint16_t seq = kLone; seq < kLone + kBurst; ++seq) ASSERT_TRUE(server_.SendVoice(EndpointAddress(), Voice(seq)));
  ASSERT_TRUE(Eventually([&] { return queue.Size() == kLone + kBurst; }));
  for (uint16_t seq = 0; seq < kLone + kBurst; ++seq) {
    Transmittable* item = queue.Pop();
    EXPECT_EQ(SeqOf(item), seq);
    media::ReleaseItem(item);
  }
  endpoint_->RemoveRecvQueue(&queue);
}

// How many datagrams each read asks for, as reads answer: a batch read that
// finds a lone datagram makes the next reads single ones (no empty second
// attempt per datagram), with a batch again after kProbeEvery reads, then
// ever fewer while the probes find one, and a batch that finds several keeps
// batching.
TEST(ReadSizeTest, ReadsSinglyWhileDatagramsComeAlone) {
  using media::kReceiveBatch;
  using media::ReadSize;
  struct Step {
    uint32_t got;          // what the read answered
    uint32_t next_asked;   // what the read after it asks for
  };
  // A batch read that finds a lone datagram, then single reads up to the
  // next probe (spacing single reads in all): the read after them asks for
  // a batch.
  const auto spaced = [](uint32_t spacing, std::initializer_list<Step> after = {}) {
    std::vector<Step> steps(spacing, Step{1, 1});
    steps.push_back({1, kReceiveBatch});
    steps.insert(steps.end(), after);
    return steps;
  };
  const auto joined = [](std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> steps;
    for (const auto& p : parts) steps.insert(steps.end(), p.begin(), p.end());
    return steps;
  };
  constexpr uint32_t kFirst = ReadSize::kProbeEvery;
  static_assert(ReadSize::kProbeEveryMost == 8 * kFirst);
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"bunched traffic keeps batching", {{5, kReceiveBatch}, {16, kReceiveBatch}, {2, kReceiveBatch}}},
      {"a lone datagram turns reads single", {{1, 1}, {1, 1}}},
      {"a probe every kProbeEvery single reads", spaced(kFirst)},
      {"a probe that finds several goes back to batching", spaced(kFirst, {{9, kReceiveBatch}, {3, kReceiveBatch}})},
      {"a probe that finds one stays single", spaced(kFirst, {{1, 1}})},
      {"probes that keep finding one come half as often, down to one in kProbeEveryMost",
       joined({spaced(kFirst), spaced(2 * kFirst), spaced(4 * kFirst), spaced(8 * kFirst), spaced(8 * kFirst)})},
      {"a read that finds several brings back the first spacing",
       joined({spaced(kFirst), spaced(2 * kFirst, {{5, kReceiveBatch}}), spaced(kFirst)})},
  };
  for (const auto& c : cases) {
    ReadSize size;
    EXPECT_EQ(size.Next(), kReceiveBatch) << c.name << ": the first read";
    for (size_t i = 0; i < c.steps.size(); ++i) {
      size.Got(size.Next(), c.steps[i].got);
      EXPECT_EQ(size.Next(), c.steps[i].next_asked) << c.name << ", after read " << i;
    }
  }
}

TEST_F(LoopbackTest, OversizedDatagramIsDroppedAndReceivingGoesOn) {
  Start();
  IOQueue queue(1, ServerAddress());
  queue.Enable();
  endpoint_->AddRecvQueue(&queue);
  RtpSpec huge;
  huge.payload_type = media::kPayloadVideo;
  huge.sequence = 1;
  huge.payload_length = 40000;
  const std::vector<uint8_t> d = RtpDatagram(huge);
  ASSERT_TRUE(server_.SendRaw(EndpointAddress(), d.data(), d.size()));
  ASSERT_TRUE(server_.SendVoice(EndpointAddress(), Voice(2)));
  ASSERT_TRUE(Eventually([&] { return queue.Size() == 1; }));
  Transmittable* item = queue.Pop();
  EXPECT_EQ(SeqOf(item), 2);
  media::ReleaseItem(item);
  EXPECT_EQ(endpoint_->BytesReceived(), 28u + 40u);
  endpoint_->RemoveRecvQueue(&queue);
}

// Sends from several threads while the counters are read: the byte counts
// are atomic and add up.
TEST_F(LoopbackTest, ByteCountersAddUpAcrossThreads) {
  Start();
  const uint8_t hb[16] = {0x1C, 0x10};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 300; ++i) endpoint_->SendTo(0x7F000001, server_.Port(), hb, sizeof(hb));
    });
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      const uint64_t now = endpoint_->BytesSent();
      EXPECT_GE(now, last);
      last = now;
    }
  });
  for (auto& t : senders) t.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(endpoint_->BytesSent(), 3u * 300u * 16u);
}

TEST_F(LoopbackTest, SendToRefusesEmptyData) {
  EXPECT_EQ(endpoint_->SendTo(0x7F000001, server_.Port(), nullptr, 4), media::kErrEndpointNoData);
  const uint8_t b = 0;
  EXPECT_EQ(endpoint_->SendTo(0x7F000001, server_.Port(), &b, 0), media::kErrEndpointNoData);
  EXPECT_EQ(endpoint_->SendPacket(nullptr), media::kErrEndpointNoItem);
  Transmittable empty(1, nullptr, nullptr);
  EXPECT_EQ(endpoint_->SendPacket(&empty), media::kErrEndpointNoData);
}

}  // namespace
