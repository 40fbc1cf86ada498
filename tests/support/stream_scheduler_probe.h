// StreamSchedulerProbe: what tests read off a stream scheduler and set on it
// beyond its public interface: the full passes and the sources a pass
// served, whether the worker waits with nothing asked of it, the period of
// the full pass, whether its state lock is taken and whether it still holds
// a source. Any thread; borrows the scheduler, which must outlive each call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "media/voice/stream_scheduler.h"

namespace media {

class StreamSchedulerProbe {
 public:
  explicit StreamSchedulerProbe(StreamScheduler& scheduler) : s_(scheduler) {}

  // Full passes run so far.
  uint64_t FullPassCount() const { return s_.full_passes_.load(); }
  // Sources the last pass served (polled and considered): every listed one
  // in a full pass, those with news otherwise.
  size_t LastPassServed() const { return s_.last_served_.load(); }
  // True while the worker waits with no pass asked for: the next wake then
  // brings exactly the pass it asks for.
  bool Idle() const { return s_.waiting_.load() && !s_.wake_pending_.load(); }
  // How often the periodic full pass runs (2 s unless set).
  void SetFullPassPeriod(std::chrono::milliseconds period) { s_.full_period_ms_.store(period.count()); }
  // True once the scheduler holds no talk and no play source: every source
  // it took has been reaped (and is deleted by the end of that pass).
  bool HoldsNoSource() const {
    std::lock_guard<std::mutex> hold(s_.state_lock_);
    return s_.record_ == nullptr && s_.play_list_.empty();
  }
  // Whether some thread holds the state lock. Asked from a thread of its
  // own, so that the caller may be the holder (a source called under it).
  bool StateLockTaken() const {
    bool taken = false;
    std::thread asker([&] {
      taken = !s_.state_lock_.try_lock();
      if (!taken) s_.state_lock_.unlock();
    });
    asker.join();
    return taken;
  }

 private:
  StreamScheduler& s_;
};

}  // namespace media
