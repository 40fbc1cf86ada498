// Test helpers for the signalling client: a clean client state with fast
// waits, a local PTT server, and protoc as an independent decoder of bodies.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "proto/signalling_client.h"
#include "proto/signalling_settings.h"
#include "tests/support/wait_until.h"
#include "tools/sim/ptt_server.h"

namespace signalling_test {

// Client state as after start-up, with the server port and waits given.
inline void ResetClient(uint16_t server_port, std::chrono::milliseconds probe_wait = std::chrono::milliseconds(50)) {
  proto::SignallingSettings s;
  s.server_port = server_port;
  s.probe_wait = probe_wait;
  s.member_status_pause = std::chrono::milliseconds(0);
  proto::SetSignallingSettings(s);
  proto::CurrentSessionKey = 0;
  proto::SetSignallingServerIp("");
}

// A command no peer knows: the PTT server records it and answers nothing.
inline constexpr uint32_t kEndMark = 9999;

// What the client sent to `server` (listening on ip) so far, proven whole: an
// end mark sent last through the client's socket must arrive behind it, so
// once the server has recorded the mark nothing sent before it is still on
// its way. Answers the packets recorded before the mark and clears the
// server's record.
inline std::vector<sim::ReceivedPacket> ReceivedBeforeEndMark(sim::PttServer& server, const std::string& ip) {
  EXPECT_EQ(proto::SendPttPacket("", kEndMark, ip, server.port(), 0), 0);
  std::vector<sim::ReceivedPacket> before;
  const bool marked = testing_support::WaitUntil([&] {
    const std::vector<sim::ReceivedPacket> all = server.Received();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].command != kEndMark) continue;
      before.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
    return false;
  });
  EXPECT_TRUE(marked) << "the end mark never reached the server";
  server.ClearReceived();
  return before;
}

// A fresh client (socket, settings) talking to a local PTT server on 127.0.0.1.
class SignallingWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<sim::PttServer>(sim::PttServer::Options{"127.0.0.1", 0});
    ASSERT_TRUE(server_->Start());
    ResetClient(server_->port());
    ASSERT_GE(proto::OpenPttSocket(), 0);
    proto::SetSignallingServerIp("127.0.0.1");
  }
  void TearDown() override {
    server_->Stop();
    proto::ClosePttSocket();
    proto::ResetSignallingSettings();
    proto::CurrentSessionKey = 0;
    proto::SetSignallingServerIp("");
  }
  // Waits for the n-th packet (1-based) and answers it.
  sim::ReceivedPacket Nth(size_t n) {
    EXPECT_TRUE(server_->WaitForReceived(n, testing_support::kPatience));
    auto all = server_->Received();
    return all.size() >= n ? all[n - 1] : sim::ReceivedPacket{};
  }
  std::unique_ptr<sim::PttServer> server_;
};

inline std::string ReadAll(FILE* f) {
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// Decodes body with protoc: `type` "ptt.X" decodes against the schema, an
// empty type decodes raw. Answers protoc's text output ("<failed>" on error).
inline std::string ProtocDecode(const std::string& type, const std::string& body) {
  // The schema beside the sources: from the test environment, or else from
  // where this header lies (tests/proto/ under the source tree).
  const char* src = std::getenv("PELMORA_SOURCE_DIR");
  std::string here = __FILE__;
  std::string dir = src ? std::string(src) + "/proto" : here.substr(0, here.rfind("/tests/")) + "/proto";
  char path[] = "/tmp/pelmora-body-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "<failed>";
  if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
    ::close(fd);
    return "<failed>";
  }
  ::close(fd);
  std::string cmd = type.empty() ? "protoc --decode_raw"
                                 : "protoc --decode=" + type + " -I '" + dir + "' protocal_msg.proto";
  cmd += std::string(" < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out = p ? ReadAll(p) : "<failed>";
  int rc = p ? pclose(p) : -1;
  ::unlink(path);
  return rc == 0 ? out : "<failed>" + out;
}

}  // namespace signalling_test
