// TCP stream sockets over POSIX for the internal protocol and its local peer:
// open, connect with a time-out on a WaitClock, send and receive without
// SIGPIPE, a liveness peek, and listen/accept for the peer side.
//
// Plain functions over a descriptor; whoever opens one closes it (CloseSocket
// in udp_socket.h). Failures answer -1 with errno left as the failed system
// call set it, so callers can report the system's error text. Any thread.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sys/wait_clock.h"

namespace sys {

// Switches fd to non-blocking mode; false on failure.
bool SetNonBlocking(int fd);

// Connects fd to `to`. ConnectBlocking waits as long as the system does.
// ConnectUntil switches fd to non-blocking mode, starts the connection and
// waits for it on `clock` until `deadline`. Both answer 0 when connected,
// else the error number (ETIMEDOUT when the deadline passed, the socket's
// pending error when the attempt failed).
int ConnectBlocking(int fd, const sockaddr_in& to);
int ConnectUntil(int fd, const sockaddr_in& to, WaitClock& clock, WaitClock::TimePoint deadline);

// One send (MSG_NOSIGNAL is always added); bytes sent or -1. EINTR is retried.
long SendSome(int fd, const void* data, size_t length, int flags);
// One recv; bytes received, 0 when the peer has closed, or -1. EINTR is retried.
long ReceiveSome(int fd, void* buf, size_t cap, int flags);

enum class PeekState {
  kData,        // at least one byte is waiting
  kWouldBlock,  // nothing waiting, connection open
  kClosed,      // the peer has closed its side
  kError,       // the socket reports an error (errno holds it)
};
// Looks at what is waiting on a non-blocking fd without taking it.
PeekState PeekConnection(int fd);

// A listening socket on ip:port (port 0 picks a free one); -1 on failure.
int ListenTcp(const std::string& ip, uint16_t port, int backlog);
// Accepts one waiting connection as a non-blocking socket; -1 when none.
int AcceptTcp(int listen_fd);

}  // namespace sys
