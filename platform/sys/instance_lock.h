// InstanceLock: a per-user lock that tells whether a console already runs.
//
// It is an exclusive flock on a file; the kernel lets go when the holding
// process ends, however it ends, so a crashed console never blocks the next
// start. The descriptor is not inherited by programs the console starts (a
// restarted console must not find its predecessor's lock in itself).
//
// The default file is "instance.lock" in the console's runtime folder
// ($XDG_RUNTIME_DIR/pelmora), or, when the session has no runtime folder, in
// its config folder (see user_folders.h); none when the user has no known home.
//
// Thread: the owner's thread, except the background wait AcquireWhenFree
// starts, which the destructor stops and joins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace sys {

std::filesystem::path DefaultInstanceLockFile();

class InstanceLock {
 public:
  explicit InstanceLock(std::filesystem::path file);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock unless another holder has it. True when this object holds
  // it afterwards. False also when the file cannot be opened (no folder, no
  // rights): then nobody can hold it, and the caller decides.
  bool TryAcquire();
  // Takes the lock in the background as soon as its holder lets go (a
  // predecessor still ending), so that later starts find this one.
  void AcquireWhenFree();
  bool Held() const { return held_.load(); }
  // True when the lock file could not be opened.
  bool Unusable() const { return unusable_.load(); }
  const std::filesystem::path& File() const { return file_; }

 private:
  bool Open();

  std::filesystem::path file_;
  int fd_ = -1;
  std::atomic<bool> held_{false};
  std::atomic<bool> unusable_{false};
  std::mutex mu_;  // guards fd_ against the background wait
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread waiter_;
};

}  // namespace sys
