/*
 * Runs one worker thread that writes the batches of queued RecordFilters and the call-record
 * index. Submit and AddIndexEntry queue work under mu_ and start the thread only when there is
 * work. busy_ names the filter being written, so Withdraw can wait for it and only one writer runs
 * at a time. Halt joins the thread, writes the index on the caller's thread and starts a new
 * thread unless it is stopping for good.
 */
#include "media/record/record_writer.h"

#include <algorithm>
#include <utility>

#include "media/record/record_filter.h"
#include "platform/sys/thread_name.h"

namespace media {

RecordWriter& RecordWriter::Instance() {
  static RecordWriter* writer = new RecordWriter(true);
  return *writer;
}

// With own_thread false no thread is ever started, and WriteQueued must be called to do the work.
RecordWriter::RecordWriter(bool own_thread) : own_thread_(own_thread) {}

RecordWriter::~RecordWriter() { Halt(false); }

void RecordWriter::Stop() { Halt(true); }

void RecordWriter::Halt(bool restart) {
  std::thread running;
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
    // The thread is moved out under the lock and joined outside it, since Run needs mu_ to see
    // stop_.
    running = std::move(thread_);
  }
  work_cv_.notify_all();
  if (running.joinable()) running.join();
  {
    std::lock_guard<std::mutex> hold(mu_);
    index_due_ = false;
  }
  index_.WritePending();
  std::lock_guard<std::mutex> hold(mu_);
  // Filters still queued are not written here: with restart true they go to the new thread; from
  // the destructor they stay queued.
  stop_ = !restart;
  // What came while it stopped.
  StartLocked();
}

void RecordWriter::StartLocked() {
  if (own_thread_ && !stop_ && !thread_.joinable() && (!queue_.empty() || index_due_))
    thread_ = std::thread([this] { Run(); });
}

void RecordWriter::Submit(RecordFilter* filter) {
  if (filter == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(mu_);
    queue_.push_back(filter);
    StartLocked();
  }
  work_cv_.notify_one();
}

void RecordWriter::AddIndexEntry(const std::string& index_path, CallRecordEntry entry) {
  if (!index_.Add(index_path, std::move(entry))) return;  // the writer was told already
  {
    std::lock_guard<std::mutex> hold(mu_);
    index_due_ = true;
    StartLocked();
  }
  work_cv_.notify_one();
}

void RecordWriter::Withdraw(RecordFilter* filter) {
  std::unique_lock<std::mutex> hold(mu_);
  queue_.erase(std::remove(queue_.begin(), queue_.end(), filter), queue_.end());
  // Waits while the thread is writing this filter, so the filter may be destroyed once this
  // returns.
  idle_cv_.wait(hold, [&] { return busy_ != filter; });
}

size_t RecordWriter::Queued() {
  std::lock_guard<std::mutex> hold(mu_);
  return queue_.size();
}

RecordFilter* RecordWriter::TakeLocked() {
  if (queue_.empty()) return nullptr;
  // busy_ is set before mu_ is released, so Withdraw and WriteQueued see the filter as in use.
  busy_ = queue_.front();
  queue_.pop_front();
  return busy_;
}

void RecordWriter::WriteOne(RecordFilter* filter) {
  filter->WritePending();
  {
    std::lock_guard<std::mutex> hold(mu_);
    busy_ = nullptr;
  }
  idle_cv_.notify_all();
  // idle_cv_ wakes Withdraw and WriteQueued; work_cv_ wakes Run, which waits for busy_ to clear.
  work_cv_.notify_one();
}

int RecordWriter::WriteQueued() {
  int written = 0;
  while (true) {
    RecordFilter* filter = nullptr;
    bool index = false;
    {
      std::unique_lock<std::mutex> hold(mu_);
      // One writer at a time: the thread may be writing one already.
      idle_cv_.wait(hold, [&] { return busy_ == nullptr; });
      filter = TakeLocked();
      // The index is written once, and only after every queued filter.
      if (filter == nullptr) index = std::exchange(index_due_, false);
    }
    if (filter == nullptr) {
      if (index) index_.WritePending();
      return written;
    }
    WriteOne(filter);
    ++written;
  }
}

void RecordWriter::Run() {
  sys::NameThisThread("record-writer");
  while (true) {
    RecordFilter* filter = nullptr;
    {
      std::unique_lock<std::mutex> hold(mu_);
      work_cv_.wait(hold, [&] { return stop_ || (!queue_.empty() && busy_ == nullptr) || index_due_; });
      // Returns even with filters still queued; Halt writes the index afterwards.
      if (stop_) return;
      if (busy_ == nullptr) filter = TakeLocked();
      // Records first: an index rewrite may take a while.
      if (filter == nullptr) index_due_ = false;
    }
    if (filter != nullptr) {
      WriteOne(filter);
    } else {
      index_.WritePending();
    }
  }
}

}  // namespace media
