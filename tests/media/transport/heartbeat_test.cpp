#include "media/transport/heartbeat.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "media/transport/endpointpool.h"
#include "media/transport/hbcounter.h"
#include "media/transport/rtpprotocol.h"
#include "media/transport/tickmanager.h"
#include "tests/media/media_test_util.h"
#include "tools/sim/media_server.h"

namespace {

using media_test::Eventually;
using media_test::FakeMediaClock;
using media_test::RecordingShellHooks;

std::vector<uint8_t> PacketOf(const media::EptHeartBeat& hb) {
  const uint8_t* p = nullptr;
  uint32_t n = 0;
  if (hb.GetPacket(&p, &n) != 0) return {};
  return {p, p + n};
}

TEST(SessionHeartbeat, Bytes) {
  struct Case {
    int32_t value_b;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, {0x1C, 0x10, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 0x14, 0, 0, 0, 0x1C}},
      {1, {0x1C, 0x11, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 0x14, 0, 0, 0, 0x1C}},
  };
  for (const Case& c : cases) {
    media::SessionHeartbeat hb(0x7F000001, 9000, 1000, 20, 10, c.value_b);
    EXPECT_EQ(PacketOf(hb), c.bytes) << c.value_b;
    EXPECT_EQ(hb.ValueA(), 10);
    EXPECT_EQ(hb.UserId(), 1000u);
  }
}

TEST(EptHeartBeat, PacketIsOwnedAndCopied) {
  media::EptHeartBeat empty(1, 2, 0, 0);
  const uint8_t* p = nullptr;
  EXPECT_EQ(empty.GetPacket(&p, nullptr), -1);
  media::SessionHeartbeat hb(1, 2, 1000, 20, 10, 0);
  EXPECT_EQ(hb.GetPacket(nullptr, nullptr), -1);
  media::EptHeartBeat copy = hb;
  const uint8_t other[3] = {9, 9, 9};
  hb.SetPacket(other, 3);
  EXPECT_EQ(PacketOf(copy).size(), 16u);
  EXPECT_EQ(PacketOf(hb), (std::vector<uint8_t>{9, 9, 9}));
}

TEST(TickManager, AddRegistersNothing) {
  media::TickManager& m = media::TickManager::Instance1000();
  EXPECT_EQ(&m, &media::TickManager::Instance1000());
  media::HBIntervalCounter counter(nullptr, media::EptHeartBeat(1, 2, 0, 0));
  EXPECT_EQ(m.Add(&counter), 1);
  m.Remove(&counter);
  struct Case {
    uint32_t ms;
    uint32_t ticks;
  } cases[] = {{20000, 20}, {2500, 3}, {1000, 1}, {1, 1}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(m.MsToTicks(c.ms), c.ticks) << c.ms;
  EXPECT_EQ(media::TickManager::Instance20().MsToTicks(50), 3u);
}

// Heartbeats from a real endpoint to the local media server, on a fake clock.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    endpoint_ = std::make_unique<media::UdpEndPoint>(0, &media::SessionPacketPool, 512);
    endpoint_->SetProtocol(&media::GlobalRtpProtocol);
    ASSERT_EQ(endpoint_->Start(), 0);
  }
  void TearDown() override { endpoint_.reset(); }

  media::SessionHeartbeat Heartbeat() const { return {kLoopback, server_.Port(), 1000, 20, 10, 0}; }
  size_t HeartbeatsAtServer() const { return server_.HeartbeatsReceived(); }
  // Waits for the server to have seen n heartbeats in all.
  void ExpectHeartbeats(size_t n) {
    EXPECT_TRUE(Eventually([&] { return HeartbeatsAtServer() >= n; })) << n;
  }
  // A reply as the server would send it, credited before this returns.
  void Reply() {
    const int before = endpoint_->HeartbeatCounters().at(0).reply_count;
    const uint8_t hb[16] = {0x1C, 0x10, 0, 0, 0, 0, 3, 0xE8, 0, 0, 0, 20, 0, 0, 0, 0x1C};
    const std::vector<uint8_t> reply = sim::BuildHeartbeatReply(hb, sizeof(hb));
    ASSERT_TRUE(server_.SendRaw(media_test::Ipv4("127.0.0.1", endpoint_->BoundPort()), reply.data(), reply.size()));
    ASSERT_TRUE(Eventually([&] { return endpoint_->HeartbeatCounters().at(0).reply_count == before + 1; }));
  }
  void ResetAfter(int seconds) { ResetAfterMs(seconds * 1000); }
  void ResetAfterMs(int64_t ms) {
    clock_.AdvanceMs(ms);
    endpoint_->ResetHeartbeats();
  }

  static constexpr uint32_t kLoopback = 0x7F000001;
  FakeMediaClock clock_;
  RecordingShellHooks hooks_;
  sim::MediaServer server_;
  std::unique_ptr<media::UdpEndPoint> endpoint_;
};

TEST_F(HeartbeatTest, SameDestinationTwiceSendsOnceAndCountsPending) {
  server_.SetAnswerHeartbeats(false);
  endpoint_->SendHeartbeat(Heartbeat());
  endpoint_->SendHeartbeat(Heartbeat());
  // A marker sent after both: once it is in, everything before it is too.
  const uint8_t marker[3] = {7, 7, 7};
  endpoint_->SendTo(kLoopback, server_.Port(), marker, sizeof(marker));
  ASSERT_TRUE(server_.WaitForReceived(2, media_test::kFaultTimeout));
  const auto got = server_.Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes.size(), 16u);
  EXPECT_EQ(got[1].bytes.size(), 3u);

  auto counters = endpoint_->HeartbeatCounters();
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0].pending, 2);
  EXPECT_EQ(counters[0].send_count, 1);
  endpoint_->AckHeartbeat(kLoopback, server_.Port());
  EXPECT_EQ(endpoint_->HeartbeatCounters().at(0).pending, 1);
  endpoint_->AckHeartbeat(kLoopback, server_.Port());
  EXPECT_TRUE(endpoint_->HeartbeatCounters().empty());
}

TEST_F(HeartbeatTest, ServerRepliesAreCredited) {
  endpoint_->SendHeartbeat(Heartbeat());
  EXPECT_TRUE(Eventually([&] { return endpoint_->HeartbeatCounters().at(0).reply_count == 1; }));
  // The server counts its reply once sent, which may be after it was read.
  EXPECT_TRUE(Eventually([&] { return server_.RepliesSent() == 1; }));
}

TEST_F(HeartbeatTest, FiveSilentResetsSignalLinkLostOnceAtTheFifth) {
  server_.SetAnswerHeartbeats(false);
  endpoint_->SendHeartbeat(Heartbeat());
  for (int reset = 1; reset <= 5; ++reset) {
    ResetAfter(20);
    EXPECT_EQ(hooks_.LinkLost(), reset == 5 ? 1 : 0) << "after reset " << reset;
  }
  ExpectHeartbeats(6);
  EXPECT_EQ(endpoint_->HeartbeatCounters().at(0).send_count, 6);
  // Without replies the next signal needs another 80 seconds.
  for (int reset = 6; reset <= 10; ++reset) ResetAfter(20);
  EXPECT_EQ(hooks_.LinkLost(), 2);
}

// A lost link names whose keep-alive it was, as its heartbeat's owner was
// set, and where the heartbeat went: the shell tells a session's link from a
// video stream's.
TEST_F(HeartbeatTest, ALostLinkNamesItsHeartbeatsOwnerAndDestination) {
  server_.SetAnswerHeartbeats(false);
  media::SessionHeartbeat heartbeat = Heartbeat();
  heartbeat.SetOwner(media::LinkKind::VideoStream, 42);
  endpoint_->SendHeartbeat(heartbeat);
  for (int reset = 1; reset <= 5; ++reset) ResetAfter(20);
  const media::MediaLink lost{media::LinkKind::VideoStream, 42, kLoopback, server_.Port()};
  EXPECT_EQ(hooks_.LostLinks(), std::vector<media::MediaLink>{lost});
}

// The keep-alive's resets come a little more than 20 s apart. The link counts
// as lost after more than 80 whole seconds without a reply: at the fifth
// silent reset (100.005 s), not at the fourth (80.004 s). A reply starts the
// count again.
TEST_F(HeartbeatTest, ResetsJustOverTwentySecondsApartSignalAtTheFifthSilentOne) {
  struct Case {
    int reply_after_reset;  // 0: the server stays silent
    int lost_at_reset;
  } cases[] = {{0, 5}, {2, 7}};
  server_.SetAnswerHeartbeats(false);
  for (const Case& c : cases) {
    const int lost_before = hooks_.LinkLost();
    endpoint_->SendHeartbeat(Heartbeat());
    for (int reset = 1; reset <= c.lost_at_reset; ++reset) {
      ResetAfterMs(20001);
      EXPECT_EQ(hooks_.LinkLost() - lost_before, reset == c.lost_at_reset ? 1 : 0)
          << "reply after reset " << c.reply_after_reset << ", after reset " << reset;
      if (reset == c.reply_after_reset) Reply();
    }
    // Drop the counter: the next case starts from a first send.
    endpoint_->AckHeartbeat(kLoopback, server_.Port());
    ASSERT_TRUE(endpoint_->HeartbeatCounters().empty());
  }
}

TEST_F(HeartbeatTest, AReplyPushesTheSignalBack) {
  server_.SetAnswerHeartbeats(false);
  endpoint_->SendHeartbeat(Heartbeat());
  ResetAfter(20);  // t = 20
  clock_.AdvanceSeconds(10);
  Reply();  // t = 30
  for (int t = 40; t <= 100; t += 20) {
    ResetAfter(t == 40 ? 10 : 20);
    EXPECT_EQ(hooks_.LinkLost(), 0) << "t = " << t;
  }
  ResetAfter(20);  // t = 120: 90 s after the reply
  EXPECT_EQ(hooks_.LinkLost(), 1);
}

TEST_F(HeartbeatTest, ResetsThatStallSignalEvenAfterAReply) {
  server_.SetAnswerHeartbeats(false);
  endpoint_->SendHeartbeat(Heartbeat());
  clock_.AdvanceSeconds(85);
  Reply();
  ResetAfter(5);  // 90 s since the last send, 5 s since the reply
  EXPECT_EQ(hooks_.LinkLost(), 1);
}

// A wall-clock step is not the passing of time.
TEST_F(HeartbeatTest, WallClockJumpsDoNotLoseTheLink) {
  server_.SetAnswerHeartbeats(false);
  endpoint_->SendHeartbeat(Heartbeat());
  clock_.SetRealTime(2000000000, 0);
  endpoint_->ResetHeartbeats();
  EXPECT_EQ(hooks_.LinkLost(), 0);
}

// Two media servers on one endpoint: the first is silent, the second answers
// every heartbeat. Each reply counts for its own sender only, so the silent
// server's link is still seen lost.
TEST_F(HeartbeatTest, RepliesAreCreditedToTheServerThatSentThem) {
  server_.SetAnswerHeartbeats(false);
  sim::MediaServer second;
  ASSERT_TRUE(second.Start());
  endpoint_->SendHeartbeat(Heartbeat());
  endpoint_->SendHeartbeat(media::SessionHeartbeat(kLoopback, second.Port(), 1000, 20, 10, 0));
  ASSERT_TRUE(Eventually([&] { return endpoint_->HeartbeatCounters().at(1).reply_count == 1; }));
  for (int reset = 1; reset <= 5; ++reset) {
    ResetAfter(20);
    ASSERT_TRUE(Eventually([&] { return endpoint_->HeartbeatCounters().at(1).reply_count == reset + 1; }))
        << "after reset " << reset;
  }
  EXPECT_EQ(endpoint_->HeartbeatCounters().at(0).reply_count, 0);
  EXPECT_EQ(hooks_.LinkLost(), 1);
}

TEST_F(HeartbeatTest, PoolResetReachesEveryEndpoint) {
  server_.SetAnswerHeartbeats(false);
  media::EndPointPool pool;
  media::UdpEndPoint* pooled = pool.Acquire(0, media::kEndpointKindUdp, &media::SessionPacketPool, 512);
  pool.SendHeartbeat(pooled, Heartbeat());
  pool.ResetHeartbeats();
  ExpectHeartbeats(2);
  EXPECT_EQ(pooled->HeartbeatCounters().at(0).send_count, 2);
  pool.AckHeartbeat(pooled, kLoopback, server_.Port());
  EXPECT_TRUE(pooled->HeartbeatCounters().empty());
  EXPECT_EQ(pool.SendHeartbeat(nullptr, Heartbeat()), -1);
  pool.Release(pooled);
}

// The retry rule of a counter, for a manager that would tick it.
TEST(HBTimeOutRetryCounter, RetriesWhileRepliesLag) {
  FakeMediaClock clock;
  media::HBTimeOutRetryCounter c(nullptr, media::SessionHeartbeat(1, 2, 3, 20, 10, 0), 2);
  EXPECT_EQ(c.OnTick(5), media::kTickRestart);  // idle: no deadline
  c.SetInterval(20);
  EXPECT_EQ(c.OnTick(19), media::kTickContinue);
  EXPECT_EQ(c.OnTick(20), media::kTickRestart);  // no send after the last reply yet
  clock.AdvanceSeconds(1);
  c.Reset();  // a send, with no reply after it
  EXPECT_EQ(c.OnTick(20), media::kTickRemoveReadd);
  EXPECT_EQ(c.Deadline(), 21u);
  EXPECT_EQ(c.OnTick(21), media::kTickRemoveReadd);
  EXPECT_EQ(c.OnTick(22), media::kTickRestart);  // retries used up
  EXPECT_EQ(c.Deadline(), 0u);
  EXPECT_EQ(c.Retries(), 0u);
}

}  // namespace
