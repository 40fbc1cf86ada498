// The clock that paces the null and file devices, so that they play and
// capture in real time. Tests install a VirtualPaceClock and move time by hand.
//
// A device thread does every wait through its clock with its own mutex held:
// WaitUntil returns when the clock has reached the deadline, when the
// device's condition variable was notified, or spuriously; the device then
// re-checks its state. A virtual clock wakes every registered device when
// time moves, and Advance returns once each of them has looked at the new
// time and is waiting again, so that a test sees the devices settled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace audio {

// One device thread's wait, as its clock knows it.
struct PaceWaiter {
  std::mutex* mu = nullptr;
  std::condition_variable* cv = nullptr;
  std::atomic<uint64_t> settled_epoch{0};  // virtual clock: last epoch it waited in
};

class PaceClock {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr Duration kForever = Duration::max();
  virtual ~PaceClock() = default;
  virtual Duration Now() = 0;
  // With lock (on waiter.mu) held; kForever waits for a notify only.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, PaceWaiter& waiter, Duration deadline) = 0;
  // Devices register their waiter for their thread's life. Called without
  // the device's mutex held.
  virtual void Subscribe(PaceWaiter*) {}
  virtual void Unsubscribe(PaceWaiter*) {}
};

// Real time (the monotonic clock).
class SteadyPaceClock : public PaceClock {
 public:
  Duration Now() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, PaceWaiter& waiter, Duration deadline) override;
};
PaceClock& SystemPaceClock();

// Time that moves only when Advance is called. Thread-safe.
class VirtualPaceClock : public PaceClock {
 public:
  Duration Now() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, PaceWaiter& waiter, Duration deadline) override;
  void Subscribe(PaceWaiter* waiter) override;
  void Unsubscribe(PaceWaiter* waiter) override;
  // Moves time on, wakes every device and waits until each has run what fell
  // due and waits again. False when a device did not within 30 s of real
  // time (a device thread that hangs): only then may the devices still be
  // busy when it returns.
  bool Advance(Duration d);
  // Waits the same way without moving time (after writing to a device).
  bool Settle();

 private:
  std::atomic<int64_t> now_ns_{0};
  std::atomic<uint64_t> epoch_{1};
  std::mutex waiters_mu_;  // taken before any device's mutex, never after
  std::set<PaceWaiter*> waiters_;
};

}  // namespace audio
