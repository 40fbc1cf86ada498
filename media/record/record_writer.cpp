#include "media/record/record_writer.h"

#include <algorithm>

#include "media/record/record_filter.h"
#include "platform/sys/thread_name.h"

namespace media {

RecordWriter& RecordWriter::Instance() {
  static RecordWriter* writer = new RecordWriter(true);
  return *writer;
}

RecordWriter::RecordWriter(bool own_thread) : own_thread_(own_thread) {}

RecordWriter::~RecordWriter() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RecordWriter::Submit(RecordFilter* filter) {
  if (filter == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(mu_);
    queue_.push_back(filter);
    if (own_thread_ && !thread_.joinable() && !stop_) thread_ = std::thread([this] { Run(); });
  }
  work_cv_.notify_one();
}

void RecordWriter::Withdraw(RecordFilter* filter) {
  std::unique_lock<std::mutex> hold(mu_);
  queue_.erase(std::remove(queue_.begin(), queue_.end(), filter), queue_.end());
  idle_cv_.wait(hold, [&] { return busy_ != filter; });
}

size_t RecordWriter::Queued() {
  std::lock_guard<std::mutex> hold(mu_);
  return queue_.size();
}

RecordFilter* RecordWriter::TakeLocked() {
  if (queue_.empty()) return nullptr;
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
  work_cv_.notify_one();
}

int RecordWriter::WriteQueued() {
  int written = 0;
  while (true) {
    RecordFilter* filter = nullptr;
    {
      std::unique_lock<std::mutex> hold(mu_);
      // One writer at a time: the thread may be writing one already.
      idle_cv_.wait(hold, [&] { return busy_ == nullptr; });
      filter = TakeLocked();
    }
    if (filter == nullptr) return written;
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
      work_cv_.wait(hold, [&] { return stop_ || (!queue_.empty() && busy_ == nullptr); });
      if (stop_) return;
      filter = TakeLocked();
    }
    WriteOne(filter);
  }
}

}  // namespace media
