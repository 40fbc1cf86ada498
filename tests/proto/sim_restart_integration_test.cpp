// The local peers can be stopped and started again and then serve as before:
// the stop signal of the first run must not reach the second.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/http/http_get.h"
#include "proto/signalling_client.h"
#include "tests/proto/signalling_test_env.h"
#include "tests/support/wait_until.h"
#include "tools/sim/http_server.h"
#include "tools/sim/ptt_server.h"
#include "tools/sim/server_lookup.h"

namespace {

// The port is read only after the second Start, since a server bound to port 0 may get a different
// port on each run.
TEST(SimRestartTest, PttServerAnswersAfterARestart) {
  sim::PttServer server(sim::PttServer::Options{"127.0.0.1", 0});
  ASSERT_TRUE(server.Start());
  server.Stop();
  ASSERT_TRUE(server.Start());
  signalling_test::ResetClient(server.port());
  ASSERT_GE(proto::OpenPttSocket(), 0);
  proto::SetSignallingServerIp("127.0.0.1");

  proto::SendPing(1001);
  // Recording the ping alone would not prove the restarted server works; the datagram read back
  // below shows it also answers.
  EXPECT_TRUE(server.WaitForReceived(1, testing_support::kPatience));
  proto::ByteBuffer reply;
  EXPECT_EQ(proto::ReceiveFromPttServer(testing_support::kPatience, reply), proto::PttReceiveResult::kDatagram);

  server.Stop();
  proto::ClosePttSocket();
  proto::ResetSignallingSettings();
  proto::SetSignallingServerIp("");
}

TEST(SimRestartTest, HttpServerAnswersAfterARestart) {
  // The proxy variables are cleared first, so no proxy setting from the environment takes part in
  // the loopback request.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  sim::HttpServer server(sim::HttpServer::Options{"127.0.0.1", 0});
  // The lookup serves this exact string at kServerLookupPath, and the GET after the restart must
  // read it back unchanged.
  sim::ServerLookup lookup(server, "127.0.0.1;127.0.0.1");
  ASSERT_TRUE(server.Start());
  server.Stop();
  ASSERT_TRUE(server.Start());
  http::SetHttpTimeouts({testing_support::kPatience, testing_support::kPatience});
  EXPECT_EQ(http::HttpGet("127.0.0.1", server.port(), sim::kServerLookupPath, "GET",
                          {testing_support::kPatience, 4096}), "127.0.0.1;127.0.0.1");
  // The timeouts are put back to their defaults with {} before Stop, so later tests don't inherit
  // the short waits.
  http::SetHttpTimeouts({});
  server.Stop();
}

}  // namespace
