/*
 * Uses an exclusive flock on a per-user file to tell whether another instance already holds it.
 * TryAcquire opens the file lazily through Open under mu_ and tries a non-blocking flock.
 * AcquireWhenFree starts one background thread when that fails on a usable file. The thread
 * retries every kWaitStep under the same mutex until it gets the lock or the destructor sets
 * stopping_. The destructor wakes and joins that thread before closing the descriptor, and the
 * close releases the lock.
 */
#include "platform/sys/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "platform/sys/user_folders.h"

namespace sys {
namespace {
// How often the background wait looks whether the predecessor has gone.
constexpr std::chrono::milliseconds kWaitStep{200};

}  // namespace

std::filesystem::path DefaultInstanceLockFile() {
  std::filesystem::path folder = ConsoleFolder(UserFolderKind::kRuntime);
  if (folder.empty()) folder = ConsoleFolder(UserFolderKind::kConfig);
  // When neither folder is known the path stays empty, and Open then marks the lock unusable.
  return folder.empty() ? folder : folder / "instance.lock";
}

InstanceLock::InstanceLock(std::filesystem::path file) : file_(std::move(file)) {}

InstanceLock::~InstanceLock() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (waiter_.joinable()) waiter_.join();
  if (fd_ >= 0) ::close(fd_);  // lets go of the lock
}

bool InstanceLock::Open() {
  if (fd_ >= 0) return true;
  if (file_.empty()) {
    unusable_ = true;
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  unusable_ = fd_ < 0;
  return fd_ >= 0;
}

bool InstanceLock::TryAcquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_) return true;
  if (!Open()) return false;
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) held_ = true;
  return held_;
}

void InstanceLock::AcquireWhenFree() {
  // A file that cannot be opened has nothing to wait on, and a waiter already running means a
  // second call starts no second thread.
  if (TryAcquire() || Unusable() || waiter_.joinable()) return;
  waiter_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      stop_cv_.wait_for(lock, kWaitStep, [this] { return stopping_; });
    }
  });
}

}  // namespace sys
