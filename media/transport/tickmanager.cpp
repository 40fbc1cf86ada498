/*
 * Provides two leaked process-wide tick managers and converts milliseconds to whole ticks,
 * rounding up.
 */
#include "media/transport/tickmanager.h"

#include <algorithm>

namespace media {

TickManager& TickManager::Instance1000() {
  static TickManager* manager = new TickManager(1000);  // lives to the end of the process
  return *manager;
}

TickManager& TickManager::Instance20() {
  static TickManager* manager = new TickManager(20);
  return *manager;
}

int TickManager::Add(TickCounter* counter) { return 1; }

void TickManager::Remove(TickCounter* counter) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(counters_.begin(), counters_.end(), counter);
  if (it != counters_.end()) counters_.erase(it);
}

uint32_t TickManager::MsToTicks(uint32_t ms) const {
  // A zero tick length answers 0 rather than dividing by zero.
  if (tick_ms_ == 0) return 0;
  // On the 20-ms manager, 50 ms gives 2 whole ticks plus 1 for the remainder, so 3.
  return ms / tick_ms_ + (ms % tick_ms_ != 0 ? 1 : 0);
}

}  // namespace media
