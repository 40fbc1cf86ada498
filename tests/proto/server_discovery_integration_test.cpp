// Server discovery against the local web server's lookup and PTT servers on
// loopback. The probe's wait comes from the settings: a server that answers
// is waited for as long as a fault allows, and only a probe that nothing can
// satisfy (a silent server) gets a short wait, which then always runs out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/http/http_get.h"
#include "platform/sys/udp_socket.h"
#include "proto/byte_buffer.h"
#include "proto/protocal_msg.pb.h"
#include "proto/server_discovery.h"
#include "proto/signalling_client.h"
#include "tests/proto/signalling_test_env.h"
#include "tests/support/wait_until.h"
#include "tools/sim/http_server.h"
#include "tools/sim/ptt_server.h"
#include "tools/sim/server_lookup.h"

namespace {

using testing_support::kPatience;

// The probe's wait when no answer can end it: it only ever runs out.
constexpr std::chrono::milliseconds kSilentProbeWait{20};

// The preferred server answers on 127.0.0.2 and the alternative on 127.0.0.1,
// both on one port, since the port is one setting for every server.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    for (int tries = 0; tries < 20; ++tries) {
      first_ = std::make_unique<sim::PttServer>(sim::PttServer::Options{"127.0.0.2", 0});
      ASSERT_TRUE(first_->Start());
      second_ = std::make_unique<sim::PttServer>(sim::PttServer::Options{"127.0.0.1", first_->port()});
      if (second_->Start()) break;
      second_.reset();
    }
    ASSERT_TRUE(second_);
    web_ = std::make_unique<sim::HttpServer>(sim::HttpServer::Options{"127.0.0.1", 0});
    lookup_ = std::make_unique<sim::ServerLookup>(*web_, "127.0.0.2;127.0.0.1");
    ASSERT_TRUE(web_->Start());

    // An answer on its way is always waited for.
    signalling_test::ResetClient(first_->port(), kPatience);
    proto::SignallingSettings s = proto::CurrentSignallingSettings();
    s.lookup_port = web_->port();
    proto::SetSignallingSettings(s);
    proto::SetLoginAddressSource([] { return std::string("127.0.0.1"); });
    ASSERT_GE(proto::OpenPttSocket(), 0);
    proto::SetSignallingServerIp("stale");
  }
  void TearDown() override {
    web_->Stop();
    first_->Stop();
    second_->Stop();
    proto::ClosePttSocket();
    proto::SetLoginAddressSource(nullptr);
    proto::ResetSignallingSettings();
    proto::SetSignallingServerIp("");
  }
  static void SetProbeWait(std::chrono::milliseconds wait) {
    proto::SignallingSettings s = proto::CurrentSignallingSettings();
    s.probe_wait = wait;
    proto::SetSignallingSettings(s);
  }
  // The pings the probe sent to a server, counted once an end mark sent
  // behind them has arrived (so none is still on its way); clears the
  // server's record and its hook.
  static size_t Pings(sim::PttServer& s) {
    s.SetOnReceive(nullptr);
    size_t n = 0;
    for (const auto& p : signalling_test::ReceivedBeforeEndMark(s, s.ip())) n += p.command == 17;
    return n;
  }

  std::unique_ptr<sim::PttServer> first_, second_;
  std::unique_ptr<sim::HttpServer> web_;
  std::unique_ptr<sim::ServerLookup> lookup_;
};

TEST_F(DiscoveryTest, FirstAddressAnsweringTheProbeIsStored) {
  EXPECT_EQ(proto::FetchServerIp(1001, 0), 1);
  EXPECT_EQ(proto::SignallingServerIp(), "127.0.0.2");
  EXPECT_FALSE(proto::ServerProbeOk.load());
  EXPECT_EQ(Pings(*first_), 1u);
  EXPECT_EQ(Pings(*second_), 0u);
  // The lookup request as the web server saw it.
  auto requests = web_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/phpapi/cGetserverIp.php");
  EXPECT_EQ(requests[0].headers["user-agent"], "User -Agent");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  // The probe's reply is left for nobody: the key comes from a later ping.
  EXPECT_EQ(proto::CurrentSessionKey.load(), 0);
}

// Each attempt that gets an answer ends on it, so only the case without any
// answer needs its attempts to run out.
TEST_F(DiscoveryTest, SilentFirstAddressLeadsToTheSecondAfterFourAttempts) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::chrono::milliseconds probe_wait;
  };
  const Case cases[] = {
      {"no answer", [this] { first_->SetSilent(true); }, kSilentProbeWait},
      {"answer with another command",
       [this] {
         first_->SetSilent(true);
         first_->SetOnReceive([this](const sim::ReceivedPacket&) { first_->Push(21, ""); });
       },
       kPatience},
      {"ping reply from another host, then another command from the server",
       [this] {
         first_->SetSilent(true);
         first_->SetOnReceive([this](const sim::ReceivedPacket& p) {
           ptt::PingResponse rep;
           rep.mutable_baseresponse()->set_ret(1);
           rep.mutable_baseresponse()->mutable_errmsg()->set_string("5");
           rep.mutable_currentsynckey()->set_ilen(0);
           rep.mutable_maxsynckey()->set_ilen(0);
           proto::ByteBuffer d;
           proto::FramePttDatagram(rep.SerializeAsString(), 18, d);
           int fd = sys::OpenUdpSocket();
           sys::BindUdpSocket(fd, "127.0.0.3", 0);
           sys::SendDatagram(fd, d.Data(), d.Size(), p.from);
           sys::CloseSocket(fd);
           first_->Push(21, "");  // ends the attempt: the stranger's reply came first and was dropped
         });
       },
       kPatience},
      {"ping reply with a broken header",
       [this] {
         first_->SetSilent(true);
         first_->SetOnReceive([this](const sim::ReceivedPacket&) {
           first_->PushDatagram(std::string("\0\0\0\x10\0\x10\0\x02\0\0\0\x12\0\0\0\0", 16));
         });
       },
       kPatience},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    first_->ClearReceived();
    first_->SetOnReceive(nullptr);
    first_->SetSilent(false);
    SetProbeWait(c.probe_wait);
    c.arrange();
    EXPECT_EQ(proto::FetchServerIp(1001, 0), 1);
    EXPECT_EQ(proto::SignallingServerIp(), "127.0.0.1");
    EXPECT_FALSE(proto::ServerProbeOk.load());
    EXPECT_EQ(Pings(*first_), 4u);
    EXPECT_EQ(Pings(*second_), 0u);
  }
}

TEST_F(DiscoveryTest, RepliesWithoutAUsableAddressAnswer0) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    bool first_silent;
    int answer;
    const char* stored;
    size_t first_pings;
  };
  const Case cases[] = {
      {"single entry that answers", "127.0.0.2", 200, false, 1, "127.0.0.2", 1},
      {"single entry with trailing delimiter and line break", "127.0.0.2;\r\n", 200, false, 1, "127.0.0.2", 1},
      {"single silent entry", "127.0.0.2", 200, true, 0, "", 4},
      {"empty reply", "", 200, false, 0, "", 0},
      {"error page", "<html><head><title>404 Not Found</title></head></html>", 404, false, 0, "", 0},
      {"error page holding a delimiter", "<html>&nbsp;x</html>", 500, false, 0, "", 0},
      {"error status with an address list is used like any body", "127.0.0.2;127.0.0.1", 500, false, 1,
       "127.0.0.2", 1},
      {"second entry not an address", "127.0.0.2;<br>", 200, true, 0, "", 4},
      {"first entry not an address is not probed", "junk;127.0.0.1\n", 200, false, 1, "127.0.0.1", 0},
      {"long second entry stored in dotted form", "127.0.0.2;127.0.0.1" + std::string(300, ' '), 200, true, 1,
       "127.0.0.1", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    first_->ClearReceived();
    first_->SetSilent(c.first_silent);
    SetProbeWait(c.first_silent ? kSilentProbeWait : kPatience);
    lookup_->SetReply(c.body, c.status);
    proto::SetSignallingServerIp("stale");
    EXPECT_EQ(proto::FetchServerIp(1001, 0), c.answer);
    EXPECT_EQ(proto::SignallingServerIp(), c.stored);
    EXPECT_EQ(Pings(*first_), c.first_pings);
  }
}

TEST_F(DiscoveryTest, RegionCodeHasNoEffectAndMissingWebServerFails) {
  for (int region : {0, 1, 86, -1}) {
    SCOPED_TRACE(region);
    EXPECT_EQ(proto::FetchServerIp(1001, region), 1);
    EXPECT_EQ(proto::SignallingServerIp(), "127.0.0.2");
  }
  EXPECT_EQ(web_->Requests().size(), 4u);

  web_->Stop();
  EXPECT_EQ(proto::FetchServerIp(1001, 0), 0);
  EXPECT_EQ(proto::SignallingServerIp(), "");
  proto::SetLoginAddressSource(nullptr);
  EXPECT_EQ(proto::FetchServerIp(1001, 0), 0);
}

// --- Only the chosen server is heard ---------------------------------------------------

constexpr std::chrono::milliseconds kPatienceMs = kPatience;

// A sender that is not the PTT server, on a local address of its own choice.
class Stranger {
 public:
  explicit Stranger(const std::string& ip) : fd_(sys::OpenUdpSocket()) {
    EXPECT_TRUE(sys::BindUdpSocket(fd_, ip, 0)) << ip;
  }
  ~Stranger() { sys::CloseSocket(fd_); }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;
  // Sends one datagram; a full send buffer (a flood outrunning the system)
  // is waited out.
  bool Send(const std::string& bytes, const sockaddr_in& to) const {
    for (;;) {
      if (sys::SendDatagram(fd_, bytes.data(), bytes.size(), to) == static_cast<long>(bytes.size())) return true;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd writable{fd_, POLLOUT, 0};
      if (::poll(&writable, 1, static_cast<int>(kPatienceMs.count())) <= 0) return false;
    }
  }

 private:
  int fd_;
};

// What a stranger sends: a framed ping reply saying "logged in elsewhere",
// which would end the console if it were taken for the server's.
std::string StrangersPingReply() {
  ptt::PingResponse rep;
  rep.mutable_baseresponse()->set_ret(-4);
  rep.mutable_baseresponse()->mutable_errmsg()->set_string("0");
  rep.mutable_currentsynckey()->set_ilen(0);
  rep.mutable_maxsynckey()->set_ilen(0);
  proto::ByteBuffer d;
  EXPECT_TRUE(proto::FramePttDatagram(rep.SerializeAsString(), 18, d));
  return std::string(reinterpret_cast<const char*>(d.Data()), d.Size());
}

struct Read {
  std::string bytes;
  sockaddr_in from{};
};

// The next datagram the system hands the console's socket, read past every
// filter of the client; empty bytes when none came within the patience.
Read NextOnTheSocket() {
  Read r;
  const int fd = proto::PttUdpSocket.load();
  if (sys::WaitReadable(fd, kPatience) != sys::WaitResult::kReadable) return r;
  std::string buf(2048, '\0');
  size_t n = 0;
  if (sys::ReceiveDatagram(fd, buf.data(), buf.size(), &n, &r.from) != sys::ReceiveStatus::kOk) return r;
  r.bytes = buf.substr(0, n);
  return r;
}

std::string Shown(const sockaddr_in& a) { return sys::FormatIpv4(a.sin_addr) + ":" + std::to_string(ntohs(a.sin_port)); }

class ChosenServerTest : public DiscoveryTest {
 protected:
  // Runs the lookup with the first address answering the probe or silent;
  // then both servers stay silent, the console pings the chosen one so that
  // it knows where to push, and the console's address is answered.
  sim::PttServer& Choose(bool first_answers, sockaddr_in* console) {
    first_->SetSilent(!first_answers);
    SetProbeWait(first_answers ? kPatience : kSilentProbeWait);
    EXPECT_EQ(proto::FetchServerIp(1001, 0), 1);
    sim::PttServer& chosen = first_answers ? *first_ : *second_;
    EXPECT_EQ(proto::SignallingServerIp(), chosen.ip());
    first_->SetSilent(true);
    second_->SetSilent(true);
    chosen.ClearReceived();
    proto::SendPing(1001);
    EXPECT_TRUE(chosen.WaitForReceived(1, kPatience));
    *console = chosen.LastClient().value_or(sockaddr_in{});
    return chosen;
  }
  static std::string Address(const sim::PttServer& server) {
    return server.ip() + ":" + std::to_string(server.port());
  }
};

// Datagrams from the chosen server's host on another port, from the other
// candidate's host and from a third local address, all sent before the
// server's own, are never handed to the console's socket: the first two
// datagrams it reads are the server's.
TEST_F(ChosenServerTest, OtherSendersNeverReachTheSocket) {
  for (const bool first_answers : {true, false}) {
    SCOPED_TRACE(first_answers ? "first address chosen" : "second address chosen");
    sockaddr_in console{};
    sim::PttServer& chosen = Choose(first_answers, &console);
    ASSERT_NE(console.sin_port, 0);
    const sim::PttServer& other = first_answers ? *second_ : *first_;
    const Stranger same_host(chosen.ip()), other_candidate(other.ip()), third("127.0.0.3");
    for (const Stranger* s : {&same_host, &other_candidate, &third}) {
      ASSERT_TRUE(s->Send(StrangersPingReply(), console));
    }
    ASSERT_TRUE(chosen.PushDatagram("server one"));
    ASSERT_TRUE(chosen.PushDatagram("server two"));
    for (const char* expected : {"server one", "server two"}) {
      const Read r = NextOnTheSocket();
      EXPECT_EQ(r.bytes, expected);
      EXPECT_EQ(Shown(r.from), Address(chosen));
    }
  }
}

// A flood from other senders on the server's host and on another local
// address, far more than the socket's small receive buffer holds, does not
// crowd out the server's one datagram behind it.
TEST_F(ChosenServerTest, ServersDatagramGetsThroughAFloodFromOtherSenders) {
  sockaddr_in console{};
  sim::PttServer& chosen = Choose(true, &console);
  ASSERT_NE(console.sin_port, 0);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(proto::PttUdpSocket.load(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const Stranger same_host(chosen.ip()), third("127.0.0.3");
  const std::string flood = StrangersPingReply();
  int sent = 0;
  for (int i = 0; i < 50000; ++i) sent += same_host.Send(flood, console) + third.Send(flood, console);
  ASSERT_EQ(sent, 100000);
  ASSERT_TRUE(chosen.PushDatagram("the server"));
  const Read r = NextOnTheSocket();
  EXPECT_EQ(r.bytes, "the server");
  EXPECT_EQ(Shown(r.from), Address(chosen));
}

// A second lookup on the same socket hears the host it probes again, not
// only the server the first lookup chose.
TEST_F(ChosenServerTest, ALaterLookupProbesAfresh) {
  first_->SetSilent(true);
  SetProbeWait(kSilentProbeWait);
  ASSERT_EQ(proto::FetchServerIp(1001, 0), 1);
  ASSERT_EQ(proto::SignallingServerIp(), "127.0.0.1");
  EXPECT_EQ(Pings(*first_), 4u);

  first_->SetSilent(false);
  SetProbeWait(kPatience);
  EXPECT_EQ(proto::FetchServerIp(1001, 0), 1);
  EXPECT_EQ(proto::SignallingServerIp(), "127.0.0.2");
  EXPECT_EQ(Pings(*first_), 1u);
}

}  // namespace
