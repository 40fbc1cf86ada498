#include "platform/audio/pace_clock.h"

#include <thread>

namespace audio {

PaceClock::Duration SteadyPaceClock::Now() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

void SteadyPaceClock::WaitUntil(std::unique_lock<std::mutex>& lock, PaceWaiter& waiter, Duration deadline) {
  if (deadline == kForever) {
    waiter.cv->wait(lock);
    return;
  }
  waiter.cv->wait_until(lock, std::chrono::steady_clock::time_point(
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
}

PaceClock& SystemPaceClock() {
  // Never destroyed: device threads of objects that live until the process
  // ends (the media engine's sound card) may still ask it the time while
  // static destructors run.
  static SteadyPaceClock* clock = new SteadyPaceClock;
  return *clock;
}

PaceClock::Duration VirtualPaceClock::Now() { return Duration(now_ns_.load()); }

void VirtualPaceClock::WaitUntil(std::unique_lock<std::mutex>& lock, PaceWaiter& waiter, Duration deadline) {
  if (Now() >= deadline) return;
  // Advance moves the time and the epoch before it takes the device's mutex
  // to notify, so a device that saw the old time under its mutex is woken,
  // and it counts as settled only once it waits again after that.
  waiter.settled_epoch.store(epoch_.load());
  waiter.cv->wait(lock);
}

void VirtualPaceClock::Subscribe(PaceWaiter* waiter) {
  std::lock_guard<std::mutex> hold(waiters_mu_);
  waiters_.insert(waiter);
}

void VirtualPaceClock::Unsubscribe(PaceWaiter* waiter) {
  std::lock_guard<std::mutex> hold(waiters_mu_);
  waiters_.erase(waiter);
}

bool VirtualPaceClock::Advance(Duration d) {
  now_ns_.fetch_add(d.count());
  return Settle();
}

bool VirtualPaceClock::Settle() {
  const uint64_t epoch = epoch_.fetch_add(1) + 1;
  {
    std::lock_guard<std::mutex> hold(waiters_mu_);
    for (PaceWaiter* w : waiters_) {
      std::lock_guard<std::mutex> device(*w->mu);
      w->cv->notify_all();
    }
  }
  // Only a hung device reaches the limit; a loaded machine merely gets there later.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    bool settled = true;
    {
      std::lock_guard<std::mutex> hold(waiters_mu_);
      for (PaceWaiter* w : waiters_) settled = settled && w->settled_epoch.load() >= epoch;
    }
    if (settled) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace audio
