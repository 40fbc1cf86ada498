// Waiting for what a test expects instead of for a duration: a condition is
// looked at again and again until it holds, and the deadline is one that only
// a real fault reaches, so a loaded machine or a sanitizer run makes a test
// slower, never different. A passing wait ends as soon as its condition holds.
// Thread: any; the condition runs on the waiting thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// The deadline of every wait for something that must happen.
inline constexpr std::chrono::seconds kPatience{30};

// Polls `done` until it holds or `limit` passes; answers its last value.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_support
