// A TCP peer on loopback that answers HTTP requests by a script, byte by
// byte as the test decides: for replies the local web server cannot give
// (a trickle, a stream of unknown length, a transfer cut off half-way).
//
// Connections are served one at a time on the peer's own thread, each by the
// script; the destructor wakes a script that is waiting and joins the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

namespace testing_support {

class ScriptedConnection {
 public:
  ScriptedConnection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  // Reads the request up to its blank line; false when it never came.
  bool ReadRequest();
  // Sends bytes; false once the client has gone away.
  bool Send(std::string_view bytes);
  // Waits up to `wait` for the client to close (or the peer to stop); true
  // when it did.
  bool ClientGone(std::chrono::milliseconds wait);

 private:
  int fd_;
  int stop_fd_;
};

class ScriptedHttpPeer {
 public:
  using Script = std::function<void(ScriptedConnection&)>;
  explicit ScriptedHttpPeer(Script script);
  ~ScriptedHttpPeer();
  ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
  ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Serve();

  Script script_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace testing_support
