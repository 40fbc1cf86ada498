// An auto-reset event: Set() leaves at most one pending signal, and a waiter
// that takes it resets the event. Also usable as the wake-up descriptor of a
// poll-based wait (Fd()), so that a thread blocked on a socket can be told to
// stop without closing the socket under it.
//
// Owned by whoever creates it; Set() may be called on any thread, Wait() by
// any number of threads (each signal releases one of them).
#pragma once

#include <chrono>

namespace sys {

class AutoResetEvent {
 public:
  AutoResetEvent();
  ~AutoResetEvent();
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  // False when the system refused to create the event.
  bool IsValid() const { return fd_ >= 0; }
  void Set();
  // Takes the pending signal, waiting at most `wait`; false on time-out.
  bool Wait(std::chrono::milliseconds wait);
  // Waits without a time-out.
  void Wait();
  // Readable while a signal is pending.
  int Fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace sys
