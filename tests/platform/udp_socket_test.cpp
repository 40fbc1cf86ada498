// UDP socket helpers: address parsing, waiting, and whole-datagram receive.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

#include "platform/sys/auto_reset_event.h"
#include "platform/sys/udp_socket.h"
#include "tests/support/wait_until.h"

namespace {

TEST(UdpSocketTest, ParsesAddressesAsTheClassicParserDoesWithTrailingBlanksOnly) {
  struct Case {
    std::string text;
    bool ok;
    const char* dotted;
  };
  const Case cases[] = {
      {"192.168.1.20", true, "192.168.1.20"},
      {"192.168.1.20\r\n", true, "192.168.1.20"},
      {"192.168.1.20\t ", true, "192.168.1.20"},
      {"127.1", true, "127.0.0.1"},
      {"0x7f.1", true, "127.0.0.1"},
      {"192.168.1.20 junk", false, ""},
      {"192.168.1.20;", false, ""},
      {"300.1.1.1", false, ""},
      {"", false, ""},
      {"\r\n", false, ""},
      {"localhost", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    in_addr addr{};
    EXPECT_EQ(sys::ParseIpv4(c.text, &addr), c.ok);
    if (c.ok) {
      EXPECT_EQ(sys::FormatIpv4(addr), c.dotted);
    }
  }
}

class UdpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = sys::OpenUdpSocket();
    b_ = sys::OpenUdpSocket();
    ASSERT_TRUE(sys::BindUdpSocket(a_, "127.0.0.1", 0));
    ASSERT_TRUE(sys::BindUdpSocket(b_, "127.0.0.1", 0));
    ASSERT_TRUE(sys::MakeIpv4Address("127.0.0.1", sys::LocalPort(b_), &to_b_));
  }
  void TearDown() override {
    sys::CloseSocket(a_);
    sys::CloseSocket(b_);
  }
  int a_ = -1, b_ = -1;
  sockaddr_in to_b_{};
};

TEST_F(UdpPair, OversizedDatagramIsAnErrorNotACutOffBody) {
  char buf[8];
  size_t n = 0;
  sockaddr_in from{};
  EXPECT_EQ(sys::ReceiveDatagram(b_, buf, sizeof buf, &n, &from), sys::ReceiveStatus::kWouldBlock);

  for (size_t size : {8u, 9u, 0u}) {
    SCOPED_TRACE(size);
    std::string bytes(size, 'q');
    ASSERT_EQ(sys::SendDatagram(a_, bytes.data(), bytes.size(), to_b_), static_cast<long>(size));
    ASSERT_EQ(sys::WaitReadable(b_, testing_support::kPatience), sys::WaitResult::kReadable);
    n = 99;
    const sys::ReceiveStatus st = sys::ReceiveDatagram(b_, buf, sizeof buf, &n, &from);
    EXPECT_EQ(st, size <= 8 ? sys::ReceiveStatus::kOk : sys::ReceiveStatus::kOversized);
    EXPECT_EQ(n, size);
    EXPECT_EQ(ntohs(from.sin_port), sys::LocalPort(a_));
  }
}

TEST_F(UdpPair, WaitTimesOutIsWokenOrFails) {
  EXPECT_EQ(sys::WaitReadable(b_, std::chrono::milliseconds(0)), sys::WaitResult::kTimeout);
  sys::AutoResetEvent wake;
  wake.Set();
  EXPECT_EQ(sys::WaitReadable(b_, std::chrono::seconds(50), wake.Fd()), sys::WaitResult::kWoken);
  EXPECT_EQ(sys::WaitReadable(-1, std::chrono::seconds(50)), sys::WaitResult::kError);
  const int closed = sys::OpenUdpSocket();
  sys::CloseSocket(closed);
  EXPECT_EQ(sys::WaitReadable(closed, std::chrono::seconds(50)), sys::WaitResult::kError);
}

// The next datagram waiting at fd and its sender's port ("" and 0 when none
// came within the patience).
std::pair<std::string, uint16_t> NextAt(int fd) {
  if (sys::WaitReadable(fd, testing_support::kPatience) != sys::WaitResult::kReadable) return {"", 0};
  char buf[64];
  size_t n = 0;
  sockaddr_in from{};
  if (sys::ReceiveDatagram(fd, buf, sizeof buf, &n, &from) != sys::ReceiveStatus::kOk) return {"", 0};
  return {std::string(buf, n), ntohs(from.sin_port)};
}

// A tied socket is handed its peer's datagrams only, and a refusal by the
// peer (nothing there took an earlier datagram) is reported once: by the
// next receive as an error, or absorbed by the next send, which still goes
// out.
TEST_F(UdpPair, TiedSocketHearsOnlyItsPeerAndARefusalCostsNoSend) {
  sockaddr_in to_a{};
  ASSERT_TRUE(sys::MakeIpv4Address("127.0.0.1", sys::LocalPort(a_), &to_a));
  const int c = sys::OpenUdpSocket();
  ASSERT_TRUE(sys::BindUdpSocket(c, "127.0.0.1", 0));
  sockaddr_in to_c{};
  ASSERT_TRUE(sys::MakeIpv4Address("127.0.0.1", sys::LocalPort(c), &to_c));

  ASSERT_TRUE(sys::ConnectUdpSocket(b_, to_a));
  ASSERT_EQ(sys::SendDatagram(c, "stranger", 8, to_b_), 8);
  ASSERT_EQ(sys::SendDatagram(a_, "peer", 4, to_b_), 4);
  ASSERT_EQ(sys::SendDatagram(a_, "peer again", 10, to_b_), 10);
  EXPECT_EQ(NextAt(b_), std::make_pair(std::string("peer"), sys::LocalPort(a_)));
  EXPECT_EQ(NextAt(b_), std::make_pair(std::string("peer again"), sys::LocalPort(a_)));

  // While a_ hears only c, b_'s datagrams find nobody and are refused.
  struct Case {
    const char* name;
    bool receive_first;  // the receive meets the refusal before the next send
  };
  for (const Case& k : {Case{"send meets the refusal", false}, Case{"receive meets the refusal", true}}) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(sys::ConnectUdpSocket(a_, to_c));
    ASSERT_EQ(sys::SendDatagram(b_, "refused", 7, to_a), 7);
    ASSERT_EQ(sys::WaitReadable(b_, testing_support::kPatience), sys::WaitResult::kReadable);
    if (k.receive_first) {
      char buf[16];
      size_t n = 0;
      EXPECT_EQ(sys::ReceiveDatagram(b_, buf, sizeof buf, &n, nullptr), sys::ReceiveStatus::kError);
      EXPECT_EQ(sys::ReceiveDatagram(b_, buf, sizeof buf, &n, nullptr), sys::ReceiveStatus::kWouldBlock);
    }
    ASSERT_TRUE(sys::ConnectUdpSocket(a_, to_b_));
    EXPECT_EQ(sys::SendDatagram(b_, "kept", 4, to_a), 4);
    EXPECT_EQ(NextAt(a_), std::make_pair(std::string("kept"), sys::LocalPort(b_)));
  }

  // Untied, b_ gives up the port the system chose and, bound anew, hears
  // every sender again.
  ASSERT_TRUE(sys::DisconnectUdpSocket(b_));
  ASSERT_TRUE(sys::BindUdpSocket(b_, "127.0.0.1", 0));
  ASSERT_TRUE(sys::MakeIpv4Address("127.0.0.1", sys::LocalPort(b_), &to_b_));
  ASSERT_EQ(sys::SendDatagram(c, "stranger", 8, to_b_), 8);
  EXPECT_EQ(NextAt(b_), std::make_pair(std::string("stranger"), sys::LocalPort(c)));
  sys::CloseSocket(c);
}

TEST(AutoResetEventTest, KeepsAtMostOneSignalAndResetsOnWait) {
  sys::AutoResetEvent ev;
  ASSERT_TRUE(ev.IsValid());
  EXPECT_FALSE(ev.Wait(std::chrono::milliseconds(0)));
  ev.Set();
  ev.Set();
  EXPECT_TRUE(ev.Wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(ev.Wait(std::chrono::milliseconds(0)));
  ev.Set();
  ev.Wait();
  EXPECT_FALSE(ev.Wait(std::chrono::milliseconds(0)));
  // A signal from another thread ends a waiting Wait.
  std::thread setter([&] { ev.Set(); });
  EXPECT_TRUE(ev.Wait(testing_support::kPatience));
  setter.join();
  EXPECT_FALSE(ev.Wait(std::chrono::milliseconds(0)));
}

}  // namespace
