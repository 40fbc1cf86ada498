/*
 * Provides thin wrappers over TCP socket calls: a blocking connect and a deadline-bounded one,
 * send and receive that retry on EINTR, a non-blocking peek that classifies a connection, and a
 * non-blocking listening socket with its accept. The connect helpers answer 0 or an errno value.
 * SendSome, ReceiveSome and AcceptTcp answer the system call's result, with errno set on failure.
 * ListenTcp answers -1 on any failure. ConnectUntil leaves the socket non-blocking.
 */
#include "platform/sys/tcp_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys/udp_socket.h"

namespace sys {

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int ConnectBlocking(int fd, const sockaddr_in& to) {
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (r < 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

int ConnectUntil(int fd, const sockaddr_in& to, WaitClock& clock, WaitClock::TimePoint deadline) {
  if (!SetNonBlocking(fd)) return errno;
  // The socket is non-blocking by now, so connect returns at once, with 0 only when the connection
  // completed immediately.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
  // EINTR leaves the connection going on, like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  switch (clock.WaitUntil(fd, POLLOUT, deadline)) {
    case Readiness::kTimeout:
      return ETIMEDOUT;
    case Readiness::kError:
      // A poll error that left errno at 0 is reported as EBADF, so the caller never reads 0, which
      // would mean connected.
      return errno != 0 ? errno : EBADF;
    case Readiness::kReady:
      break;
  }
  // Writable means the attempt ended; whether it succeeded is the socket's
  // pending error.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

long SendSome(int fd, const void* data, size_t length, int flags) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL stops a send to a closed peer from raising SIGPIPE; the send fails with EPIPE
    // instead.
    n = ::send(fd, data, length, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long ReceiveSome(int fd, void* buf, size_t cap, int flags) {
  ssize_t n;
  do {
    n = ::recv(fd, buf, cap, flags);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

PeekState PeekConnection(int fd) {
  char probe[32];
  // MSG_PEEK leaves the bytes for the next read, and MSG_DONTWAIT keeps the probe from blocking
  // even on a blocking socket.
  long n = ReceiveSome(fd, probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return PeekState::kData;
  if (n == 0) return PeekState::kClosed;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return PeekState::kWouldBlock;
  return PeekState::kError;
}

int ListenTcp(const std::string& ip, uint16_t port, int backlog) {
  sockaddr_in addr{};
  if (!MakeIpv4Address(ip, port, &addr)) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int AcceptTcp(int listen_fd) {
  int fd;
  do {
    fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace sys
