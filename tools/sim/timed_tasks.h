// Runs small tasks at given times on one thread of its own: the simulated
// members' delayed answers, the packets of their talks and the demo schedule.
// Tasks due at the same time run in the order they were given.
//
// After and Stop may be called from any thread, After also from a task.
// Stop drops what is still pending and joins the thread; tasks must not call
// Stop. The mutex guards the tasks and the flags; the worker holds it except
// while it waits or runs a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace sim {

class TimedTasks {
 public:
  using Clock = std::chrono::steady_clock;

  TimedTasks() = default;
  ~TimedTasks() { Stop(); }
  TimedTasks(const TimedTasks&) = delete;
  TimedTasks& operator=(const TimedTasks&) = delete;

  void Start();
  void Stop();
  void At(Clock::time_point when, std::function<void()> task);
  void After(std::chrono::milliseconds delay, std::function<void()> task) { At(Clock::now() + delay, std::move(task)); }

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::function<void()>> tasks_;
  bool stop_ = false;
  bool waiting_for_due_ = false;  // the worker waits for the first task's time
  std::thread thread_;

  friend class TimedTasksProbe;
};

}  // namespace sim
