// The recordings index "json.json": a JSON array beside the ".sil" files of
// a recording directory, one object per recording:
//   {"called": [text], "filename": "<ssrc digits>", "key": "<unix seconds>", "uin": id}
// always rewritten whole in jsoncpp's StyledWriter layout.
//
// An index grows with every talk for years, and a talk's entry is added on
// the thread that starts the talk (the UI thread among them), so adding an
// entry only queues it: CallRecordIndex writes the queued entries on the
// record writer's thread (RecordWriter), all entries that came for an index
// meanwhile in one rewrite. It keeps the text it last wrote of each index:
// while the file still holds that text, new entries are added to the text in
// the writer's layout without parsing the index again; an index that changed
// since is read and parsed again.
//
// Each rewrite goes to a temporary file beside the index that then replaces
// it, so a crash or a full disk never leaves a cut index. An index that
// cannot be parsed, or whose root is not an array, is renamed aside
// ("json.json.corrupt-<unix seconds>") and a fresh array is started. An index
// that cannot be written keeps its entries for its next rewrite (the next
// entry, or the writer's stop); the first failure of a run of them is logged
// with the path and the system's reason.
//
// Threads: Add from any thread (it takes a lock of its own, briefly);
// WritePending from the record writer's thread, or the thread that stops it
// (serialised by a second lock).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace media {

struct CallRecordEntry {
  std::string file_name;  // the SSRC digits of the ".sil" file
  int64_t uin = 0;
  std::string called;
  uint32_t key = 0;  // Unix seconds when the entry was made (low 32 bits)
};

class CallRecordIndex {
 public:
  // Queues entry for the index at index_path; true when nothing was queued
  // before it (the writer is to be told).
  bool Add(const std::string& index_path, CallRecordEntry entry);
  // Writes the queued entries, each index once, and again the entries of
  // indexes whose last rewrite failed.
  void WritePending();
  // Entries queued or kept after a failed rewrite.
  size_t Unwritten();

 private:
  struct Index {
    std::string text;                        // the file as last rewritten; empty: not known
    std::vector<CallRecordEntry> unwritten;  // entries not in the file yet
    bool failure_logged = false;
  };
  // One rewrite of the index at path with its unwritten entries.
  void Rewrite(const std::string& path, Index& index);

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
