// The simulator's timed tasks stopped while their worker waits for a task
// that is not due yet. Under ASan a wait that kept reading the dropped task's
// time reports the freed read when the worker wakes.
#include "tools/sim/timed_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "tests/support/wait_until.h"

namespace sim {

// What the test reads off the tasks beyond their interface. Borrows them.
class TimedTasksProbe {
 public:
  explicit TimedTasksProbe(TimedTasks& tasks) : t_(tasks) {}
  // True while the worker waits for the time of a task still pending: it
  // took the task's time under the mutex, which the wait has released.
  bool WaitsForPendingTask() {
    std::lock_guard<std::mutex> lock(t_.mu_);
    return t_.waiting_for_due_ && !t_.tasks_.empty();
  }

 private:
  TimedTasks& t_;
};

namespace {

using namespace std::chrono_literals;

TEST(TimedTasksTest, StopWhileTheWorkerWaitsForAPendingTaskDropsItAndEndsTheWorker) {
  TimedTasks tasks;
  TimedTasksProbe probe(tasks);
  std::atomic<bool> ran{false};
  tasks.Start();
  tasks.After(1h, [&] { ran.store(true); });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return probe.WaitsForPendingTask(); }));

  tasks.Stop();  // wakes the worker, which must not look at the dropped task again

  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(probe.WaitsForPendingTask());
}

}  // namespace
}  // namespace sim
