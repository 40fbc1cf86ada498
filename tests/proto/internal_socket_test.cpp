// The internal protocol's socket wrapper over the TCP layer: connect
// outcomes, the liveness peek, whole-count receives on one monotonic
// deadline, and the log's rotation.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sys/tcp_socket.h"
#include "platform/sys/udp_socket.h"
#include "platform/sys/wait_clock.h"
#include "proto/internal/proto_log.h"
#include "proto/internal/sockp.h"
#include "tests/support/patient_wait_clock.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using proto::internal::CSocketP;
using testing_support::kPatience;
using testing_support::PatientWaitClock;

// A listening socket on loopback and the connections it accepted.
struct Listener {
  explicit Listener(int backlog = 8) : fd(sys::ListenTcp("127.0.0.1", 0, backlog)), port(sys::LocalPort(fd)) {}
  ~Listener() {
    for (int c : accepted) sys::CloseSocket(c);
    sys::CloseSocket(fd);
  }
  int Accept() {
    sys::PollFor(fd, POLLIN, kPatience);
    int c = sys::AcceptTcp(fd);
    if (c >= 0) accepted.push_back(c);
    return c;
  }
  int fd;
  uint16_t port;
  std::vector<int> accepted;
};

TEST(InternalSocketTest, ConnectOutcomes) {
  PatientWaitClock clock;  // every outcome here is an answer: none may time out
  Listener listener;
  CSocketP ok(clock);
  ok.create(AF_INET, SOCK_STREAM);
  EXPECT_NO_THROW(ok.connect("127.0.0.1", listener.port, 2));

  const uint16_t closed = [] {
    Listener gone;
    return gone.port;
  }();
  struct Case {
    const char* name;
    std::string ip;
    uint16_t port;
    int timeout_s;
    int error;
  };
  const Case cases[] = {
      {"refused, with a time-out", "127.0.0.1", closed, 2, ECONNREFUSED},
      {"refused, blocking", "127.0.0.1", closed, 0, ECONNREFUSED},
      {"address that does not parse", "", listener.port, 2, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSocketP s(clock);
    s.create(AF_INET, SOCK_STREAM);
    try {
      s.connect(c.ip, c.port, c.timeout_s);
      ADD_FAILURE() << "connected";
    } catch (const network::socket_error& e) {
      EXPECT_EQ(e.error(), c.error);
      EXPECT_NE(std::string(e.what()).find(" CSocketP::connect "), std::string::npos);
    }
  }
  EXPECT_EQ(clock.Elapsed(), 0ms);
}

TEST(InternalSocketTest, AConnectThatTimesOutIsAFailureAfterExactlyItsTimeOut) {
  // A listener that never accepts and has no room left: further connection
  // attempts get no answer at all. A connect not yet answered when its wait
  // begins counts as unanswered; one that was answered fills the queue.
  Listener full(0);
  std::vector<int> fillers;
  PatientWaitClock clock([](short) { return true; });
  bool timed_out = false;
  for (int i = 0; i < 16 && !timed_out; ++i) {
    CSocketP s(clock);
    s.create(AF_INET, SOCK_STREAM);
    const auto before = clock.Elapsed();
    try {
      s.connect("127.0.0.1", full.port, 2);
      fillers.push_back(::dup(s.handle()));  // keep the queue full
    } catch (const network::socket_error& e) {
      EXPECT_EQ(e.error(), ETIMEDOUT);
      EXPECT_EQ(clock.Elapsed() - before, 2000ms);
      timed_out = true;
    }
  }
  EXPECT_TRUE(timed_out);
  for (int fd : fillers) sys::CloseSocket(fd);
}

TEST(InternalSocketTest, LivenessReadsAnIdleConnectionAsAliveAndAClosedOneAsDead) {
  Listener listener;
  PatientWaitClock clock;  // the connect is answered, however slowly
  CSocketP s(clock);
  s.create(AF_INET, SOCK_STREAM);
  s.connect("127.0.0.1", listener.port, 2);
  s.set_nonblock();
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(s.test_read());  // nothing waiting: would block
  ASSERT_EQ(sys::SendSome(peer, "x", 1, 0), 1);
  ASSERT_EQ(sys::PollFor(s.handle(), POLLIN, kPatience), sys::Readiness::kReady);
  EXPECT_TRUE(s.test_read());  // a byte waiting, not taken
  char c = 0;
  EXPECT_EQ(s.receive(&c, 1, 0), 1);
  ::shutdown(peer, SHUT_WR);
  ASSERT_EQ(sys::PollFor(s.handle(), POLLIN, kPatience), sys::Readiness::kReady);
  EXPECT_FALSE(s.test_read());
}

TEST(InternalSocketTest, WholeCountReceivesShareOneDeadline) {
  Listener listener;
  std::atomic<bool> peer_silent{false};
  PatientWaitClock clock([&](short) { return peer_silent.load(); });
  CSocketP s(clock);
  s.create(AF_INET, SOCK_STREAM);
  s.connect("127.0.0.1", listener.port, 2);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  char buf[8] = {};
  ASSERT_EQ(sys::SendSome(peer, "abcd", 4, 0), 4);
  ASSERT_EQ(sys::SendSome(peer, "efgh", 4, 0), 4);
  EXPECT_EQ(s.receive_n(buf, 8, 3, 0), 8);
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
  EXPECT_EQ(clock.Elapsed(), 0ms);

  // Half of the count, then silence: the time-out, once, not per wait.
  ASSERT_EQ(sys::SendSome(peer, "abcd", 4, 0), 4);
  ASSERT_EQ(sys::PollFor(s.handle(), POLLIN, kPatience), sys::Readiness::kReady);
  peer_silent = true;
  EXPECT_EQ(s.receive_n(buf, 8, 3, 0), -1);
  EXPECT_EQ(clock.Elapsed(), 3000ms);
  EXPECT_EQ(s.receive_timeout(buf, 8, 2, 0), -1);
  EXPECT_EQ(clock.Elapsed(), 5000ms);

  // A peer that closes first ends the count at once.
  peer_silent = false;
  ::shutdown(peer, SHUT_WR);
  EXPECT_EQ(s.receive_n(buf, 8, 3, 0), -1);
  EXPECT_EQ(clock.Elapsed(), 5000ms);
}

TEST(InternalSocketTest, FailedCallsThrowWithTheSystemsErrorNumber) {
  CSocketP s;  // never created
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  char buf[4];
  const Case cases[] = {
      {"send", [&] { s.send("x", 1, 0); }, " CSocketP::send "},
      {"receive", [&] { s.receive(buf, 4, 0); }, " CSocketP::receive "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const network::socket_error& e) {
      EXPECT_EQ(e.error(), EBADF);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos);
    }
  }
  EXPECT_EQ(s.receive_timeout(buf, 4, 1, 0), -1);
  EXPECT_FALSE(s.test_read());
}

TEST(ProtoLogTest, WritesBelowTheThresholdAndRotatesAtTheSizeLimit) {
  const auto dir = std::filesystem::temp_directory_path() / ("proto_log_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "pool.log").string();
  auto& log = proto::internal::ProtoLog::Instance();

  log.Configure({});  // as the console runs it: nothing is written
  EXPECT_EQ(PROTO_LOG(0, "x"), 0);

  log.Configure({3, 1, path});
  EXPECT_EQ(PROTO_LOG(3, "not below the threshold"), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(PROTO_LOG(2, "first %d", 1), 0);
  EXPECT_EQ(PROTO_LOG(2, "second %s", "line"), 0);  // the first line reached the limit
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++files;
    if (e.path() != path) {
      EXPECT_EQ(e.path().string().rfind(path + ".", 0), 0u);
    }
  }
  EXPECT_EQ(files, 2u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("second line"), std::string::npos);
  EXPECT_EQ(text.find("first 1"), std::string::npos);

  log.Configure({3, 0, (dir / "missing" / "pool.log").string()});
  EXPECT_EQ(PROTO_LOG(0, "x"), -1);  // its folder is not there
  log.Configure({});
  std::filesystem::remove_all(dir);
}

}  // namespace
