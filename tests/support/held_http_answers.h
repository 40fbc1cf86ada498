// An HTTP peer on loopback that holds every request it gets unanswered until
// the test lets them go (an empty 404 then), or for good: a page with an
// image of it cannot finish loading while the test holds it.
//
// Requests are served one at a time on the peer's own thread; the destructor
// wakes a held one and joins the thread. Release and requests: any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "tests/support/scripted_http_peer.h"

namespace testing_support {

class HeldHttpAnswers {
 public:
  HeldHttpAnswers()
      : peer_([this](ScriptedConnection& connection) {
          if (!connection.ReadRequest()) return;
          ++requests_;
          // Short slices: ClientGone wakes for the client or the peer's end,
          // not for Release.
          while (!released_.load()) {
            if (connection.ClientGone(std::chrono::milliseconds(10))) return;
          }
          connection.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }) {}

  uint16_t port() const { return peer_.port(); }
  // Requests read so far, the held one included.
  int requests() const { return requests_.load(); }
  // Answers the held request and every later one at once.
  void Release() { released_.store(true); }

 private:
  std::atomic<bool> released_{false};
  std::atomic<int> requests_{0};
  ScriptedHttpPeer peer_;  // last: its thread uses the members above
};

}  // namespace testing_support
