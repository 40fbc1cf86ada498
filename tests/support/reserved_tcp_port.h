// A loopback TCP port that is bound but not listening: a connection to it is
// refused at once, so tests get "nothing listens there" without guessing a
// free port; the test may still listen on it later through fd(). Closed with
// the object.
// Thread: the test's.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "platform/sys/udp_socket.h"

namespace testing_support {

class ReservedTcpPort {
 public:
  ReservedTcpPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    if (fd_ < 0 || !sys::MakeIpv4Address("127.0.0.1", 0, &addr) ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return;
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin_port);
  }
  ~ReservedTcpPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReservedTcpPort(const ReservedTcpPort&) = delete;
  ReservedTcpPort& operator=(const ReservedTcpPort&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testing_support
