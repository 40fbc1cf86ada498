// Ends the test process when a test does not finish in time, so that a hang
// in a GTK or web-engine loop fails the run instead of stalling it. Make one
// at the top of a test that runs a real loop. A test that started programs
// gives a last step that ends them (the process ends without unwinding).
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

namespace testing_support {

class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit, std::function<void()> last_step = nullptr)
      : thread_([this, limit, last_step = std::move(last_step)] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: test still running after %llds, ending the process\n",
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            if (last_step) last_step();
            _exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace testing_support
