/*
 * Implements the real and virtual wait clocks on top of PollFor, a single-descriptor poll bounded
 * in real milliseconds. SteadyClock repeats PollFor against the steady clock until the deadline.
 * VirtualWaitClock polls only for its real grace period and, on a time-out, jumps its
 * mutex-guarded virtual time to the deadline. Once the deadline has passed, both still make one
 * zero-length poll, so a descriptor that is ready then counts as ready.
 */
#include "platform/sys/wait_clock.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace sys {
namespace {

class SteadyClock final : public WaitClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  Readiness WaitUntil(int fd, short events, TimePoint deadline) override {
    if (fd < 0) return Readiness::kError;
    for (;;) {
      const TimePoint now = Now();
      if (now >= deadline) return PollFor(fd, events, std::chrono::milliseconds(0));
      // Rounding up keeps 2.3 ms left from becoming a 2 ms poll and an extra round; any early
      // return is caught by the loop.
      Readiness r = PollFor(fd, events, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      if (r != Readiness::kTimeout) return r;
    }
  }
};

}  // namespace

WaitClock& SteadyWaitClock() {
  // Never destroyed: threads that outlive main (the process-wide media
  // workers) may still wait on it while the statics go.
  static auto* clock = new SteadyClock();
  return *clock;
}

Readiness PollFor(int fd, short events, std::chrono::milliseconds wait) {
  if (fd < 0) return Readiness::kError;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  pollfd p{fd, events, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative remainder is clamped to 0, because a negative timeout would make poll wait
    // forever.
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Readiness::kError;
    }
    if (n == 0) return Readiness::kTimeout;
    // Only POLLNVAL is an error; POLLERR and POLLHUP count as ready, so the caller sees the
    // failure on its next call.
    if (p.revents & POLLNVAL) return Readiness::kError;
    return Readiness::kReady;
  }
}

VirtualWaitClock::VirtualWaitClock(std::chrono::milliseconds real_grace)
    : start_(std::chrono::steady_clock::now()), now_(start_), real_grace_(real_grace) {}

WaitClock::TimePoint VirtualWaitClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

Readiness VirtualWaitClock::WaitUntil(int fd, short events, TimePoint deadline) {
  // Now() releases mu_ before the poll, so a waiting thread never holds the lock while it polls.
  if (Now() >= deadline) return PollFor(fd, events, std::chrono::milliseconds(0));
  Readiness r = PollFor(fd, events, real_grace_);
  if (r != Readiness::kTimeout) return r;
  std::lock_guard<std::mutex> lock(mu_);
  // max keeps time from going back when another thread's wait has already moved it past this
  // deadline.
  now_ = std::max(now_, deadline);
  return Readiness::kTimeout;
}

std::chrono::milliseconds VirtualWaitClock::Elapsed() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
}

void VirtualWaitClock::Advance(std::chrono::milliseconds by) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += by;
}

}  // namespace sys
