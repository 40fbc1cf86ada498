// CSocketP: the internal protocol's TCP socket, one descriptor that it owns
// and closes, with the connect, send and receive steps the server pool uses.
// Failures of the system calls throw network::socket_error carrying the
// error number; waits answer -1 instead. All waits run on a WaitClock with a
// monotonic deadline (the clock is borrowed and must outlive the socket), so
// a whole-count receive never waits longer than its time-out in total.
//
// One thread at a time per object (the pool that owns it serves one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/sys/wait_clock.h"

namespace network {

// "<path><line><message>", and the error number of the failed call.
class socket_error : public std::runtime_error {
 public:
  socket_error(const std::string& path, int line, const std::string& message, int32_t error);
  int32_t error() const { return error_; }

 private:
  int32_t error_;
};

}  // namespace network

namespace proto::internal {

class CSocketP {
 public:
  explicit CSocketP(sys::WaitClock& clock = sys::SteadyWaitClock()) : clock_(&clock) {}
  ~CSocketP();
  CSocketP(const CSocketP&) = delete;
  CSocketP& operator=(const CSocketP&) = delete;

  // Closes any open socket and opens a new one (family AF_INET, type
  // SOCK_STREAM or SOCK_DGRAM). Answers 0; throws when the system refuses.
  int create(int family, int type);
  // Connects to ip:port. timeout_s 0 connects in blocking mode; above 0 the
  // socket becomes non-blocking and the connection must complete within the
  // time-out. Throws on failure, a timed-out connection included.
  void connect(const std::string& ip, uint16_t port, int timeout_s);
  void set_nonblock();
  // One send / one receive; throw on failure. receive answers 0 when the peer
  // has closed.
  long send(const void* data, size_t length, int flags);
  long receive(void* buf, size_t size, int flags);
  // Waits up to timeout_s for data, then one receive; -1 when the wait fails
  // or times out.
  long receive_timeout(void* buf, size_t size, int timeout_s, int flags);
  // Receives exactly count bytes within timeout_s in all; answers count, or
  // -1 when the time runs out, a wait fails or the peer closes first.
  long receive_n(void* buf, size_t count, int timeout_s, int flags);
  // True while the connection is usable: bytes waiting, or nothing waiting
  // on an open connection. False when the peer has closed or the socket
  // reports an error.
  bool test_read();
  void close();

  int handle() const { return fd_; }
  sys::WaitClock& clock() { return *clock_; }

 private:
  // Waits for data until deadline; false on time-out or a failed wait.
  bool WaitReadable(sys::WaitClock::TimePoint deadline);

  int fd_ = -1;
  sys::WaitClock* clock_;
};

}  // namespace proto::internal
