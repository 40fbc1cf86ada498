/*
 * Every post, window change and read takes mu_; each accepted post wakes waiters in WaitForCount
 * through cv_.
 */
#include "tests/support/recording_poster.h"

namespace testing_support {

RecordingPoster::RecordingPoster() { post::InstallPoster(this); }

RecordingPoster::~RecordingPoster() {
  // Uninstalls only while this object is still the installed poster, so a poster installed after
  // it stays installed.
  if (post::InstalledPoster() == this) post::InstallPoster(nullptr);
}

bool RecordingPoster::Post(post::WindowId window, uint32_t msg, intptr_t wparam, intptr_t lparam) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the current main_ and child_ are accepted: after SetWindows(0, 2), posts to 0 and to 1
  // are refused and nothing is recorded.
  if (window == 0 || (window != main_ && window != child_)) return false;
  messages_.push_back({window, msg, wparam, lparam});
  cv_.notify_all();
  return true;
}

void RecordingPoster::SetWindows(post::WindowId main, post::WindowId child) {
  std::lock_guard<std::mutex> lock(mu_);
  main_ = main;
  child_ = child;
}

std::vector<PostedMessage> RecordingPoster::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

void RecordingPoster::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.clear();
}

bool RecordingPoster::WaitForCount(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate form returns true at once when n messages are already there and rides out
  // spurious wakes.
  return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
}

}  // namespace testing_support
