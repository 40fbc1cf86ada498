// The local media server's relay: members are the addresses that sent it a
// heartbeat or RTP; RTP of one member goes to every other member from the
// server's address, with the impairments asked for.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "tests/media/media_test_util.h"
#include "tools/sim/media_server.h"

namespace {

using media_test::Ipv4;

// A member's socket. What reaches it is read up to the server's reply to a
// heartbeat it sends: the server reads its datagrams one at a time and sends
// everything from one socket, so whatever it relayed to this member before it
// read the heartbeat arrives before the reply.
class Member {
 public:
  Member() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Ipv4("127.0.0.1", 0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  ~Member() { close(fd_); }
  void Send(uint16_t port, const std::vector<uint8_t>& d) {
    sockaddr_in to = Ipv4("127.0.0.1", port);
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  // Sends a heartbeat and reads until its reply: the sequence numbers of the
  // RTP datagrams before it, in order, and their source ports. False when no
  // reply came.
  bool ReceiveUpToHeartbeatReply(uint16_t server_port, std::vector<uint16_t>* seqs,
                                 std::vector<uint16_t>* source_ports = nullptr) {
    Send(server_port, Heartbeat());
    const auto end = std::chrono::steady_clock::now() + media_test::kFaultTimeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n == 20 && buf[0] == 0x1F) return true;
      if (n >= 12) {
        seqs->push_back(static_cast<uint16_t>(buf[2] << 8 | buf[3]));
        if (source_ports != nullptr) source_ports->push_back(ntohs(from.sin_port));
      }
    }
  }

 private:
  static std::vector<uint8_t> Heartbeat() {
    std::vector<uint8_t> h(16, 0);
    h[0] = 0x1C;
    h[1] = 0x10;
    h[15] = 0x1C;
    return h;
  }
  int fd_;
};

std::vector<uint8_t> Rtp(uint16_t seq, bool marker = false) {
  media_test::RtpSpec s;
  s.sequence = seq;
  s.marker = marker;
  return media_test::RtpDatagram(s);
}

// Waits until the server has taken n RTP datagrams for relaying (and sent on
// what it sends for them): a heartbeat sent after this is read after them.
bool RelayedAll(const sim::MediaServer& server, size_t n) {
  return media_test::Eventually([&] { return server.Counts().relayed >= n; });
}

TEST(MediaRelay, ForwardsEachMembersRtpToTheOthersOnly) {
  sim::MediaServer server;
  ASSERT_TRUE(server.Start());
  server.SetRelay(true);
  Member talker, listener, other;
  std::vector<uint16_t> none;
  // Members once their heartbeats are in; nothing was relayed to them yet.
  ASSERT_TRUE(listener.ReceiveUpToHeartbeatReply(server.Port(), &none));
  ASSERT_TRUE(other.ReceiveUpToHeartbeatReply(server.Port(), &none));
  EXPECT_TRUE(none.empty());
  for (uint16_t s = 0; s < 3; ++s) talker.Send(server.Port(), Rtp(s));
  ASSERT_TRUE(RelayedAll(server, 3));
  std::vector<uint16_t> heard, sources;
  ASSERT_TRUE(listener.ReceiveUpToHeartbeatReply(server.Port(), &heard, &sources));
  EXPECT_EQ(heard, (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ(sources, (std::vector<uint16_t>(3, server.Port())));
  heard.clear();
  ASSERT_TRUE(other.ReceiveUpToHeartbeatReply(server.Port(), &heard));
  EXPECT_EQ(heard, (std::vector<uint16_t>{0, 1, 2}));
  // The talker's own RTP does not come back to it.
  heard.clear();
  ASSERT_TRUE(talker.ReceiveUpToHeartbeatReply(server.Port(), &heard));
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(server.Members().size(), 3u);
  EXPECT_EQ(server.Counts().sent, 6u);
}

TEST(MediaRelay, Impairments) {
  struct Case {
    const char* name;
    sim::RelayImpairment impairment;
    std::vector<uint16_t> expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, {0, 1, 2, 3, 9}},
      {"all lost but the end packet", {100, 0, 0, true, 1}, {9}},
      {"the end packet lost too", {100, 0, 0, false, 1}, {}},
      {"all duplicated", {0, 100, 0, true, 1}, {0, 0, 1, 1, 2, 2, 3, 3, 9}},
      // Every other datagram is held and follows the next one.
      {"all reordered", {0, 0, 100, true, 1}, {1, 0, 3, 2, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::MediaServer server;
    ASSERT_TRUE(server.Start());
    server.SetRelay(true);
    server.SetImpairment(c.impairment);
    Member talker, listener;
    std::vector<uint16_t> heard;
    ASSERT_TRUE(listener.ReceiveUpToHeartbeatReply(server.Port(), &heard));
    ASSERT_TRUE(heard.empty());
    for (uint16_t s = 0; s < 4; ++s) talker.Send(server.Port(), Rtp(s));
    talker.Send(server.Port(), Rtp(9, true));
    ASSERT_TRUE(RelayedAll(server, 5));
    ASSERT_TRUE(listener.ReceiveUpToHeartbeatReply(server.Port(), &heard));
    EXPECT_EQ(heard, c.expected);
  }
}

}  // namespace
