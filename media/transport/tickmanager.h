// Software timer counters and their manager.
//
// Inert on purpose: adding a counter to a TickManager registers nothing: no manager ever holds a
// counter and no timer thread is started, so no counter ever ticks. Queue
// timeouts and heartbeat retries therefore never fire; queues end through their
// end-of-stream judge or StartCloseTimer(0), heartbeats are re-sent by the
// shell's periodic reset. The counters keep their tick logic for that design.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace media {

// Actions a counter answers from OnTick.
enum TickAction : int {
  kTickRestart = 0,      // start counting again from 0
  kTickContinue = 1,     // keep counting
  kTickRemove = 2,       // remove the counter
  kTickRemoveReadd = 3,  // remove it and add it again with its count at 0
};

class TickCounter {
 public:
  virtual ~TickCounter() = default;
  // Called by a manager with the ticks counted so far; answers a TickAction.
  virtual int OnTick(uint32_t ticks) = 0;
  uint32_t Ticks() const { return ticks_; }
  void SetTicks(uint32_t ticks) { ticks_ = ticks; }

 private:
  uint32_t ticks_ = 0;
};

class TickManager {
 public:
  explicit TickManager(uint32_t tick_ms) : tick_ms_(tick_ms) {}

  // The process-wide managers, made on first use from any thread. Every user
  // in this system takes the 1000-ms one.
  static TickManager& Instance1000();
  static TickManager& Instance20();

  // Registers nothing; answers 1.
  int Add(TickCounter* counter);
  // Removes the first occurrence of counter (there never is one, since Add
  // registers nothing).
  void Remove(TickCounter* counter);

  uint32_t TickLength() const { return tick_ms_; }
  void SetTickLength(uint32_t ms) { tick_ms_ = ms; }
  // ms in ticks of this manager, rounded up (20000 -> 20, 2500 -> 3 on 1000 ms).
  uint32_t MsToTicks(uint32_t ms) const;

 private:
  std::mutex mu_;
  std::vector<TickCounter*> counters_;
  uint32_t tick_ms_;
};

}  // namespace media
