// The clock that socket waits run on: a monotonic "now" and a poll-based wait
// for one descriptor up to a deadline on that clock. Code that waits on a
// socket takes a WaitClock so that tests can put long time-outs on a virtual
// clock instead of sleeping through them.
//
// SteadyWaitClock() is the real one (std::chrono::steady_clock and poll), one
// process-wide object usable from any thread. VirtualWaitClock is the test
// backend: a wait that the descriptor does not end within a short real grace
// period moves virtual time to the deadline and answers a time-out at once.
// A VirtualWaitClock is owned by the test; it may be used from several
// threads (its time is guarded by a mutex).
#pragma once

#include <chrono>
#include <mutex>

namespace sys {

enum class Readiness {
  kReady,    // the descriptor shows one of the asked events (or an error/hang-up)
  kTimeout,  // the deadline passed first
  kError,    // the wait itself failed or the descriptor is not open
};

class WaitClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~WaitClock() = default;
  virtual TimePoint Now() = 0;
  // Waits until fd shows one of `events` (POLLIN, POLLOUT) or `deadline`
  // passes. Interrupted system waits are resumed, never reported.
  virtual Readiness WaitUntil(int fd, short events, TimePoint deadline) = 0;

  TimePoint DeadlineIn(std::chrono::milliseconds wait) { return Now() + wait; }
};

// The real clock: steady time and poll.
WaitClock& SteadyWaitClock();

// One poll for fd up to `wait` of real time, resumed after signals.
Readiness PollFor(int fd, short events, std::chrono::milliseconds wait);

class VirtualWaitClock : public WaitClock {
 public:
  // real_grace: how long one wait looks at the descriptor in real time before
  // it gives up and jumps to its deadline.
  explicit VirtualWaitClock(std::chrono::milliseconds real_grace = std::chrono::milliseconds(200));

  TimePoint Now() override;
  Readiness WaitUntil(int fd, short events, TimePoint deadline) override;

  // Virtual time passed since construction.
  std::chrono::milliseconds Elapsed();
  void Advance(std::chrono::milliseconds by);

 private:
  std::mutex mu_;
  TimePoint start_;
  TimePoint now_;
  std::chrono::milliseconds real_grace_;
};

}  // namespace sys
