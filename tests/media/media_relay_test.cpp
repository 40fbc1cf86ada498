// The local media server's relay: members are the addresses that sent it a
// heartbeat or RTP; RTP of one member goes to every other member from the
// server's address, with the impairments asked for.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "tests/media/media_test_util.h"
#include "tools/sim/media_server.h"

namespace {

using media_test::Ipv4;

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
  // Datagrams that arrive within ms: each one's sequence number (RTP) and
  // its source port.
  std::vector<uint16_t> Receive(int ms, uint16_t* source_port = nullptr) {
    std::vector<uint16_t> seqs;
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 12) seqs.push_back(static_cast<uint16_t>(buf[2] << 8 | buf[3]));
      if (source_port != nullptr) *source_port = ntohs(from.sin_port);
    }
    return seqs;
  }

 private:
  int fd_;
};

std::vector<uint8_t> Heartbeat() {
  std::vector<uint8_t> h(16, 0);
  h[0] = 0x1C;
  h[1] = 0x10;
  h[15] = 0x1C;
  return h;
}

std::vector<uint8_t> Rtp(uint16_t seq, bool marker = false) {
  media_test::RtpSpec s;
  s.sequence = seq;
  s.marker = marker;
  return media_test::RtpDatagram(s);
}

TEST(MediaRelay, ForwardsEachMembersRtpToTheOthersOnly) {
  sim::MediaServer server;
  ASSERT_TRUE(server.Start());
  server.SetRelay(true);
  Member talker, listener, other;
  listener.Send(server.Port(), Heartbeat());
  other.Send(server.Port(), Heartbeat());
  listener.Receive(50);  // the heartbeat replies
  other.Receive(50);
  for (uint16_t s = 0; s < 3; ++s) talker.Send(server.Port(), Rtp(s));
  uint16_t from = 0;
  EXPECT_EQ(listener.Receive(80, &from), (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ(from, server.Port());
  EXPECT_EQ(other.Receive(80), (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_TRUE(talker.Receive(50).empty());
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
    listener.Send(server.Port(), Heartbeat());
    listener.Receive(50);
    for (uint16_t s = 0; s < 4; ++s) talker.Send(server.Port(), Rtp(s));
    talker.Send(server.Port(), Rtp(9, true));
    EXPECT_EQ(listener.Receive(80), c.expected);
  }
}

}  // namespace
