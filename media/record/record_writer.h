// RecordWriter: writes the records that voice-file filters have collected
// into their files, and the recordings index entries of the talks, on a
// thread of its own. A filter runs inside a queue's push (on the endpoint's
// receive thread that is under the receive list's and the jitter buffer's
// locks), so it only keeps its records in memory and hands itself to the
// writer; an index entry is added on the thread that starts a talk (the UI
// thread among them) and an index grows for years. The file work happens
// here, under no lock of the receive path and off the UI thread; a filter's
// records go before index rewrites.
//
// Threads: Submit from the threads that push packets and AddIndexEntry from
// the threads that start talks (both take only the writer's own lock,
// briefly); Withdraw from the thread that destroys a filter; the writer's
// thread calls RecordFilter::WritePending and CallRecordIndex::WritePending.
// A writer made without its own thread writes only when WriteQueued is
// called (tests).
//
// The writer borrows the filters it has queued: a filter withdraws itself
// before it goes, and Withdraw returns only once the writer neither holds nor
// writes it. It owns the index and its thread: Stop (the engine's cleanup, or
// the destructor) joins the thread and writes the entries still queued, so
// nothing recorded is lost; a later Submit or entry starts the thread again.
// The process-wide writer is made on first use and never destroyed (threads
// may still submit at exit).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "media/record/call_record_index.h"

namespace media {

class RecordFilter;

class RecordWriter {
 public:
  // The process-wide writer, with its thread (started on the first Submit).
  static RecordWriter& Instance();

  explicit RecordWriter(bool own_thread);
  // Stop.
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // filter has records to write; queued once until written.
  void Submit(RecordFilter* filter);
  // Forgets filter; waits while the writer is writing it.
  void Withdraw(RecordFilter* filter);
  // Queues entry for the index at index_path; the thread writes it.
  void AddIndexEntry(const std::string& index_path, CallRecordEntry entry);
  // Writes every filter queued now, and the queued index entries, on the
  // calling thread; the number of filters written.
  int WriteQueued();
  // Stops and joins the thread, then writes the index entries still queued
  // on the calling thread. The records of filters still queued are left to
  // the filters (each writes the rest itself when it goes).
  void Stop();
  // Filters queued and not yet written.
  size_t Queued();

 private:
  void Run();
  // Takes the next queued filter and marks it busy; null when none. mu_ held.
  RecordFilter* TakeLocked();
  void WriteOne(RecordFilter* filter);
  // Starts the thread when there is work for it and it is not running (nor
  // stopping). mu_ held.
  void StartLocked();
  // Stop; restart: whether a later Submit or entry may start the thread.
  void Halt(bool restart);

  const bool own_thread_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // something queued, or stop
  std::condition_variable idle_cv_;  // busy_ changed
  std::deque<RecordFilter*> queue_;
  RecordFilter* busy_ = nullptr;     // being written, outside mu_
  bool index_due_ = false;           // index_ has entries queued
  bool stop_ = false;                // Stop runs: no thread starts
  std::thread thread_;
  CallRecordIndex index_;
};

}  // namespace media
