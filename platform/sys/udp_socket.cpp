#include "platform/sys/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sys {

int OpenUdpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd >= 0 ? fd : -1;
}

bool BindUdpSocket(int fd, const std::string& ip, uint16_t port) {
  sockaddr_in addr{};
  if (!MakeIpv4Address(ip, port, &addr)) return false;
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

void CloseSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

bool ConnectUdpSocket(int fd, const sockaddr_in& peer) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
}

bool DisconnectUdpSocket(int fd) {
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  return ::connect(fd, &unspecified, sizeof unspecified) == 0;
}

WaitResult WaitReadable(int fd, std::chrono::milliseconds wait, int wake_fd) {
  if (fd < 0) return WaitResult::kError;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t count = wake_fd >= 0 ? 2 : 1;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int n = ::poll(fds, count, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kError;
    }
    if (n == 0) return WaitResult::kTimeout;
    if (count == 2 && (fds[1].revents & POLLIN)) return WaitResult::kWoken;
    if (fds[0].revents & POLLNVAL) return WaitResult::kError;
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) return WaitResult::kReadable;
    return WaitResult::kError;
  }
}

long SendDatagram(int fd, const void* data, size_t length, const sockaddr_in& to) {
  ssize_t n;
  // A tied socket reports the peer's refusal of an earlier datagram (an ICMP
  // port unreachable) as the failure of the next send, which has then not
  // gone out: it is tried once more.
  bool refusal_taken = false;
  for (;;) {
    n = ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno != ECONNREFUSED || refusal_taken) break;
    refusal_taken = true;
  }
  return n < 0 ? -1 : static_cast<long>(n);
}

ReceiveStatus ReceiveDatagram(int fd, void* buf, size_t cap, size_t* length, sockaddr_in* from) {
  sockaddr_in src{};
  socklen_t len = sizeof src;
  ssize_t n;
  // MSG_TRUNC makes the system answer the datagram's real length, so that a
  // datagram larger than the buffer is seen instead of silently cut short.
  do {
    n = ::recvfrom(fd, buf, cap, MSG_TRUNC, reinterpret_cast<sockaddr*>(&src), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReceiveStatus::kWouldBlock : ReceiveStatus::kError;
  }
  if (from != nullptr) *from = src;
  if (length != nullptr) *length = static_cast<size_t>(n);
  if (static_cast<size_t>(n) > cap) return ReceiveStatus::kOversized;
  return ReceiveStatus::kOk;
}

bool ParseIpv4(std::string_view text, in_addr* out) {
  // White space may follow the address (a reply line's break), nothing else:
  // the system's inet_aton would also take any text after a blank.
  size_t end = text.find_first_of(" \t\r\n\v\f");
  if (end == std::string_view::npos) end = text.size();
  if (text.find_first_not_of(" \t\r\n\v\f", end) != std::string_view::npos) return false;
  std::string copy(text.substr(0, end));
  if (copy.empty() || copy.find('\0') != std::string::npos) return false;
  in_addr addr{};
  if (::inet_aton(copy.c_str(), &addr) == 0) return false;
  if (out != nullptr) *out = addr;
  return true;
}

bool MakeIpv4Address(std::string_view ip, uint16_t port, sockaddr_in* out) {
  in_addr addr{};
  if (!ParseIpv4(ip, &addr)) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = addr;
  *out = sa;
  return true;
}

std::string FormatIpv4(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

}  // namespace sys
