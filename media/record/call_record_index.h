// The recordings index "json.json": a JSON array beside the ".sil" files of
// a recording directory, one object per recording:
//   {"called": [text], "filename": "<recording name>", "key": "<unix seconds>", "uin": id}
// always written in jsoncpp's StyledWriter layout of the whole array.
//
// An index grows with every talk for years, and a talk's entry is added on
// the thread that starts the talk (the UI thread among them), so adding an
// entry only queues it: CallRecordIndex writes the queued entries on the
// record writer's thread (RecordWriter), all entries that came for an index
// meanwhile in one rewrite. What a rewrite costs does not grow with the
// index: the writer remembers what the file it last wrote looks like to
// stat (device, inode, size, modification time) and its last bytes; while
// the file still is that one, the rewrite copies its bytes in the kernel
// (up to the array's end) and appends the new elements and the array's end.
// An index seen for the first time, or changed since, is read one element at
// a time, each checked with jsoncpp and written anew in the writer's layout,
// so the whole index is never held in memory.
//
// Each rewrite goes to a temporary file beside the index ("json.json." and
// six letters or digits) that then replaces it, and the folder is synced
// after, so a crash, a power loss or a full disk never leaves a cut index.
// Every console process of the user may write the same index (a restarted
// console starts beside its ending predecessor): a rewrite holds an
// exclusive lock on "json.json.lock" beside the index from reading the index
// until it was replaced, so no process's entries are lost. Under the lock, a
// writer's first rewrite of an index, and any rewrite after one that did not
// end (its process killed), removes the temporary files of stopped rewrites.
// An index that cannot be parsed, or whose root is not an array, is renamed
// aside ("json.json.corrupt-<unix seconds>") and a fresh array is started.
// Only an index that does not exist counts as none: one that cannot be
// opened or read whole (no permission, no file descriptors left, a failing
// disk, at any byte) is left as it is. An index that cannot be read or
// written keeps its entries for its next rewrite (the next entry, or the
// writer's stop); the first failure of a run of them is logged with the path
// and the system's reason.
//
// Threads: Add from any thread (it takes a lock of its own, briefly);
// WritePending from the record writer's thread, or the thread that stops it
// (serialised by a second lock; a rewrite waits while another process
// rewrites the same index). The file calls are borrowed.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace media {

struct CallRecordEntry {
  // The ".sil" file's name without its extension: the SSRC digits, with
  // "-N" after them when an earlier recording had that name.
  std::string file_name;
  int64_t uin = 0;
  std::string called;
  uint32_t key = 0;  // Unix seconds when the entry was made (low 32 bits)
};

// The system calls through which an index is read, copied and made
// durable; a test puts its own in front of them to make them fail. Each answers as the system
// call of its name does (-1 with errno set on failure).
class IndexFileCalls {
 public:
  virtual ~IndexFileCalls() = default;
  virtual int Open(const char* path, int flags);
  virtual ssize_t ReadAt(int fd, void* data, size_t size, off_t offset);  // pread
  // copy_file_range from in at *in_offset to out's position.
  virtual ssize_t CopyRange(int in, off_t* in_offset, int out, size_t size);
  // fsync of the index's folder, after the rewrite replaced the index.
  virtual int SyncFolder(int folder_fd);
};

class CallRecordIndex {
 public:
  // calls: the file calls to use (null: the system's); borrowed, they must
  // outlive this.
  explicit CallRecordIndex(IndexFileCalls* calls = nullptr);

  // Queues entry for the index at index_path; true when nothing was queued
  // before it (the writer is to be told).
  bool Add(const std::string& index_path, CallRecordEntry entry);
  // Writes the queued entries, each index once, and again the entries of
  // indexes whose last rewrite failed.
  void WritePending();
  // Entries queued or kept after a failed rewrite.
  size_t Unwritten();

  // The file a rewrite left, as stat tells it apart, and its last bytes.
  struct Written {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    std::string tail;
  };

 private:
  struct Index {
    std::optional<Written> written;          // the file as last rewritten; none: not known
    std::vector<CallRecordEntry> unwritten;  // entries not in the file yet
    bool leftovers_checked = false;          // stopped rewrites' files looked for
    bool failure_logged = false;
  };
  // One rewrite of the index at path with its unwritten entries.
  void Rewrite(const std::string& path, Index& index);

  IndexFileCalls* calls_;

  std::mutex queue_mu_;
  std::vector<std::pair<std::string, CallRecordEntry>> queued_;  // queue_mu_
  std::mutex write_mu_;
  std::map<std::string, Index> indexes_;  // write_mu_
};

// Adds one entry (keyed now) to the index at index_path through the
// process-wide record writer, whose thread writes it; always 0 (the caller
// never waits for the disk, and failures to write are logged there).
int WriteCallRecordJson(const std::string& index_path, const std::string& file_name, int64_t uin,
                        const std::string& called);

}  // namespace media
