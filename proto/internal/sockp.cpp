/*
 * Wraps each system step of CSocketP so that a failure throws socket_error with the step's name,
 * the strerror text and the error number, while waits answer -1 instead. Every wait goes through
 * the borrowed WaitClock against a deadline, and close resets the descriptor to -1 so the object
 * can be created again or destroyed afterwards.
 */
#include "proto/internal/sockp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/sys/tcp_socket.h"
#include "platform/sys/udp_socket.h"

namespace network {

socket_error::socket_error(const std::string& path, int line, const std::string& message, int32_t error)
    : std::runtime_error(path + std::to_string(line) + message), error_(error) {}

}  // namespace network

namespace proto::internal {
namespace {

constexpr const char* kPath = "proto/internal/sockp.cpp";

[[noreturn]] void Fail(int line, const std::string& what, int error) {
  throw network::socket_error(kPath, line, what + std::strerror(error), error);
}

}  // namespace

CSocketP::~CSocketP() { close(); }

int CSocketP::create(int family, int type) {
  // Closing first lets create run again on the same object without keeping the old descriptor;
  // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
  close();
  errno = 0;
  fd_ = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    fd_ = -1;
    Fail(__LINE__, "CSocketP::create: ", errno);
  }
  return 0;
}

void CSocketP::connect(const std::string& ip, uint16_t port, int timeout_s) {
  sockaddr_in to{};
  if (!sys::MakeIpv4Address(ip, port, &to)) Fail(__LINE__, " CSocketP::connect ", EINVAL);
  errno = 0;
  // The connect helpers return the error number themselves, so err, not errno, is what Fail
  // reports.
  int err = timeout_s <= 0
                ? sys::ConnectBlocking(fd_, to)
                : sys::ConnectUntil(fd_, to, *clock_, clock_->DeadlineIn(std::chrono::seconds(timeout_s)));
  if (err != 0) Fail(__LINE__, " CSocketP::connect ", err);
}

void CSocketP::set_nonblock() {
  errno = 0;
  if (!sys::SetNonBlocking(fd_)) Fail(__LINE__, " CSocketP::set_nonblock ", errno);
}

long CSocketP::send(const void* data, size_t length, int flags) {
  errno = 0;
  long n = sys::SendSome(fd_, data, length, flags);
  if (n < 0) Fail(__LINE__, " CSocketP::send ", errno);
  return n;
}

long CSocketP::receive(void* buf, size_t size, int flags) {
  errno = 0;
  long n = sys::ReceiveSome(fd_, buf, size, flags);
  if (n < 0) Fail(__LINE__, " CSocketP::receive ", errno);
  return n;
}

bool CSocketP::WaitReadable(sys::WaitClock::TimePoint deadline) {
  return clock_->WaitUntil(fd_, POLLIN, deadline) == sys::Readiness::kReady;
}

long CSocketP::receive_timeout(void* buf, size_t size, int timeout_s, int flags) {
  // The single receive after the wait may deliver fewer than size bytes, or 0 when the peer has
  // closed.
  if (!WaitReadable(clock_->DeadlineIn(std::chrono::seconds(timeout_s)))) return -1;
  return receive(buf, size, flags);
}

long CSocketP::receive_n(void* buf, size_t count, int timeout_s, int flags) {
  // The deadline is taken once and every wait in the loop shares it: with timeout_s 3 and data
  // arriving in pieces, the loop still gives up three seconds after it began.
  const auto deadline = clock_->DeadlineIn(std::chrono::seconds(timeout_s));
  auto* bytes = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < count) {
    if (!WaitReadable(deadline)) return -1;
    long n = receive(bytes + got, count - got, flags);
    // A closed peer stays readable forever; waiting on would spin.
    if (n == 0) return -1;
    got += static_cast<size_t>(n);
  }
  return static_cast<long>(count);
}

bool CSocketP::test_read() {
  errno = 0;
  switch (sys::PeekConnection(fd_)) {
    case sys::PeekState::kData:
    // Would-block means the connection is open with nothing waiting, which still counts as usable.
    case sys::PeekState::kWouldBlock:
      return true;
    case sys::PeekState::kClosed:
    case sys::PeekState::kError:
      return false;
  }
  return false;
}

void CSocketP::close() {
  sys::CloseSocket(fd_);
  // Resetting to -1 means the destructor's later close is handed -1, not the number just closed.
  fd_ = -1;
}

}  // namespace proto::internal
