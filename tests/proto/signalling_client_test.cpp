// The signalling client's core: base fields, ping, session key, socket, the
// framing and sending of datagrams and the receiving from the server only.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>

#include "platform/sys/auto_reset_event.h"
#include "platform/sys/udp_socket.h"
#include "proto/protocal_msg.pb.h"
#include "proto/ptt_header.h"
#include "proto/signalling_client.h"
#include "tests/proto/signalling_test_env.h"
#include "tests/support/wait_until.h"

namespace {

using proto::CurrentSessionKey;
using testing_support::kPatience;

// Session key, settings and socket are process-wide state, so TearDown returns each of them to a
// known value before the next test's reset.
class SignallingClientTest : public ::testing::Test {
 protected:
  void SetUp() override { signalling_test::ResetClient(22346); }
  void TearDown() override {
    proto::ClosePttSocket();
    proto::ResetSignallingSettings();
    CurrentSessionKey = 0;
  }
};

TEST_F(SignallingClientTest, BaseRequestCarriesKeyUinDeviceVersionAndType) {
  // Zero, positive and negative keys all go into the request as decimal text, for example -12
  // becomes "-12".
  for (int32_t key : {0, 735, -12}) {
    SCOPED_TRACE(key);
    CurrentSessionKey = key;
    ptt::BaseRequest req;
    proto::FillBaseRequest(1001, req);
    EXPECT_EQ(req.sessionkey(), std::to_string(key));
    EXPECT_EQ(req.uin(), 1001u);
    EXPECT_EQ(req.deviceid(), 1001u);
    EXPECT_TRUE(req.has_clientversion());
    EXPECT_EQ(req.clientversion().string(), "test");
    EXPECT_EQ(req.devicetype(), "5");
    EXPECT_FALSE(req.has_scene());
    // IsInitialized confirms that every required field of the request was filled.
    EXPECT_TRUE(req.IsInitialized());
  }
  // The base response Fill writes ret 0 and the text "0", whatever the uin.
  ptt::BaseResponse rep;
  proto::FillBaseResponse(1001, rep);
  EXPECT_EQ(rep.ret(), 0);
  EXPECT_EQ(rep.errmsg().string(), "0");
}

TEST_F(SignallingClientTest, PingCarriesTheKeyAsTextInSessionKeyAndSynckey) {
  struct Case {
    int32_t key;
    const char* text;
    uint32_t length;
  };
  // The length field counts the key's characters, sign included: "-12" gives 3.
  for (const Case& c : {Case{0, "0", 1}, Case{-12, "-12", 3}, Case{735, "735", 3}}) {
    SCOPED_TRACE(c.key);
    CurrentSessionKey = c.key;
    // The body starts out non-empty, so the parse below also covers a body that already held
    // bytes.
    std::string body = "stale";
    proto::BuildPingRequest(1001, 0, &body);
    ptt::PingRequest ping;
    ASSERT_TRUE(ping.ParseFromString(body));
    EXPECT_EQ(ping.baserequest().sessionkey(), c.text);
    EXPECT_EQ(ping.currentsynckey().buffer(), c.text);
    EXPECT_EQ(ping.currentsynckey().ilen(), c.length);
    EXPECT_EQ(ping.username(), "monitor test");
    EXPECT_EQ(ping.language(), "zh_cn");
    EXPECT_FALSE(ping.has_locale());
    EXPECT_FALSE(ping.has_net());
    EXPECT_FALSE(ping.has_channel());
  }
}

// With complete false MaxSynckey is never set, so the partial serializer is used to build a body
// without it.
std::string PingReply(int32_t ret, const std::string& text, bool complete = true) {
  ptt::PingResponse rep;
  rep.mutable_baseresponse()->set_ret(ret);
  rep.mutable_baseresponse()->mutable_errmsg()->set_string(text);
  rep.mutable_currentsynckey()->set_ilen(0);
  if (complete) rep.mutable_maxsynckey()->set_ilen(0);
  return rep.SerializePartialAsString();
}

// Only ret 1 changes the key. It is read from the error text by skipping leading blanks, taking an
// optional sign and digits and stopping at the first other character. No digits gives 0, and
// values past the 32-bit range clamp to its edges. Ret -4 is returned so the caller can tell
// "logged in elsewhere", and it keeps the key.
TEST_F(SignallingClientTest, PingReplySetsKeyOrReportsLoggedElsewhere) {
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* name;
    std::string body;
    int answer;
    int32_t key_after;  // key before is 5
  };
  const Case cases[] = {
      {"Ret 1 with 735", PingReply(1, "735"), 0, 735},
      {"Ret 1 with letters only", PingReply(1, "abc"), 0, 0},
      {"Ret 1 with blanks, sign and trailing text", PingReply(1, "  -12abc"), 0, -12},
      {"Ret 1 with plus sign", PingReply(1, "+7"), 0, 7},
      {"Ret 1 with empty text", PingReply(1, ""), 0, 0},
      {"Ret 1 beyond 32 bits saturates up", PingReply(1, "99999999999"), 0, kMax},
      {"Ret 1 beyond 32 bits saturates down", PingReply(1, "-99999999999"), 0, kMin},
      {"Ret 1 beyond 64 bits saturates", PingReply(1, "999999999999999999999999"), 0, kMax},
      {"Ret 1 at the 32-bit edge", PingReply(1, "2147483647"), 0, kMax},
      {"Ret -4 keeps the key", PingReply(-4, "735"), -4, 5},
      {"Ret 0 changes nothing", PingReply(0, "735"), 0, 5},
      {"Ret 2 changes nothing", PingReply(2, "735"), 0, 5},
      {"body without MaxSynckey is still read", PingReply(1, "88", false), 0, 88},
      {"empty body", "", 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is reset to 5 before each case, so a key_after of 5 means that case left the key
    // alone.
    CurrentSessionKey = 5;
    EXPECT_EQ(proto::ParsePingResponse(c.body), c.answer);
    EXPECT_EQ(CurrentSessionKey.load(), c.key_after);
  }
}

TEST_F(SignallingClientTest, OpenPttSocketClosesTheSocketItReplaces) {
  const int first = proto::OpenPttSocket();
  ASSERT_GE(first, 0);
  EXPECT_EQ(proto::PttUdpSocket.load(), first);
  // The masked value is the flag bit itself, not 1, so it is compared with at least 1 rather than
  // with 1.
  EXPECT_GE(fcntl(first, F_GETFL) & O_NONBLOCK, 1);
  const int second = proto::OpenPttSocket();
  ASSERT_GE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(proto::PttUdpSocket.load(), second);
  // errno is cleared first, so EBADF can come only from this fcntl on the replaced descriptor,
  // which shows it was closed.
  errno = 0;
  EXPECT_EQ(fcntl(first, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// 263 characters are accepted and 264 refused. A refused address leaves the stored one as it was
// rather than cutting it short.
TEST_F(SignallingClientTest, ServerAddressNeverOverflowsItsBuffer) {
  EXPECT_TRUE(proto::SetSignallingServerIp(std::string(263, '1')));
  EXPECT_EQ(proto::SignallingServerIp().size(), 263u);
  EXPECT_FALSE(proto::SetSignallingServerIp(std::string(264, '2')));
  EXPECT_EQ(proto::SignallingServerIp(), std::string(263, '1'));
  EXPECT_TRUE(proto::SetSignallingServerIp("10.0.0.1"));
  EXPECT_EQ(proto::SignallingServerIp(), "10.0.0.1");
}

// A receiving socket on loopback standing in for the server.
class Receiver {
 public:
  // Port 0 lets the system pick a free port on the given loopback address. A failed bind is only
  // reported, so the test goes on.
  explicit Receiver(const char* ip = "127.0.0.1") : fd_(sys::OpenUdpSocket()) {
    EXPECT_TRUE(sys::BindUdpSocket(fd_, ip, 0));
  }
  ~Receiver() { sys::CloseSocket(fd_); }
  uint16_t port() const { return sys::LocalPort(fd_); }
  int fd() const { return fd_; }
  // The next datagram's size (-1 when none came within the wait).
  long Next(std::string* bytes = nullptr) {
    if (sys::WaitReadable(fd_, kPatience) != sys::WaitResult::kReadable) return -1;
    // The buffer is larger than any UDP datagram, so a read is never cut short and n is the
    // datagram's true size.
    std::string buf(70000, '\0');
    size_t n = 0;
    if (sys::ReceiveDatagram(fd_, buf.data(), buf.size(), &n, &from_) != sys::ReceiveStatus::kOk) return -1;
    if (bytes) *bytes = buf.substr(0, n);
    return static_cast<long>(n);
  }
  const sockaddr_in& from() const { return from_; }

 private:
  int fd_;
  sockaddr_in from_{};
};

// The length limit is 8096 bytes, and a negative length is refused too. The address must read as
// IPv4 in full, except that a trailing line break is allowed. Refused sends answer -2 and put
// nothing on the wire; each send takes its first length bytes from big.
TEST_F(SignallingClientTest, DatagramsLongerThanTheSendBufferOrToBadAddressesAreNotSent) {
  ASSERT_GE(proto::OpenPttSocket(), 0);
  Receiver rx;
  const std::string big(9000, 'x');
  struct Case {
    const char* name;
    std::string ip;
    int length;
    int answer;
  };
  const Case cases[] = {
      {"8097 bytes", "127.0.0.1", 8097, -2},
      {"negative length", "127.0.0.1", -1, -2},
      {"empty address", "", 10, -2},
      {"not an address", "server.example", 10, -2},
      {"address with trailing junk", "127.0.0.1 x", 10, -2},
      {"exactly 8096 bytes", "127.0.0.1", 8096, 0},
      {"address with a trailing line break", "127.0.0.1\r\n", 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proto::SendPttDatagram(big.data(), c.ip, rx.port(), c.length, 0), c.answer);
  }
  // Only the two datagrams that were sent arrive, whole: a last one sent
  // behind them comes next.
  ASSERT_EQ(proto::SendPttDatagram("end", "127.0.0.1", rx.port(), 3, 0), 0);
  // Refused sends never arrive, so the sizes come in send order: 8096, then 20, then the 3-byte
  // end mark.
  EXPECT_EQ(rx.Next(), 8096);
  EXPECT_EQ(rx.Next(), 20);
  EXPECT_EQ(rx.Next(), 3);
}

// A packet is a 16-byte header followed by the body, so with the 8096-byte datagram limit the
// largest body is 8080. An 8081-byte body is dropped silently, as are bad addresses.
TEST_F(SignallingClientTest, PacketIsHeaderPlusBodyAndTooLongBodiesAreDropped) {
  ASSERT_GE(proto::OpenPttSocket(), 0);
  Receiver rx;
  const uint16_t port = rx.port();
  // The sender answers 0 in every case, sent or not.
  EXPECT_EQ(proto::SendPttPacket(std::string(8081, 'a'), 1856, "127.0.0.1", port, 0), 0);
  EXPECT_EQ(proto::SendPttPacket(std::string(30, 'b'), 1024, "127.0.0.1", port, 1), 0);
  EXPECT_EQ(proto::SendPttPacket(std::string(8080, 'c'), 1856, "127.0.0.1", port, 0), 0);
  EXPECT_EQ(proto::SendPttPacket("x", 17, "", port, 0), 0);
  EXPECT_EQ(proto::SendPttPacket("x", 17, "not dotted", port, 0), 0);
  // Sent behind the others, it comes right after the two that were sent.
  ASSERT_EQ(proto::SendPttDatagram("end", "127.0.0.1", port, 3, 0), 0);

  std::string bytes;
  // 46 is the 16-byte header plus the 30-byte body. The 8081-byte packet before it was dropped, so
  // this one arrives first.
  ASSERT_EQ(rx.Next(&bytes), 46);
  proto::ByteBuffer buf;
  buf.Append(bytes.data(), static_cast<uint32_t>(bytes.size()));
  proto::PttHeader h;
  ASSERT_TRUE(h.Parse(buf));
  EXPECT_EQ(h.TotalLength, 46u);
  EXPECT_EQ(h.HeaderLength, 16u);
  EXPECT_EQ(h.Version, 1u);
  EXPECT_EQ(h.Command, 1024u);
  EXPECT_EQ(h.Sequence, 0u);
  // After Parse the buffer's read position sits past the header, so what is left to read is
  // exactly the body.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.ReadPtr()), buf.Readable()), std::string(30, 'b'));
  // 8096 is the 16-byte header plus the 8080-byte body, the largest that fits.
  EXPECT_EQ(rx.Next(), 8096);
  EXPECT_EQ(rx.Next(), 3);
}

class ReceiveFromServerTest : public SignallingClientTest {
 protected:
  void SetUp() override {
    SignallingClientTest::SetUp();
    ASSERT_GE(proto::OpenPttSocket(), 0);
    // The first send binds the socket; the server learns its port from it.
    ASSERT_EQ(proto::SendPttDatagram("hi", "127.0.0.1", server_.port(), 2, 0), 0);
    ASSERT_EQ(server_.Next(), 2);
    client_ = server_.from();
  }
  // Any receiver's socket can send to the client, so a test can pick which sender a datagram seems
  // to come from.
  void SendFrom(Receiver& r, const std::string& bytes) {
    ASSERT_EQ(sys::SendDatagram(r.fd(), bytes.data(), bytes.size(), client_), static_cast<long>(bytes.size()));
  }
  // Waits until a datagram is waiting at the client's socket.
  static void AwaitDatagram() {
    // This makes sure the datagram is already queued before a zero-length wait. A timeout then
    // means it was read and dropped, not that it had not arrived yet.
    ASSERT_EQ(sys::WaitReadable(proto::PttUdpSocket.load(), kPatience), sys::WaitResult::kReadable);
  }
  Receiver server_{"127.0.0.1"};
  Receiver stranger_{"127.0.0.2"};
  sockaddr_in client_{};
};

TEST_F(ReceiveFromServerTest, AcceptsOnlyTheServersHost) {
  // The stranger's datagram is queued first. The call drops it and keeps waiting, and it returns
  // only the server's datagram.
  SendFrom(stranger_, "from a stranger");
  SendFrom(server_, "from the server");
  proto::ByteBuffer out;
  ASSERT_EQ(proto::ReceivePttDatagram("127.0.0.1", kPatience, out), proto::PttReceiveResult::kDatagram);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Size()), "from the server");

  // Nothing but a stranger's datagram, already there: it is taken and
  // dropped, and a wait that may not last ends without one.
  SendFrom(stranger_, "from a stranger");
  AwaitDatagram();
  proto::ByteBuffer none;
  // With a zero wait the call still reads what is already queued and drops the stranger's
  // datagram, then reports a timeout.
  EXPECT_EQ(proto::ReceivePttDatagram("127.0.0.1", std::chrono::milliseconds(0), none),
            proto::PttReceiveResult::kTimeout);
  EXPECT_TRUE(none.IsEmpty());

  // Without a server address nothing is accepted, not even the server's.
  SendFrom(server_, "from the server");
  AwaitDatagram();
  // An empty server host matches no sender, so even the server's datagram is read and dropped.
  EXPECT_EQ(proto::ReceivePttDatagram("", std::chrono::milliseconds(0), none), proto::PttReceiveResult::kTimeout);
  EXPECT_TRUE(none.IsEmpty());
  // Both were taken: the next datagram is the one sent after them.
  SendFrom(server_, "later");
  proto::ByteBuffer later;
  ASSERT_EQ(proto::ReceivePttDatagram("127.0.0.1", kPatience, later), proto::PttReceiveResult::kDatagram);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(later.Data()), later.Size()), "later");
}

// The receive thread's read wants the server's port as well as its host: a
// datagram from another port of the server's host is dropped like a
// stranger's, also where the system has not already dropped it.
TEST_F(ReceiveFromServerTest, ReceiveThreadsReadAcceptsOnlyTheServersPort) {
  // Setting the server port makes the receive thread's read check the sender's port as well as its
  // host.
  proto::SignallingSettings s = proto::CurrentSignallingSettings();
  s.server_port = server_.port();
  proto::SetSignallingSettings(s);
  ASSERT_TRUE(proto::SetSignallingServerIp("127.0.0.1"));
  Receiver other_port{"127.0.0.1"};
  SendFrom(other_port, "from another port");
  SendFrom(stranger_, "from a stranger");
  SendFrom(server_, "from the server");
  proto::ByteBuffer out;
  // Both earlier datagrams are dropped and the third, from the server's own port, is the one
  // returned.
  ASSERT_EQ(proto::ReceiveFromPttServer(kPatience, out), proto::PttReceiveResult::kDatagram);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Size()), "from the server");
}

TEST_F(ReceiveFromServerTest, DatagramOverTheReceiveBufferIsAnError) {
  struct Case {
    size_t size;
    proto::PttReceiveResult result;
  };
  // The receive limit is 1024 bytes. A larger datagram is an error and leaves the output empty,
  // and it is still taken off the socket, so the next case reads its own datagram.
  for (const Case& c : {Case{1024, proto::PttReceiveResult::kDatagram},
                        Case{1025, proto::PttReceiveResult::kReceiveError},
                        Case{4000, proto::PttReceiveResult::kReceiveError}}) {
    SCOPED_TRACE(c.size);
    SendFrom(server_, std::string(c.size, 'z'));
    proto::ByteBuffer out;
    EXPECT_EQ(proto::ReceivePttDatagram("127.0.0.1", kPatience, out), c.result);
    EXPECT_EQ(out.Size(), c.result == proto::PttReceiveResult::kDatagram ? c.size : 0u);
  }
}

TEST_F(ReceiveFromServerTest, WaitEndsOnWakeAndFailsWithoutSocket) {
  sys::AutoResetEvent wake;
  // The event is set before the call, so even a 50-second wait ends at once with kWoken.
  wake.Set();
  proto::ByteBuffer out;
  EXPECT_EQ(proto::ReceivePttDatagram("127.0.0.1", std::chrono::seconds(50), out, wake.Fd()),
            proto::PttReceiveResult::kWoken);
  // With no socket open the wait fails at once with kWaitError instead of running for the 50
  // seconds.
  proto::ClosePttSocket();
  EXPECT_EQ(proto::ReceivePttDatagram("127.0.0.1", std::chrono::seconds(50), out), proto::PttReceiveResult::kWaitError);
}

}  // namespace
