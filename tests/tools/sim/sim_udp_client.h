// The console's end of the demo service's UDP ports, as the tools' tests
// play it: a plain socket, the PTT datagrams and media heartbeats they send,
// and readers of what comes back.
//
// Plain functions and a class owning its socket; one thread each.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "proto/byte_buffer.h"
#include "proto/protocal_msg.pb.h"
#include "proto/ptt_command.h"
#include "proto/ptt_header.h"
#include "proto/signalling_client.h"
#include "tests/support/wait_until.h"

namespace sim_test {

inline constexpr uint32_t kConsoleUser = 1001;

// A UDP socket standing in for the console's end of one port.
class Client {
 public:
  Client() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next datagram; nullopt when none came within the patience.
  std::optional<std::string> Receive() {
    pollfd p{fd_, POLLIN, 0};
    const auto patience = std::chrono::milliseconds(testing_support::kPatience);
    if (::poll(&p, 1, static_cast<int>(patience.count())) != 1) return std::nullopt;
    std::string d(65536, '\0');
    const ssize_t n = ::recv(fd_, d.data(), d.size(), 0);
    if (n < 0) return std::nullopt;
    d.resize(static_cast<size_t>(n));
    return d;
  }

 private:
  int fd_;
};

inline std::string PttDatagram(uint32_t command, const std::string& body) {
  proto::ByteBuffer out;
  EXPECT_TRUE(proto::FramePttDatagram(body, command, out));
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Size());
}

// The command of a PTT datagram (0 when it has no whole header); *body gets
// what follows the header.
inline uint32_t PttCommandOf(const std::string& datagram, std::string* body = nullptr) {
  proto::ByteBuffer in;
  in.Append(reinterpret_cast<const uint8_t*>(datagram.data()), static_cast<uint32_t>(datagram.size()));
  proto::PttHeader header;
  if (!header.Parse(in)) return 0;
  if (body != nullptr) body->assign(reinterpret_cast<const char*>(in.ReadPtr()), in.Readable());
  return header.Command;
}

inline std::string Ping() {
  std::string body;
  proto::BuildPingRequest(kConsoleUser, 0, &body);
  return PttDatagram(proto::ToCode(proto::PttCommand::PingRequest), body);
}

inline std::string Join(uint32_t group) {
  ptt::GroupUserActionReq req;
  proto::FillBaseRequest(kConsoleUser, *req.mutable_baserequest());
  req.set_cmd(3);
  req.set_groupid(group);
  return PttDatagram(proto::ToCode(proto::PttCommand::GroupUserActionReq), req.SerializeAsString());
}

// A media heartbeat carrying `mark` where the server's reply echoes it.
inline std::string Heartbeat(uint8_t mark) {
  std::string h(16, '\0');
  h[0] = h[15] = 0x1C;
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>(kConsoleUser >> (24 - 8 * i));  // the user, big-endian
  h[11] = static_cast<char>(mark);
  return h;
}

inline bool IsHeartbeatReply(const std::string& d, uint8_t mark) {
  return d.size() == 20 && static_cast<uint8_t>(d[0]) == 0x1F && static_cast<uint8_t>(d[11]) == mark;
}

}  // namespace sim_test
