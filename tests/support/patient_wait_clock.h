// A WaitClock on virtual time whose waits never end because real time
// passed. A wait ends when its descriptor is ready; or, once the test has
// said that the far side is silent for this kind of wait (it took what it
// will not answer, it sent all it is going to), at once, with virtual time
// moved to the wait's deadline. So an answer that is on its way is always
// waited for however slow the machine is, and a time-out costs no real time.
//
// Silence is a condition the clock asks with the wait's events (POLLIN for a
// receive, POLLOUT for a connect), so a test can make only the reply wait
// silent while a reconnect in the same call still waits for its answer. A
// wait that is neither ended by its descriptor nor silent within kPatience is
// a fault: it fails the test and ends as a time-out.
//
// Owned by the test; usable from several threads (time and the condition are
// guarded by a mutex; the condition runs on the waiting thread).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/sys/wait_clock.h"
#include "tests/support/wait_until.h"

namespace testing_support {

class PatientWaitClock : public sys::WaitClock {
 public:
  // Answers whether nothing more will come for a wait on `events`.
  using Silence = std::function<bool(short events)>;

  // Without a condition the far side is never silent.
  explicit PatientWaitClock(Silence silent = nullptr)
      : start_(std::chrono::steady_clock::now()), now_(start_), silent_(std::move(silent)) {}

  void SetSilence(Silence silent) {
    std::lock_guard<std::mutex> lock(mu_);
    silent_ = std::move(silent);
  }

  TimePoint Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  sys::Readiness WaitUntil(int fd, short events, TimePoint deadline) override {
    if (Now() >= deadline) return sys::PollFor(fd, events, std::chrono::milliseconds(0));
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      sys::Readiness r = sys::PollFor(fd, events, std::chrono::milliseconds(5));
      if (r != sys::Readiness::kTimeout) return r;
      if (Silent(events)) {
        // What was sent before the silence began is taken first.
        r = sys::PollFor(fd, events, std::chrono::milliseconds(0));
        if (r != sys::Readiness::kTimeout) return r;
        break;
      }
      if (std::chrono::steady_clock::now() >= give_up) {
        ADD_FAILURE() << "a wait on the virtual clock was never answered, and its peer was not silent";
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    now_ = std::max(now_, deadline);
    return sys::Readiness::kTimeout;
  }

  // Virtual time passed since construction.
  std::chrono::milliseconds Elapsed() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }

 private:
  bool Silent(short events) {
    Silence silent;
    {
      std::lock_guard<std::mutex> lock(mu_);
      silent = silent_;
    }
    return silent && silent(events);
  }

  std::mutex mu_;
  TimePoint start_;
  TimePoint now_;
  Silence silent_;
};

}  // namespace testing_support
