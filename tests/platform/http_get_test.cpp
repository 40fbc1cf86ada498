// HttpGet and HttpFetch against the local web server and a scripted peer:
// bodies and statuses whatever the status, bytes by count, the agent name, no
// credentials, refused hosts and objects, and each call's deadline and cap.
#include <gtest/gtest.h>

#include "tests/support/reserved_tcp_port.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/http/http_get.h"
#include "platform/sys/udp_socket.h"
#include "tests/support/scripted_http_peer.h"
#include "tests/support/wait_until.h"
#include "tools/sim/http_server.h"

namespace {

// Most calls share these limits: a 10-second deadline and a cap of 1 << 20 = 1048576 bytes. The
// limit tests pass their own.
constexpr http::HttpLimits kLimits{std::chrono::seconds(10), 1 << 20};

class HttpGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the proxy variables so that no proxy setting from the environment sits between the
    // client and the local server.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    // Port 0 lets the server take any free port, which the fixture reads back through port().
    server_ = std::make_unique<sim::HttpServer>(sim::HttpServer::Options{"127.0.0.1", 0});
    server_->Handle("/page", [](const sim::HttpRequest&) { return sim::HttpResponse{200, "text/plain", "hello", {}}; });
    server_->Handle("/missing", [](const sim::HttpRequest&) {
      return sim::HttpResponse{404, "text/html", "<html>Not Found</html>", {}};
    });
    server_->Handle("/binary", [](const sim::HttpRequest&) {
      std::string body;
      // Every seventh byte (i = 0, 7, 14, …) is NUL and the rest are letters 'a' + i % 26, so i =
      // 1 gives 'b'. Any cut at a NUL or at a buffer size would shorten the 5000 bytes.
      for (int i = 0; i < 5000; ++i) body += static_cast<char>(i % 7 == 0 ? '\0' : 'a' + i % 26);
      return sim::HttpResponse{200, "application/octet-stream", body, {}};
    });
    server_->Handle("/moved", [](const sim::HttpRequest&) {
      return sim::HttpResponse{302, "text/html", "moved", {{"Location", "/page"}}};
    });
    // Captures this so that secret_path_ is read when the request comes in. The redirect points at
    // the temp file the fixture wrote "secret" into.
    server_->Handle("/to-file", [this](const sim::HttpRequest&) {
      return sim::HttpResponse{302, "text/html", "moved", {{"Location", "file://" + secret_path_}}};
    });
    // An ASSERT in SetUp ends the test before its body runs if the server cannot start.
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // Puts the time-outs back to their defaults so that short ones set by one test do not carry
    // into the next.
    http::SetHttpTimeouts({});
    ::unlink(secret_path_.c_str());
  }
  std::string Get(const std::string& object) { return http::HttpGet("127.0.0.1", server_->port(), object, "GET", kLimits); }
  std::unique_ptr<sim::HttpServer> server_;
  // Set by the member initializer when the fixture is built, so it already names a file when SetUp
  // registers the redirect to it.
  std::string secret_path_ = MakeSecretFile();

 private:
  // mkstemp replaces the XXXXXX in place and opens the file. If it fails, nothing is written and
  // the path is returned as it stands.
  static std::string MakeSecretFile() {
    char path[] = "/tmp/pelmora-secret-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, "secret", 6), 6);
      ::close(fd);
    }
    return path;
  }
};

TEST_F(HttpGetTest, AnswersTheBodyWhateverTheStatus) {
  EXPECT_EQ(Get("/page"), "hello");
  EXPECT_EQ(Get("/missing"), "<html>Not Found</html>");
  // A path with no handler gets the server's own 404 page, and that page is still returned as the
  // body.
  EXPECT_EQ(Get("/nowhere"), "<html><head><title>404 Not Found</title></head><body>Not Found</body></html>");
}

TEST_F(HttpGetTest, FollowsRedirectsOverHttpOnly) {
  EXPECT_EQ(Get("/moved"), "hello");
  // A redirect to a file: URL is not followed: the call answers empty, so the secret file's text
  // never comes back.
  EXPECT_EQ(Get("/to-file"), "");
}

TEST_F(HttpGetTest, KeepsZeroBytesAndLongBodiesWhole) {
  const std::string body = Get("/binary");
  ASSERT_EQ(body.size(), 5000u);
  EXPECT_EQ(body[0], '\0');
  EXPECT_EQ(body[1], 'b');
  // Worked case: 4999 % 7 = 1, which is not zero, and 4999 % 26 = 7, so the last byte is 'a' + 7 =
  // 'h'.
  EXPECT_EQ(body[4999], static_cast<char>(4999 % 7 == 0 ? '\0' : 'a' + 4999 % 26));
}

TEST_F(HttpGetTest, SendsTheAgentNameAndNoCredentials) {
  EXPECT_EQ(Get("/page?name=1001&lgtype=index"), "hello");
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/page?name=1001&lgtype=index");
  // The expected agent name is exactly this string, space included.
  EXPECT_EQ(requests[0].headers["user-agent"], "User -Agent");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  EXPECT_EQ(requests[0].headers["host"], "127.0.0.1:" + std::to_string(server_->port()));
}

TEST_F(HttpGetTest, RefusesControlCharactersAndHostsThatAreNotJustHosts) {
  const int port = server_->port();
  struct Case {
    const char* name;
    std::string host;
    int port;
    std::string object;
    std::string verb;
  };
  // Each case must be refused before anything is sent, which is checked at the end. 65536 + port
  // would reach the live server if the port were cut to 16 bits.
  const Case cases[] = {
      {"line break in object", "127.0.0.1", port, "/page\r\nX-Injected: 1", "GET"},
      {"line feed in host", "127.0.0.1\n", port, "/page", "GET"},
      {"NUL in object", "127.0.0.1", port, std::string("/page\0x", 7), "GET"},
      {"DEL in object", "127.0.0.1", port, "/page\x7f", "GET"},
      {"tab in host", "127.0.0.1\t", port, "/page", "GET"},
      {"user in host", "user:pw@127.0.0.1", port, "/page", "GET"},
      {"path in host", "127.0.0.1:" + std::to_string(port) + "/page#", port, "/x", "GET"},
      {"empty host", "", port, "/page", "GET"},
      {"port 0", "127.0.0.1", 0, "/page", "GET"},
      {"port beyond 16 bits", "127.0.0.1", 65536 + port, "/page", "GET"},
      {"verb with line break", "127.0.0.1", port, "/page", "GET\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::HttpGet(c.host, c.port, c.object, c.verb, kLimits), "");
  }
  // Every case was refused before connecting, so the server has logged no request at all.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(HttpGetTest, FailsEmptyWhenNothingListensOrNothingIsAnswered) {
  // A port that was free a moment ago: the connection is refused.
  testing_support::ReservedTcpPort reserved;
  ASSERT_TRUE(reserved.ok());
  const int fd = reserved.fd();
  const int free_port = reserved.port();
  EXPECT_EQ(http::HttpGet("127.0.0.1", free_port, "/page", "GET", kLimits), "");

  // Listening but never answering: the read time-out ends the request.
  ASSERT_EQ(::listen(fd, 4), 0);
  // Both time-outs are 1000 ms, so the silent listener ends the call in about a second rather than
  // at the 10-second deadline.
  http::SetHttpTimeouts({std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)});
  EXPECT_EQ(http::HttpGet("127.0.0.1", free_port, "/page", "GET", kLimits), "");
}

TEST_F(HttpGetTest, FetchReportsTheStatusWithTheBody) {
  const http::HttpReply missing = http::HttpFetch("127.0.0.1", server_->port(), "/missing", "GET", kLimits);
  EXPECT_TRUE(missing.ok());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "<html>Not Found</html>");
  const http::HttpReply moved = http::HttpFetch("127.0.0.1", server_->port(), "/moved", "GET", kLimits);
  EXPECT_EQ(moved.status, 200);  // the final reply's, after the redirect
  EXPECT_EQ(moved.body, "hello");
  const http::HttpReply refused = http::HttpFetch("", server_->port(), "/page", "GET", kLimits);
  // An empty host is refused before any request, so no status is known and it stays 0.
  EXPECT_EQ(refused.failure, http::HttpFailure::kRefused);
  EXPECT_EQ(refused.status, 0);
}

TEST_F(HttpGetTest, AnnouncedBodyOverTheCapIsRefusedWhole) {
  const std::string big(200 * 1024, 'b');
  server_->Handle("/big", [&](const sim::HttpRequest&) { return sim::HttpResponse{200, "text/plain", big, {}}; });
  struct Case {
    size_t cap;
    http::HttpFailure failure;
    size_t kept;
  };
  // Cases: a cap equal to the 204800-byte body passes it whole, while one byte under fails with
  // nothing kept. The status is 200 in every case, because the headers were read before the cap
  // was applied.
  const Case cases[] = {
      {big.size(), http::HttpFailure::kNone, big.size()},
      {big.size() - 1, http::HttpFailure::kTooLarge, 0},
      {64 * 1024, http::HttpFailure::kTooLarge, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    const http::HttpReply reply =
        http::HttpFetch("127.0.0.1", server_->port(), "/big", "GET", {std::chrono::seconds(10), c.cap});
    EXPECT_EQ(reply.failure, c.failure);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), c.kept);
  }
  // HttpGet gives no partial body when the cap is exceeded; it answers empty.
  EXPECT_EQ(http::HttpGet("127.0.0.1", server_->port(), "/big", "GET", {std::chrono::seconds(10), 1024}), "");
}

TEST(HttpLimitsTest, EndlessBodyOfUnknownLengthStopsAtTheCap) {
  constexpr size_t kChunk = 16 * 1024;
  // 4096 chunks of 16 KiB make 64 MiB, against a cap of 100 KiB.
  constexpr int kChunks = 4096;  // 64 MiB: far more than the cap
  std::atomic<size_t> sent{0};
  http::HttpReply reply;
  {
    testing_support::ScriptedHttpPeer peer([&](testing_support::ScriptedConnection& conn) {
      // No Content-Length and Connection: close, so the length is unknown until the peer closes.
      if (!conn.ReadRequest() || !conn.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
      const std::string chunk(kChunk, 'z');
      // Stops at the first failed Send; sent counts only the chunks the peer got out.
      for (int i = 0; i < kChunks && conn.Send(chunk); ++i) sent += chunk.size();
    });
    // The peer is destroyed at the end of this block, before sent is read.
    reply = http::HttpFetch("127.0.0.1", peer.port(), "/stream", "GET", {std::chrono::seconds(20), 100 * 1024});
  }
  EXPECT_EQ(reply.failure, http::HttpFailure::kTooLarge);
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.empty());
  EXPECT_LT(sent.load(), kChunk * kChunks);  // the client hung up instead of reading on
}

TEST(HttpLimitsTest, TrickleThatNeverStallsEndsAtTheDeadline) {
  // A byte every 50 ms keeps the read time-out from ever firing; the body
  // would take hours. The call's deadline is the time under test: it only
  // has to outlast the headers, which come at once.
  testing_support::ScriptedHttpPeer peer([](testing_support::ScriptedConnection& conn) {
    if (!conn.ReadRequest() || !conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
    // Sends one byte and waits 50 ms for the client to go, repeating until it has.
    while (conn.Send("x") && !conn.ClientGone(std::chrono::milliseconds(50))) {
    }
  });
  // Both time-outs get kPatience, so only the 2-second call deadline can end the call.
  http::SetHttpTimeouts({testing_support::kPatience, testing_support::kPatience});
  const http::HttpReply reply =
      http::HttpFetch("127.0.0.1", peer.port(), "/slow", "GET", {std::chrono::seconds(2), 1 << 20});
  http::SetHttpTimeouts({});
  EXPECT_EQ(reply.failure, http::HttpFailure::kDeadline);
  EXPECT_EQ(reply.status, 200);
  // A deadline failure is described as "timed out".
  EXPECT_STREQ(http::DescribeHttpFailure(reply.failure), "timed out");
}

TEST(HttpLimitsTest, SilenceAfterTheHeadersIsAStallNotADeadline) {
  testing_support::ScriptedHttpPeer peer([](testing_support::ScriptedConnection& conn) {
    if (!conn.ReadRequest() || !conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")) return;
    // Sends nothing after the headers and waits up to 30 s for the client to hang up.
    conn.ClientGone(std::chrono::seconds(30));
  });
  // The read time-out is the time under test; the deadline is one only a fault reaches.
  http::SetHttpTimeouts({testing_support::kPatience, std::chrono::milliseconds(1000)});
  const http::HttpReply reply =
      http::HttpFetch("127.0.0.1", peer.port(), "/quiet", "GET", {testing_support::kPatience, 1 << 20});
  http::SetHttpTimeouts({});
  EXPECT_EQ(reply.failure, http::HttpFailure::kStalled);
  EXPECT_EQ(reply.status, 200);
}

TEST(HttpLimitsTest, NothingListeningIsAConnectFailure) {
  testing_support::ReservedTcpPort nobody;
  ASSERT_TRUE(nobody.ok());
  const http::HttpReply reply = http::HttpFetch("127.0.0.1", nobody.port(), "/", "GET", kLimits);
  // Nothing listening is reported as kConnect, which is distinct from the kRefused given to an
  // empty host.
  EXPECT_EQ(reply.failure, http::HttpFailure::kConnect);
  EXPECT_EQ(reply.status, 0);
}

}  // namespace
