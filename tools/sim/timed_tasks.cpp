/*
 * Runs callbacks at given clock times on one worker thread. At adds a task and wakes Run, which
 * takes the first entry, waits until its time, and runs it with the lock released so that a task
 * may call At. A notify makes the wait re-check the first entry, so an earlier task added
 * meanwhile is picked up. Stop discards tasks not yet run.
 */
#include "tools/sim/timed_tasks.h"

namespace sim {

void TimedTasks::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void TimedTasks::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    tasks_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TimedTasks::At(Clock::time_point when, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    tasks_.emplace(when, std::move(task));
  }
  cv_.notify_all();
}

void TimedTasks::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (tasks_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = tasks_.begin();
    if (first->first > Clock::now()) {
      // A copy: Stop may drop the task, and its time with it, during the wait.
      const Clock::time_point due = first->first;
      waiting_for_due_ = true;
      cv_.wait_until(lock, due);
      waiting_for_due_ = false;
      continue;
    }
    std::function<void()> task = std::move(first->second);
    tasks_.erase(first);
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace sim
