// The roles through which the stream scheduler drives sound streams:
// StreamPlaySource (incoming talks, voice files), StreamRecordSource (the
// outgoing talk) and StreamPlayObserver (told of starts, closes and finishes).
//
// Every operation below is called by the scheduler on its worker thread while
// it holds its state lock: none may call a scheduler operation that takes
// that lock (StreamScheduler::Wake is allowed).
#pragma once

#include <atomic>
#include <cstdint>

namespace media {

// Play-source states the scheduler reads and sets.
inline constexpr int kPlayOpened = 1;   // may start
inline constexpr int kPlayDrained = 4;  // to be closed

// Statistics a play source reports when it is reaped; the layout is the
// source's own (an incoming talk writes a flag byte and its queue's figures).
struct StreamPlayStats {
  alignas(8) uint8_t bytes[256];
};

class StreamPlaySource {
 public:
  explicit StreamPlaySource(int owner_key = 0) : owner_key_(owner_key) {}
  virtual ~StreamPlaySource() = default;

  virtual int Open() = 0;          // once, when the scheduler accepts the source
  virtual int Start() = 0;         // 0 = started
  virtual int Pause() = 0;         // a talk was requested
  virtual int Resume() = 0;        // the talk was released
  virtual int Close() = 0;         // no longer the current source
  virtual int Finish() = 0;        // last call before deletion
  virtual int IsReady() = 0;       // non-zero: may start
  virtual int IsFinished() = 0;    // 1: reap and delete
  virtual int GetKey() = 0;        // reported to the observer
  virtual int GetState() = 0;
  virtual void SetState(int state) = 0;
  virtual void GetStats(StreamPlayStats* stats) = 0;
  virtual int Stop() = 0;          // stop a waiting source (a talk silences it)
  // At the start of a pass, for every listed source the pass serves (every
  // source in the periodic passes, at least every 2 s; else those that
  // reported news through StreamScheduler::WakeFor): a source acts here on
  // the passing of time and on what its own threads asked of it (they cannot
  // start or stop its player themselves).
  virtual void Poll() {}

  // Filter key of the session that owns the stream, or 0.
  int OwnerKey() const { return owner_key_; }

 private:
  friend class StreamScheduler;
  // The scheduler's bookkeeping (see StreamScheduler::WakeFor): whether the
  // source is in its play list and in its list of sources with news, and
  // where in the play list it stands.
  static constexpr int kNotListed = 0, kListed = 1, kChanged = 2, kReaped = 3;
  std::atomic<int> scheduler_mark_{kNotListed};
  uint64_t play_order_ = 0;

  int owner_key_;
};

// Record-source states the scheduler distinguishes.
inline constexpr int kRecordStarted = 2;
inline constexpr int kRecordStopped = 5;

class StreamRecordSource {
 public:
  virtual ~StreamRecordSource() = default;
  virtual int Start() = 0;          // 0 = started
  virtual bool IsStarted() = 0;
  virtual int Record() = 0;         // capture begins
  virtual int Pause(int mode) = 0;  // the talk was released
  virtual bool IsQueueDone() = 0;   // everything sent: delete
  virtual bool IsIdle() = 0;        // paused and drained: stop
  virtual void Stop() = 0;          // end packets out, queue closing
  virtual int GetState() = 0;
};

class StreamPlayObserver {
 public:
  virtual ~StreamPlayObserver() = default;
  virtual void OnPlayFinished(int key, const StreamPlayStats* stats) = 0;
  virtual void OnPlayStarted(int key) = 0;
  virtual void OnPlayClosed(int key) = 0;
};

// The observer the engine installs: it only keeps the key of the last
// finished source.
class StreamPlayCallback : public StreamPlayObserver {
 public:
  void OnPlayFinished(int key, const StreamPlayStats* stats) override;
  void OnPlayStarted(int) override {}
  void OnPlayClosed(int) override {}
  static StreamPlayCallback& Instance();
  static int LastFinishedKey();

 private:
  static std::atomic<int> last_finished_key_;
};

}  // namespace media
