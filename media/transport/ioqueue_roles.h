// The small roles that plug into a packet queue (IOQueue).
//
// None of them is owned by the queue: their owners keep them alive for the
// queue's life. They are called on whatever thread pushes into, pops from or
// changes the state of the queue, with no queue lock held.
#pragma once

#include <cstdint>

namespace media {

class Transmittable;

// Told when something happened on a queue it subscribed to (an item was
// stored, or a state of the queue changed); it inspects its queue itself.
// Implementations only signal their own threads here: they must not block and
// must not call back into an endpoint.
class IOQObserver {
 public:
  virtual ~IOQObserver() = default;
  virtual void OnQueueEvent() = 0;
  // Hands one assembled frame to the observer (video transactions); default 0.
  virtual int TransferFrame(const uint8_t* frame, uint32_t length, int32_t* a, int32_t* b, int32_t* c) {
    return 0;
  }
  virtual void Start() {}
  virtual void Stop() {}
};

// Run on every item a queue accepts, before it is stored; the result is unused.
class IOFilter {
 public:
  virtual ~IOFilter() = default;
  virtual int Filter(Transmittable* item) = 0;
};

// Extra admission test of a queue; answers 1 to admit.
class ExternalMatcher {
 public:
  virtual ~ExternalMatcher() = default;
  virtual int Match(Transmittable* item) = 0;
};

// Told of the talker that each packet a receive queue takes names (the first
// word of its talk extension), on the endpoint's receive thread with the
// endpoint's receive-list lock held; it reports the talk's talker changes.
// Must not call back into the endpoint.
class TalkerListener {
 public:
  virtual ~TalkerListener() = default;
  virtual void Heard(uint32_t talker) = 0;
};

// Answers 1 when the item ends the stream.
class ExternalJudgeEOF {
 public:
  virtual ~ExternalJudgeEOF() = default;
  virtual int Judge(Transmittable* item) = 0;
};

}  // namespace media
