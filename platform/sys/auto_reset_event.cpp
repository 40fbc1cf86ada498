#include "platform/sys/auto_reset_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace sys {

// EFD_SEMAPHORE is not used: a read takes the whole count, so several Set()
// calls before a Wait() leave one signal, as an auto-reset event does.
AutoResetEvent::AutoResetEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

AutoResetEvent::~AutoResetEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void AutoResetEvent::Set() {
  uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

bool AutoResetEvent::Wait(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    uint64_t count = 0;
    if (::read(fd_, &count, sizeof count) == sizeof count) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return false;
  }
}

void AutoResetEvent::Wait() {
  for (;;) {
    uint64_t count = 0;
    if (::read(fd_, &count, sizeof count) == sizeof count) return;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}

}  // namespace sys
