// The signals that end the console (SIGINT, SIGTERM) and what starting a
// program needs because of them.
//
// The console blocks both signals on every one of its threads from before
// the first thread starts, and one watcher takes them from a signalfd: no
// handler runs on an arbitrary thread (libraries start threads of their own
// while they load, and a handler held back on one of those would never run).
// A blocked mask is inherited across exec, so a program the console starts
// gets the empty mask through ChildSpawnAttributes, or it could not be
// stopped by those signals either. Thread: any.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace sys {

// SIGINT and SIGTERM.
sigset_t StopSignals();

// posix_spawn attributes that start the child with no signal blocked.
class ChildSpawnAttributes {
 public:
  ChildSpawnAttributes();
  ~ChildSpawnAttributes();
  ChildSpawnAttributes(const ChildSpawnAttributes&) = delete;
  ChildSpawnAttributes& operator=(const ChildSpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace sys
