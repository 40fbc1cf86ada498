// RecordWriter: writes the records that voice-file filters have collected
// into their files, on a thread of its own. A filter runs inside a queue's
// push (on the endpoint's receive thread that is under the receive list's and
// the jitter buffer's locks), so it only keeps its records in memory and hands
// itself to the writer; the file's writes and flushes happen here, under no
// lock of the receive path.
//
// Threads: Submit from the threads that push packets (it takes only the
// writer's own lock, briefly); Withdraw from the thread that destroys a
// filter; the writer's thread calls RecordFilter::WritePending. A writer
// made without its own thread writes only when WriteQueued is called (tests).
//
// The writer borrows the filters it has queued: a filter withdraws itself
// before it goes, and Withdraw returns only once the writer neither holds nor
// writes it. The process-wide writer is made on first use and never
// destroyed (threads may still submit at exit).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace media {

class RecordFilter;

class RecordWriter {
 public:
  // The process-wide writer, with its thread (started on the first Submit).
  static RecordWriter& Instance();

  explicit RecordWriter(bool own_thread);
  // Stops and joins the thread; what is still queued is left to the filters
  // (each writes the rest itself when it goes).
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // filter has records to write; queued once until written.
  void Submit(RecordFilter* filter);
  // Forgets filter; waits while the writer is writing it.
  void Withdraw(RecordFilter* filter);
  // Writes every filter queued now, on the calling thread; the number written.
  int WriteQueued();
  // Filters queued and not yet written.
  size_t Queued();

 private:
  void Run();
  // Takes the next queued filter and marks it busy; null when none. mu_ held.
  RecordFilter* TakeLocked();
  void WriteOne(RecordFilter* filter);

  const bool own_thread_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // something queued, or stop
  std::condition_variable idle_cv_;  // busy_ changed
  std::deque<RecordFilter*> queue_;
  RecordFilter* busy_ = nullptr;     // being written, outside mu_
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace media
