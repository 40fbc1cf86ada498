/*
 * Holds a blocking shared or exclusive flock on a lock file for a FileLock's lifetime, and opens a
 * folder for a caller's sync function.
 */
#include "platform/sys/shared_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace sys {

FileLock::FileLock(const std::filesystem::path& path, Kind kind) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  int rc;
  // flock waits until the lock is free, and a signal that interrupts the wait makes it retry
  // instead of failing.
  do {
    rc = ::flock(fd, kind == Kind::kExclusive ? LOCK_EX : LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error_ = errno;
    ::close(fd);
    return;
  }
  fd_ = fd;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // lets go of the lock
}

int SyncFolder(const std::filesystem::path& dir, const std::function<int(int folder_fd)>& sync) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = sync(fd);
  // close may overwrite errno, so sync's errno is saved and restored for the caller.
  const int error = errno;
  ::close(fd);
  errno = error;
  return rc;
}

}  // namespace sys
