// A MessagePoster that records every post, for tests of code that reports to
// the console's windows. Thread-safe: posts may come from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/post/poster.h"

namespace testing_support {

struct PostedMessage {
  post::WindowId window;
  uint32_t msg;
  intptr_t wparam;
  intptr_t lparam;
  bool operator==(const PostedMessage&) const = default;
};

class RecordingPoster : public post::MessagePoster {
 public:
  static constexpr post::WindowId kMainWindow = 1;
  static constexpr post::WindowId kFirstChild = 2;

  // Installs itself for the life of the object.
  RecordingPoster();
  ~RecordingPoster() override;

  bool Post(post::WindowId window, uint32_t msg, intptr_t wparam, intptr_t lparam) override;
  post::WindowId MainWindow() override { return main_; }
  post::WindowId FirstChildOfMainWindow() override { return child_; }

  // 0 makes the window "gone": posts to it are refused.
  void SetWindows(post::WindowId main, post::WindowId child);

  std::vector<PostedMessage> Messages() const;
  void Clear();
  // Waits until at least n messages were recorded; false on time-out.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<PostedMessage> messages_;
  post::WindowId main_ = kMainWindow;
  post::WindowId child_ = kFirstChild;
};

}  // namespace testing_support
