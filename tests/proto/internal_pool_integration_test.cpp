// The internal protocol's server pool against loopback peers: server lists,
// picks, framing checks, pieces, stalls, closes, the bad list and its
// retries, and the signalling tunnel. Long time-outs run on a virtual clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/tcp_socket.h"
#include "platform/sys/udp_socket.h"
#include "platform/sys/wait_clock.h"
#include "proto/byte_buffer.h"
#include "proto/internal/internal_protocol.h"
#include "proto/internal/proto_log.h"
#include "proto/ptt_command.h"
#include "proto/ptt_header.h"
#include "proto/signalling_client.h"
#include "tests/support/patient_wait_clock.h"
#include "tests/support/wait_until.h"
#include "tools/sim/internal_peer.h"

namespace {

using namespace std::chrono_literals;
using proto::internal::GroupChatRequest;
using proto::internal::Message;
using proto::internal::RouteRequest;
using proto::internal::ServerInfo;
using proto::internal::ServerPool;
using sim::InternalPeer;
using testing_support::kPatience;
using testing_support::PatientWaitClock;

std::string Server(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::vector<std::string> Addresses(const std::vector<ServerInfo>& list) {
  std::vector<std::string> out;
  for (const ServerInfo& s : list) out.push_back(s.ip + ":" + std::to_string(s.port));
  return out;
}

// A loopback port with nothing listening on it.
uint16_t ClosedPort() {
  // Listening on port 0 takes a free port from the system. Closing it at once leaves that port
  // with no listener, so connecting to it is refused.
  int fd = sys::ListenTcp("127.0.0.1", 0, 1);
  uint16_t port = sys::LocalPort(fd);
  sys::CloseSocket(fd);
  return port;
}

// inet_pton stores the address in network byte order, the form PickByIp is given.
uint32_t Ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// AddServerList splits on ';' and keeps a piece only if it has a non-empty address of at most 63
// characters, a colon, and digits that fit 16 bits. Text after the digits is ignored, so 77abc
// gives 77. It returns how many servers it added.
TEST(InternalServerListTest, ReadsAddressPortPiecesAndSkipsTheRest) {
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::string> added;
  };
  const std::string long_address(64, '1');
  const Case cases[] = {
      {"two servers, doubled separator, a piece without a port",
       "10.0.0.1:5001;;10.0.0.2:5002;10.0.0.3", {"10.0.0.1:5001", "10.0.0.2:5002"}},
      {"empty", "", {}},
      {"no address, no digits", ":80;10.0.0.4:;10.0.0.5:x", {}},
      {"port out of range", "10.0.0.6:70000;10.0.0.7:-1", {}},
      {"address of 63 characters is kept", std::string(63, '2') + ":9", {std::string(63, '2') + ":9"}},
      {"longer address is skipped", long_address + ":9;10.0.0.8:8", {"10.0.0.8:8"}},
      {"trailing text after the port", "10.0.0.9:77abc;", {"10.0.0.9:77"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerPool pool;
    // No connect: only the list is read.
    EXPECT_EQ(pool.AddServerList(c.list, SOCK_STREAM, 0), c.added.size());
    EXPECT_EQ(Addresses(pool.good()), c.added);
  }
}

// PickByUin takes uin modulo the good count: 10 % 3 = 1 gives the second server, and 0xFFFFFFFF %
// 3 = 0 gives the first. An index past the end, or any pick from an empty pool, gives an entry
// with a null sock instead of throwing.
TEST(InternalServerListTest, PicksByUinIndexAndAddress) {
  ServerPool pool;
  pool.AddServerList("10.0.0.1:1;10.0.0.2:2;10.0.0.3:3", SOCK_STREAM, 0);
  struct Case {
    uint32_t uin;
    const char* ip;
  };
  const Case cases[] = {{10, "10.0.0.2"}, {0, "10.0.0.1"}, {2, "10.0.0.3"}, {0xFFFFFFFFu, "10.0.0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uin);
    EXPECT_EQ(pool.PickByUin(c.uin).ip, c.ip);
  }
  EXPECT_EQ(pool.GetByIndex(2).ip, "10.0.0.3");
  EXPECT_EQ(pool.GetByIndex(3).sock, nullptr);
  EXPECT_EQ(pool.PickByIp(Ip("10.0.0.3")).port, 3);

  ServerPool empty;
  EXPECT_EQ(empty.PickByUin(10).sock, nullptr);
  EXPECT_EQ(empty.PickByIp(Ip("10.0.0.3")).sock, nullptr);
}

// The 19-byte buffer is one short of the 20-byte header. Both refusals leave no server in the good
// list.
TEST(InternalServerListTest, InitRefusesABufferShorterThanAHeaderAndAnEmptyList) {
  ServerPool pool;
  EXPECT_EQ(pool.Init("", 1024, 0), -1);
  EXPECT_EQ(pool.Init("10.0.0.1:1", 19, 0), -1);
  EXPECT_TRUE(pool.good().empty());
}

// MoveToBad takes an entry out of good into bad unless it is the only good one. MoveToGood appends
// it at the end of good. With a log configured, the moves write the lines checked below.
TEST(InternalServerListTest, TheLastGoodServerIsNeverMovedAndMovesAreLogged) {
  const auto log_path = std::filesystem::temp_directory_path() / ("pool_log_" + std::to_string(::getpid()));
  std::filesystem::remove(log_path);
  auto& log = proto::internal::ProtoLog::Instance();
  log.Configure({4, 0, log_path.string()});

  ServerPool pool;
  pool.AddServerList("10.0.0.1:1;10.0.0.2:2", SOCK_STREAM, 0);
  const ServerInfo first = pool.GetByIndex(0);
  pool.MoveToBad(first);
  EXPECT_EQ(Addresses(pool.good()), std::vector<std::string>{"10.0.0.2:2"});
  EXPECT_EQ(Addresses(pool.bad()), std::vector<std::string>{"10.0.0.1:1"});
  pool.MoveToBad(pool.GetByIndex(0));  // the last one stays
  EXPECT_EQ(pool.good().size(), 1u);
  pool.MoveToGood(first);
  EXPECT_EQ(Addresses(pool.good()), (std::vector<std::string>{"10.0.0.2:2", "10.0.0.1:1"}));
  EXPECT_TRUE(pool.bad().empty());

  log.Configure({});
  std::ifstream in(log_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* line : {"MOVE Svr[10.0.0.1] Port[1] TO BAD LIST", "MOVE Svr[10.0.0.1] Port[1] FROM GOOD TO BAD LIST",
                           "MOVE Svr[10.0.0.1] Port[1] TO GOOD LIST",
                           "MOVE Svr[10.0.0.1] Port[1] FROM BAD TO GOOD LIST"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  std::filesystem::remove(log_path);
}

// With these settings a retry round runs only once 5 has passed since the last round. So 1004 is
// early, 1005 runs and marks the round, 1009 is early again and 1010 runs. A round that ran
// returns 0 even when its server stays down; a skipped one returns -1.
TEST(InternalServerListTest, RetryRoundsKeepTheirPause) {
  int64_t now = 1000;
  PatientWaitClock clock;
  ServerPool pool({2, 3, 5, &clock, [&] { return now; }});
  // A port nobody listens on, so the retry's connect is refused and the server stays bad.
  const uint16_t down = ClosedPort();
  pool.AddServerList("127.0.0.1:" + std::to_string(down) + ";10.0.0.2:2", SOCK_STREAM, 0);
  EXPECT_EQ(pool.RetryBadServers(1010), -1);  // nothing bad: the pause is not restarted
  pool.MoveToBad(pool.GetByIndex(0));
  struct Step {
    int64_t at;
    int result;
  };
  // Construction counts as the last round (1000).
  const Step steps[] = {{1004, -1}, {1005, 0}, {1009, -1}, {1010, 0}, {1014, -1}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    EXPECT_EQ(pool.RetryBadServers(s.at), s.result);
  }
  EXPECT_EQ(pool.bad().size(), 1u);  // the port stays closed
}

// A pool talking to one or two loopback peers.
class InternalPoolTest : public ::testing::Test {
 protected:
  // Each test gets two started loopback peers and a pool on the fixture's clock, with no server
  // added yet.
  void SetUp() override {
    a_ = std::make_unique<InternalPeer>(InternalPeer::Options{});
    b_ = std::make_unique<InternalPeer>(InternalPeer::Options{});
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());
    pool_ = MakePool(clock_);
  }
  // A test can rebuild the pool on its own clock. The time source reads now_ through this, so the
  // pool must not outlive the fixture.
  std::unique_ptr<ServerPool> MakePool(sys::WaitClock& clock) {
    return std::make_unique<ServerPool>(ServerPool::Settings{2, 3, 5, &clock, [this] { return now_; }});
  }
  void TearDown() override {
    pool_.reset();
    a_->Stop();
    b_->Stop();
  }
  // A single server, so every pick lands on peer a; 4096 is the buffer size that Init checks
  // against the header.
  void UseOnlyA() { ASSERT_EQ(pool_->Init(Server(a_->port()), 4096, 0), 0); }

  static GroupChatRequest Request(uint32_t uin, uint32_t seq) {
    GroupChatRequest r;
    r.header.uin = uin;
    r.header.sequence = seq;
    r.field2 = 42;
    return r;
  }

  // Never silent: data that is on its way is always waited for.
  PatientWaitClock clock_;
  // Start time handed to the pool; retry rounds count from it, as now_ + 5 does below.
  int64_t now_ = 100;
  std::unique_ptr<InternalPeer> a_, b_;
  std::unique_ptr<ServerPool> pool_;
};

// The peer answers with a 28-byte Package (20 + result byte + four-byte prefix + "ok" + ETX) in
// two writes split after split_at bytes. The pool must join pieces even when the cut falls inside
// the header (1, 2, 3, 19). RequestByUin returns the reply's result byte, so 9 set on the peer
// comes back as 9.
TEST_F(InternalPoolTest, RequestAndReplyInOnePieceOrTwo) {
  UseOnlyA();
  struct Case {
    size_t split_at;
    uint8_t result;
    int expected;
  };
  // A Package reply is 28 bytes with the text "ok".
  const Case cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {19, 0, 0}, {27, 0, 0}, {0, 9, 9}, {10, 9, 9}};
  uint32_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.split_at);
    InternalPeer::Shape shape;
    shape.split_at = c.split_at;
    a_->SetShape(shape);
    a_->SetResult(c.result, "ok");
    GroupChatRequest request = Request(5, seq++);
    EXPECT_EQ(pool_->RequestByUin(request, true), c.expected);
  }
  // No wait ran out its time-out: each piece was waited for and arrived.
  EXPECT_EQ(clock_.Elapsed(), 0ms);
  // A healthy idle connection is used again, never reopened.
  EXPECT_EQ(a_->Accepted(), 1u);
  auto got = a_->Received();
  ASSERT_EQ(got.size(), std::size(cases));
  EXPECT_EQ(got[0].header.command, 50u);
  EXPECT_EQ(got[0].header.flag, 1);
  // The first request as received: command 50, flag 1 for a request that awaits a reply, 30 bytes.
  EXPECT_EQ(got[0].bytes.size(), 30u);
}

// Posts return 0 without reading a reply and send flag 0. The peer is waited on because nothing
// else orders the test after its reads.
TEST_F(InternalPoolTest, PostsSendTheFlagAsZeroAndWaitForNothing) {
  UseOnlyA();
  GroupChatRequest request = Request(5, 1);
  EXPECT_EQ(pool_->PostByUin(request), 0);
  EXPECT_EQ(pool_->PostByBodyKey(request), 0);
  ASSERT_TRUE(a_->WaitForReceived(2, kPatience));
  for (const auto& p : a_->Received()) EXPECT_EQ(p.header.flag, 0);
}

// ReceiveReply returns the byte count of a framed reply, a bare header included. It returns -1 for
// a wrong STX or ETX, a length of 19 (below a header), command 0 or 192, or bytes past the stated
// length. Each refusal makes the pool reconnect, which the peer counts as one more accepted
// connection.
TEST_F(InternalPoolTest, RepliesThatFailTheFramingChecksAreRefusedAndReconnect) {
  UseOnlyA();
  using C = InternalPeer::Corruption;
  struct Case {
    const char* name;
    C corruption;
    int expected;  // ReceiveReply's answer
  };
  const Case cases[] = {
      {"whole reply", C::kNone, 28},       {"header alone, 20 bytes", C::kHeaderOnly, 20},
      {"wrong STX", C::kStx, -1},          {"wrong ETX", C::kEtx, -1},
      {"packageLength 19", C::kLength19, -1}, {"command 0", C::kCommandZero, -1},
      {"command 192", C::kCommand192, -1}, {"bytes beyond the length", C::kExtraBytes, -1},
  };
  ASSERT_TRUE(a_->WaitForAccepted(1, kPatience));
  size_t accepted = 1;
  uint32_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InternalPeer::Shape shape;
    shape.corruption = c.corruption;
    a_->SetShape(shape);
    GroupChatRequest request = Request(5, seq++);
    const ServerInfo entry = pool_->PickByUin(5);
    std::string error;
    ASSERT_EQ(pool_->SendRequest(entry, ServerPool::Encode(request), &error), 0) << error;
    EXPECT_EQ(pool_->ReceiveReply(entry), c.expected);
    if (c.expected < 0) ++accepted;  // a refused reply costs a reconnect
    EXPECT_TRUE(a_->WaitForAccepted(accepted, kPatience));
    EXPECT_EQ(a_->Accepted(), accepted);
  }
  EXPECT_EQ(clock_.Elapsed(), 0ms);
}

// The clock counts a wait as silent only for reads begun after the peer logged the current
// request, so earlier waits stay patient. Each case therefore costs exactly the 3000 ms reply
// time-out, whatever the peer sent before it stalled.
TEST_F(InternalPoolTest, AStalledPeerCostsExactlyTheReplyTimeOut) {
  // The reply's wait is silent once the peer has taken the request it stalls
  // on; the reconnect after the stall still waits for its answer.
  size_t requests = 0;
  PatientWaitClock clock(
      [&](short events) { return (events & POLLIN) != 0 && a_->Received().size() >= requests; });
  pool_ = MakePool(clock);
  UseOnlyA();
  struct Case {
    const char* name;
    size_t stall_after;
  };
  const Case cases[] = {{"nothing sent", 0}, {"two bytes sent", 2}, {"a header sent", 20}};
  uint32_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InternalPeer::Shape shape;
    shape.stall_after = c.stall_after;
    a_->SetShape(shape);
    const auto before = clock.Elapsed();
    GroupChatRequest request = Request(5, seq++);
    // Raised before the call, so the reply wait of this request is the one allowed to run out.
    ++requests;
    EXPECT_EQ(pool_->RequestByUin(request, true), -1);
    EXPECT_EQ(clock.Elapsed() - before, 3000ms);
  }
  pool_.reset();  // before the clock its sockets borrow
}

// A close or a reset partway through the reply gives -1 rather than an exception. The pool then
// reconnects, so a later plain request succeeds.
TEST_F(InternalPoolTest, APeerThatClosesOrResetsMidReplyIsAFailedRequest) {
  UseOnlyA();
  struct Case {
    const char* name;
    size_t close_after;
    bool reset;
  };
  const Case cases[] = {{"closed before replying", 0, false},
                        {"closed after 10 bytes", 10, false},
                        {"reset after 10 bytes", 10, true}};
  uint32_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InternalPeer::Shape shape;
    shape.close_after = c.close_after;
    shape.reset = c.reset;
    a_->SetShape(shape);
    GroupChatRequest request = Request(5, seq++);
    EXPECT_NO_THROW(EXPECT_EQ(pool_->RequestByUin(request, true), -1));
  }
  EXPECT_EQ(clock_.Elapsed(), 0ms);
  // The pool reconnected; the next request goes through.
  a_->SetShape({});
  GroupChatRequest request = Request(5, seq++);
  EXPECT_EQ(pool_->RequestByUin(request, true), 0);
}

// RequestByIp sends to the server with that address and returns the reply's result, 7 as set on
// the peer; a reply with another sequence gives -1. RouteByIp leaves first at 1 on failure and
// sets it to 7 on success.
TEST_F(InternalPoolTest, ARepliesSequenceMustMatchTheRequest) {
  ASSERT_EQ(pool_->Init(Server(a_->port()), 4096, a_->port()), 0);
  using C = InternalPeer::Corruption;
  struct Case {
    const char* name;
    C corruption;
    int expected;
  };
  const Case cases[] = {{"matching", C::kNone, 7}, {"other sequence", C::kOtherSequence, -1}};
  a_->SetResult(7, "seven");
  uint32_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InternalPeer::Shape shape;
    shape.corruption = c.corruption;
    a_->SetShape(shape);
    GroupChatRequest request = Request(5, seq++);
    EXPECT_EQ(pool_->RequestByIp(request, Ip("127.0.0.1"), true), c.expected);
    RouteRequest route;
    route.header.sequence = seq++;
    uint32_t first = 1;
    EXPECT_EQ(pool_->RouteByIp(route, Ip("127.0.0.1"), &first), c.expected < 0 ? -1 : 0);
    EXPECT_EQ(first, c.expected < 0 ? 1u : 7u);
  }
}

TEST_F(InternalPoolTest, AFailingServerLeavesTheGoodListAndComesBack) {
  ASSERT_EQ(pool_->Init(Server(a_->port()) + ";" + Server(b_->port()), 4096, 0), 0);
  a_->Stop();
  GroupChatRequest to_a = Request(0, 1);  // uin 0 picks the first server
  // The request to the stopped peer a fails and moves a from good to bad.
  EXPECT_EQ(pool_->RequestByUin(to_a, true), -1);
  EXPECT_EQ(Addresses(pool_->good()), std::vector<std::string>{Server(b_->port())});
  EXPECT_EQ(Addresses(pool_->bad()), std::vector<std::string>{Server(a_->port())});

  // With one good server left, a failing server stays.
  b_->Stop();
  GroupChatRequest to_b = Request(0, 2);
  EXPECT_EQ(pool_->RequestByUin(to_b, true), -1);
  EXPECT_EQ(pool_->good().size(), 1u);
  ASSERT_TRUE(b_->Start());

  ASSERT_TRUE(a_->Start());  // same port again
  // Construction at now_ = 100 counts as the last round, so 104 is early. At 105 the round
  // reconnects a and appends it after b.
  EXPECT_EQ(pool_->RetryBadServers(now_ + 4), -1);
  EXPECT_EQ(pool_->RetryBadServers(now_ + 5), 0);
  EXPECT_EQ(Addresses(pool_->good()), (std::vector<std::string>{Server(b_->port()), Server(a_->port())}));
  EXPECT_TRUE(pool_->bad().empty());
  GroupChatRequest again = Request(1, 3);  // 1 % 2 picks the server that came back
  EXPECT_EQ(pool_->RequestByUin(again, true), 0);
  // Only this request reached a; the first one found it stopped.
  EXPECT_EQ(a_->Received().size(), 1u);
}

// A signalling datagram: PttHeader and body.
std::string Datagram(uint32_t command, const std::string& body, uint32_t stated_total) {
  // stated_total goes into TotalLength unchecked, so a test can state a length the datagram does
  // not have. The ByteBuffer's bytes are then copied into a string.
  proto::PttHeader header;
  header.TotalLength = stated_total;
  header.Command = command;
  proto::ByteBuffer out;
  header.Serialize(out);
  out.Append(body.data(), static_cast<uint32_t>(body.size()));
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Size());
}

// A ping is tunnelled as a Message body under command 100, and the peer sees that body byte for
// byte. InternalTransact returns the inner reply's body, from which ParsePingResponse takes the
// peer's session key 4321.
TEST_F(InternalPoolTest, ATunnelledPingTravelsAsAMessageAndItsReplyParses) {
  UseOnlyA();
  a_->SetSessionKey(4321);
  std::string ping;
  proto::BuildPingRequest(1001, 0, &ping);
  Message request;
  request.header.uin = 1001;
  request.header.sequence = 8;
  request.header.command = 100;
  request.body = Datagram(proto::ToCode(proto::PttCommand::PingRequest), ping,
                          static_cast<uint32_t>(proto::kPttHeaderSize + ping.size()));
  std::string reply;
  ASSERT_EQ(pool_->InternalTransact(request, true, &reply), 0);

  auto got = a_->Received();
  ASSERT_EQ(got.size(), 1u);
  std::string wire = got[0].bytes;
  Message seen;
  seen.decode(wire);
  EXPECT_EQ(seen.header.command, 100u);
  EXPECT_EQ(seen.body, request.body);

  // CurrentSessionKey is shared global state, reset before and after so that other tests start
  // from zero.
  proto::CurrentSessionKey = 0;
  EXPECT_EQ(proto::ParsePingResponse(reply), 0);
  EXPECT_EQ(proto::CurrentSessionKey, 4321);
  proto::CurrentSessionKey = 0;
}

// The inner header's stated total must equal the datagram's length. 19 is exact for "abc", so the
// signalling header here is 16 bytes, and 20 or 18 fail. On success, reply holds the inner body
// without its header; on failure, reply keeps its old text.
TEST_F(InternalPoolTest, ATunnelledReplyWhoseInnerHeaderDisagreesIsAFailure) {
  UseOnlyA();
  struct Case {
    const char* name;
    std::string datagram;
    int expected;
  };
  const Case cases[] = {
      {"states one byte more", Datagram(18, "abc", 20), -1},
      {"states one byte less", Datagram(18, "abc", 18), -1},
      {"shorter than a signalling header", std::string(10, '\0'), -1},
      {"exact", Datagram(18, "abc", 19), 0},
  };
  uint32_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_->SetTunnelHook([&](uint32_t, const std::string&) { return std::optional<std::string>(c.datagram); });
    Message request;
    request.header.sequence = seq++;
    request.header.command = 100;
    // The request body is a bare 16-byte signalling header stating its exact length.
    request.body = Datagram(17, "", 16);
    std::string reply = "untouched";
    EXPECT_EQ(pool_->InternalTransact(request, true, &reply), c.expected);
    EXPECT_EQ(reply, c.expected == 0 ? "abc" : "untouched");
  }
}

}  // namespace
