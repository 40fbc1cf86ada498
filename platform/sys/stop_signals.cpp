/*
 * Builds the stop-signal set and posix_spawn attributes whose POSIX_SPAWN_SETSIGMASK flag gives
 * the child the empty mask prepared here.
 */
#include "platform/sys/stop_signals.h"

namespace sys {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

ChildSpawnAttributes::ChildSpawnAttributes() {
  posix_spawnattr_init(&attr_);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK);
}

ChildSpawnAttributes::~ChildSpawnAttributes() { posix_spawnattr_destroy(&attr_); }

}  // namespace sys
