// Files that several console processes of one user share: the lock that
// keeps their changes of one file apart, and the folder sync that makes the
// rename of a changed file into its folder last through a power loss.
//
// FileLock is an flock on a lock file beside the shared file, held from
// construction to destruction; the kernel lets go when its process ends,
// however it ends. Any thread may take one; one object belongs to the thread
// that made it. Its descriptor is not inherited by programs the console
// starts.
#pragma once

#include <filesystem>
#include <functional>

namespace sys {

class FileLock {
 public:
  enum class Kind { kShared, kExclusive };

  // Opens the lock file at path (created, for the user alone, when missing)
  // and waits until the lock is had.
  FileLock(const std::filesystem::path& path, Kind kind);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Whether the lock is held; when not, error() tells the system's reason.
  explicit operator bool() const { return fd_ >= 0; }
  int error() const { return error_; }
  // The lock file, open for reading and writing while the lock is held.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Syncs the folder dir ("" is the working folder) through sync (fsync, or a
// test's stand-in), so that a file renamed into it keeps its new name after
// a power loss. Answers sync's answer, or -1 with errno set when the folder
// could not be opened.
int SyncFolder(const std::filesystem::path& dir, const std::function<int(int folder_fd)>& sync);

}  // namespace sys
