/*
 * Runs playback and capture devices on a thread each, timed by a PaceClock instead of hardware.
 * Each device and its thread share a struct under one mutex; the thread waits through the clock
 * with a waiter subscribed before it starts and unsubscribed when its loop ends. Playback queues
 * copies of written blocks and hands out the front one when the previous block's end plus its own
 * play time has passed. Capture fills a block from its source each block time and delivers it only
 * against a pending QueueBlock. Generation counters make Reset, Start and Stop abandon a wait in
 * progress, and in_callback with Quiesce lets them wait out a running callback.
 */
#include "platform/audio/paced_device.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sys/thread_name.h"

namespace audio {
namespace {

using Duration = PaceClock::Duration;

// Frames times 1e9 over the rate, truncated: 441 frames at 44100 Hz give a count of 10000000, 10
// ms in nanoseconds; a trailing partial frame adds nothing.
Duration PlayTime(const BlockFormat& f, uint32_t bytes) {
  const int64_t frames = bytes / static_cast<uint32_t>(f.BytesPerFrame());
  return Duration(frames * 1000000000LL / f.sample_rate);
}

// What the device thread and the device object share; the thread keeps it
// alive, so a device closed from its own callback is safe.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  PaceClock* clock;
  BlockFormat format;
  bool stop = false;
  // True while the thread runs a user callback with mu released; Quiesce waits on it.
  bool in_callback = false;
  // Set by the constructor under mu; Quiesce compares against it to tell a call made from inside a
  // callback.
  std::thread::id thread_id;
  // Points at this struct's mu and cv, so the notify_all calls on cv are how the device wakes a
  // thread waiting in WaitUntil.
  PaceWaiter waiter;
  Shared() {
    waiter.mu = &mu;
    waiter.cv = &cv;
  }
};

// Waits (mu held) until no callback runs, unless called from the callback.
void Quiesce(Shared& s, std::unique_lock<std::mutex>& lock) {
  // Inside a callback in_callback is true and stays so until the caller returns, so waiting here
  // would never end.
  if (std::this_thread::get_id() == s.thread_id) return;
  s.cv.wait(lock, [&] { return !s.in_callback; });
}

void StopThread(const std::shared_ptr<Shared>& s, std::thread& t) {
  {
    std::lock_guard<std::mutex> hold(s->mu);
    // Set under the lock so that the loop's checks, all made with mu held, cannot miss it.
    s->stop = true;
  }
  s->cv.notify_all();
  if (!t.joinable()) return;
  // A thread cannot join itself; detached, it sees stop once the callback returns and ends, still
  // holding its own reference to the shared state.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // the thread ends after the callback that closed it
  } else {
    t.join();
  }
}

struct PlaybackShared : Shared {
  PlaybackDone done;
  BlockSink sink;
  std::deque<std::vector<uint8_t>> queue;
  uint64_t generation = 0;  // bumped by Reset
  Duration play_end{0};     // when the last block handed out ends
};

void PlaybackLoop(std::shared_ptr<PlaybackShared> s) {
  std::unique_lock<std::mutex> lock(s->mu);
  while (!s->stop) {
    if (s->queue.empty()) {
      // No deadline: only a Write or Close notify wakes it.
      s->clock->WaitUntil(lock, s->waiter, PaceClock::kForever);
      continue;
    }
    // A Reset during the wait below changes the generation, and the loop starts over instead of
    // releasing a block from the cleared queue.
    const uint64_t generation = s->generation;
    // Blocks run back to back from play_end: with play_end at 100 ms, a 10 ms block is released at
    // 110 ms.
    const Duration end = s->play_end + PlayTime(s->format, static_cast<uint32_t>(s->queue.front().size()));
    while (!s->stop && s->generation == generation && s->clock->Now() < end) s->clock->WaitUntil(lock, s->waiter, end);
    if (s->stop || s->generation != generation || s->queue.empty()) continue;
    std::vector<uint8_t> block = std::move(s->queue.front());
    s->queue.pop_front();
    // Advances only when a block is handed out, so a Reset leaves the timeline at the last block
    // really played.
    s->play_end = end;
    s->in_callback = true;
    // Released so that the callbacks can call Write, Reset or Close, which all take mu.
    lock.unlock();
    if (s->sink) s->sink(block.data(), static_cast<uint32_t>(block.size()));
    if (s->done) s->done();
    lock.lock();
    // The notify wakes a Reset waiting in Quiesce.
    s->in_callback = false;
    s->cv.notify_all();
  }
}

class PacedPlayback : public PlaybackDevice {
 public:
  explicit PacedPlayback(std::shared_ptr<PlaybackShared> s) : s_(std::move(s)) {
    // Subscribed before the thread exists and unsubscribed by the thread itself, so the waiter is
    // registered for the loop's whole run.
    s_->clock->Subscribe(&s_->waiter);
    auto shared = s_;
    thread_ = std::thread([shared] {
      sys::NameThisThread("audio-play");
      PlaybackLoop(shared);
      shared->clock->Unsubscribe(&shared->waiter);
    });
    std::lock_guard<std::mutex> hold(s_->mu);
    s_->thread_id = thread_.get_id();
  }
  ~PacedPlayback() override { Close(); }

  int Write(const uint8_t* data, uint32_t bytes) override {
    // A zero-byte write passes this check; its block has no play time and goes out as soon as it
    // reaches the front.
    if (data == nullptr || bytes % static_cast<uint32_t>(s_->format.BytesPerFrame()) != 0) return kBadFormat;
    {
      std::lock_guard<std::mutex> hold(s_->mu);
      if (s_->stop) return kClosed;
      // A block written to an idle device starts playing now: after an
      // underrun the device does not catch up.
      const Duration now = s_->clock->Now();
      // Example: the last block ended at 50 ms and this write comes at 80 ms, so play_end becomes
      // 80 ms and the block ends one play time later rather than at once.
      if (s_->queue.empty() && s_->play_end < now) s_->play_end = now;
      s_->queue.emplace_back(data, data + bytes);
    }
    s_->cv.notify_all();
    return kOk;
  }

  void Reset() override {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->queue.clear();
    // Breaks a wait on the front block that was just cleared.
    ++s_->generation;
    s_->cv.notify_all();
    // On return no sink or done call from before the Reset is still running, except when Reset is
    // called from that callback.
    Quiesce(*s_, lock);
  }

  void Close() override {
    {
      std::unique_lock<std::mutex> lock(s_->mu);
      s_->queue.clear();
      // Stops the loop from releasing a block it was waiting on; StopThread then waits for the
      // thread, or detaches it when called from a callback.
      ++s_->generation;
    }
    StopThread(s_, thread_);
  }

 private:
  std::shared_ptr<PlaybackShared> s_;
  std::thread thread_;
};

struct CaptureShared : Shared {
  CaptureData data;
  BlockSource source;
  uint32_t block_bytes = 0;
  bool running = false;
  uint64_t generation = 0;  // bumped by Start and Stop
  // Deliveries still owed: one per QueueBlock, cleared by Stop and Close.
  uint32_t queued = 0;
  Duration start{0};
  // Counts every block captured since Start, delivered or not, so the due times stay fixed to
  // start.
  int64_t blocks = 0;  // blocks captured since the start
};

void CaptureLoop(std::shared_ptr<CaptureShared> s) {
  // One buffer for every block: the pointer the data callback gets is overwritten by the next
  // block.
  std::vector<uint8_t> block(s->block_bytes);
  const Duration block_time = PlayTime(s->format, s->block_bytes);
  std::unique_lock<std::mutex> lock(s->mu);
  while (!s->stop) {
    if (!s->running) {
      s->clock->WaitUntil(lock, s->waiter, PaceClock::kForever);
      continue;
    }
    const uint64_t generation = s->generation;
    // Measured from start, not from the last wake, so late wakes do not pile up: with 10 ms
    // blocks, start at 1000 ms and 3 blocks done, the next is due at 1040 ms.
    const Duration due = s->start + block_time * (s->blocks + 1);
    while (!s->stop && s->generation == generation && s->clock->Now() < due) s->clock->WaitUntil(lock, s->waiter, due);
    if (s->stop || s->generation != generation) continue;
    ++s->blocks;
    // The block was captured whether or not one is queued; without one it is lost.
    if (s->source) s->source(block.data(), s->block_bytes);
    // Without a pending request the captured block is dropped, and timing goes on as before.
    if (s->queued == 0) continue;
    --s->queued;
    s->in_callback = true;
    lock.unlock();
    // Runs without mu, so the callback may call QueueBlock, Stop or Close.
    if (s->data) s->data(block.data(), s->block_bytes);
    lock.lock();
    s->in_callback = false;
    s->cv.notify_all();
  }
}

class PacedCapture : public CaptureDevice {
 public:
  explicit PacedCapture(std::shared_ptr<CaptureShared> s) : s_(std::move(s)) {
    s_->clock->Subscribe(&s_->waiter);
    auto shared = s_;
    thread_ = std::thread([shared] {
      sys::NameThisThread("audio-capture");
      CaptureLoop(shared);
      shared->clock->Unsubscribe(&shared->waiter);
    });
    std::lock_guard<std::mutex> hold(s_->mu);
    s_->thread_id = thread_.get_id();
  }
  ~PacedCapture() override { Close(); }

  int Start() override {
    std::lock_guard<std::mutex> hold(s_->mu);
    if (s_->stop) return kClosed;
    // A Start while running keeps the time origin and block count, so pacing goes on unbroken.
    if (!s_->running) {
      s_->running = true;
      ++s_->generation;
      // The first block is due one block time after this.
      s_->start = s_->clock->Now();
      s_->blocks = 0;
    }
    s_->cv.notify_all();
    return kOk;
  }

  int QueueBlock() override {
    std::lock_guard<std::mutex> hold(s_->mu);
    if (s_->stop) return kClosed;
    ++s_->queued;
    return kOk;
  }

  int Stop() override {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->running = false;
    // A later Start delivers nothing until QueueBlock is called again.
    s_->queued = 0;
    ++s_->generation;
    s_->cv.notify_all();
    // Waits for a running data callback unless Stop is called from it.
    Quiesce(*s_, lock);
    return kOk;
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> hold(s_->mu);
      // No generation bump: the stop flag set by StopThread alone breaks the loop's wait.
      s_->running = false;
      s_->queued = 0;
    }
    StopThread(s_, thread_);
  }

 private:
  std::shared_ptr<CaptureShared> s_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PlaybackDevice> OpenPacedPlayback(const BlockFormat& format, PlaybackDone done, PaceClock* clock,
                                                  BlockSink sink) {
  auto s = std::make_shared<PlaybackShared>();
  // Without a clock, the system's monotonic one paces the device.
  s->clock = clock != nullptr ? clock : &SystemPaceClock();
  s->format = format;
  s->done = std::move(done);
  s->sink = std::move(sink);
  return std::make_unique<PacedPlayback>(std::move(s));
}

std::unique_ptr<CaptureDevice> OpenPacedCapture(const BlockFormat& format, uint32_t block_bytes, CaptureData data,
                                                PaceClock* clock, BlockSource source) {
  auto s = std::make_shared<CaptureShared>();
  s->clock = clock != nullptr ? clock : &SystemPaceClock();
  s->format = format;
  s->block_bytes = block_bytes;
  s->data = std::move(data);
  s->source = std::move(source);
  return std::make_unique<PacedCapture>(std::move(s));
}

}  // namespace audio

