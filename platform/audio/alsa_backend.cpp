/*
 * Drives an ALSA PCM with one worker thread per opened device. The backend opens and configures
 * the PCM non-blocking, wraps it with an eventfd in a shared state, and hands that to a playback
 * or capture object whose thread runs PlaybackLoop or CaptureLoop. The device object and its
 * thread share that state through shared_ptr, and the fields callers change are guarded by its
 * mutex. Callers reach the thread through Wake, which signals both the condition variable and the
 * eventfd that PollPcm waits on beside the PCM's descriptors. Callbacks run on the thread with the
 * mutex released and in_callback set; Reset and Stop wait on that flag.
 */
#include "platform/audio/alsa_backend.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sys/log.h"
#include "platform/sys/thread_name.h"

namespace audio {
namespace {

// Latency asked of snd_pcm_set_params, in microseconds: 100 ms of buffering between a written
// block and the speaker.
constexpr unsigned kLatencyUs = 100000;

// Counts whole frames and turns them into time. For example, at 8000 Hz mono 16-bit a frame is 2
// bytes, so 1600 bytes are 800 frames, and 800 * 1e9 / 8000 gives 100 ms; a trailing partial frame
// is ignored.
std::chrono::nanoseconds PlayTime(const BlockFormat& f, uint32_t bytes) {
  const int64_t frames = bytes / static_cast<uint32_t>(f.BytesPerFrame());
  return std::chrono::nanoseconds(frames * 1000000000LL / f.sample_rate);
}

// alsa-lib would print its errors on standard error; a missing card is
// answered by the return codes, so its own words are debug lines.
void QuietAlsaErrors(const char*, int, const char* function, int, const char* format, ...) {
  // Formatting is skipped when debug lines would be dropped anyway; longer messages are cut to fit
  // the 512-byte buffer.
  if (!sys::LogEnabled(sys::LogLevel::Debug)) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  sys::Log(sys::LogLevel::Debug, "alsa", "%s: %s", function != nullptr ? function : "?", text);
}

// Opens and configures a PCM; null on failure.
snd_pcm_t* OpenPcm(const std::string& name, snd_pcm_stream_t stream, const BlockFormat& f) {
  // Checked first, so an unsupported format never reaches the card.
  if (!IsSupportedFormat(f)) return nullptr;
  // The function-local static installs the handler once per process, on whichever thread opens a
  // PCM first.
  static const bool quiet = [] { return snd_lib_error_set_handler(QuietAlsaErrors) == 0; }();
  (void)quiet;
  snd_pcm_t* pcm = nullptr;
  // SND_PCM_NONBLOCK makes readi and writei answer -EAGAIN instead of blocking. This lets the
  // loops wait in PollPcm, where Wake can interrupt them.
  if (snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK) < 0) return nullptr;
  // Fixes 16-bit little-endian interleaved samples at the block format's channels and rate, with
  // ALSA resampling allowed (the 1).
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, f.channels,
                         static_cast<unsigned>(f.sample_rate), 1, kLatencyUs) < 0) {
    // A PCM that rejects the parameters is closed here, so the caller gets either a configured PCM
    // or none.
    snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

// One device thread's state, shared with the device object (see paced_device).
struct AlsaShared {
  std::mutex mu;
  std::condition_variable cv;
  snd_pcm_t* pcm = nullptr;
  int wake_fd = -1;
  BlockFormat format;
  bool stop = false;
  // True while the done or data callback runs with mu released; Quiesce waits for it to go false.
  bool in_callback = false;
  // The worker's id, so Quiesce can recognise a call made from inside a callback and not wait for
  // itself.
  std::thread::id thread_id;
  // playback
  PlaybackDone done;
  std::deque<std::vector<uint8_t>> queue;
  // Bumped by Reset and Close; a block whose write began under an older generation is dropped with
  // no callback.
  uint64_t generation = 0;
  // capture
  CaptureData data;
  uint32_t block_bytes = 0;
  bool running = false;
  bool restart = false;  // the capture thread (re)starts the PCM
  // The number of blocks the capture callback may still deliver, one per QueueBlock; a full block
  // with none queued is discarded.
  uint32_t queued = 0;

  // Runs when the last owner lets go, so it also closes the PCM when MakeShared's eventfd fails
  // and OpenPlayback or OpenCapture return early.
  ~AlsaShared() {
    if (pcm != nullptr) snd_pcm_close(pcm);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  // Writes the eventfd to break a poll in PollPcm and notifies the condition variable, since the
  // worker may be waiting in either.
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof(one));
    cv.notify_all();
  }
  void DrainWake() {
    uint64_t v;
    // Reading a non-semaphore eventfd returns its counter and resets it to zero, so several Wake
    // calls cost one read.
    [[maybe_unused]] ssize_t n = ::read(wake_fd, &v, sizeof(v));
  }
  // Waits until the PCM is ready or someone wakes the thread.
  void PollPcm() {
    int count = snd_pcm_poll_descriptors_count(pcm);
    // The fixed array holds at most 8 PCM descriptors plus the eventfd. Outside 1 to 8 only the
    // eventfd is polled, and the 200 ms timeout still sends the loop back to retry the PCM.
    if (count <= 0 || count > 8) count = 0;
    pollfd fds[9];
    if (count > 0) snd_pcm_poll_descriptors(pcm, fds, static_cast<unsigned>(count));
    fds[count] = pollfd{wake_fd, POLLIN, 0};
    ::poll(fds, static_cast<nfds_t>(count + 1), 200);
    if (fds[count].revents & POLLIN) DrainWake();
  }
  // Waits (mu not held) for d, or until the device is stopped or reset.
  void WaitOut(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    // Remembering the generation lets a Reset end the wait early, so a dead device's silent wait
    // does not outlast a reset.
    const uint64_t seen = generation;
    cv.wait_for(lock, d, [&] { return stop || generation != seen; });
  }
  void Quiesce(std::unique_lock<std::mutex>& lock) {
    // Called from the worker's own callback, waiting for in_callback to clear would never end, so
    // it returns at once.
    if (std::this_thread::get_id() == thread_id) return;
    // cv.wait releases mu while waiting; the loops call notify_all after clearing in_callback.
    cv.wait(lock, [&] { return !in_callback; });
  }
};

void StopThread(const std::shared_ptr<AlsaShared>& s, std::thread& t) {
  {
    std::lock_guard<std::mutex> hold(s->mu);
    // stop is set under mu, so a loop that checks it under the same mutex cannot miss it and then
    // wait.
    s->stop = true;
  }
  s->Wake();
  // A thread already joined is not joinable, so a second Close (the destructor after an explicit
  // Close) only sets stop again.
  if (!t.joinable()) return;
  // Joining from the thread itself, when Close is called inside a callback, would throw
  // std::system_error. The detached thread keeps its own shared_ptr, so the shared state lives
  // until the thread ends.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    // The join waits for the loop to see stop, which includes waiting for any callback in progress
    // to finish.
    t.join();
  }
}

void PlaybackLoop(std::shared_ptr<AlsaShared> s) {
  const snd_pcm_uframes_t frame_bytes = static_cast<snd_pcm_uframes_t>(s->format.BytesPerFrame());
  std::unique_lock<std::mutex> lock(s->mu);
  while (!s->stop) {
    if (s->queue.empty()) {
      s->cv.wait(lock);
      continue;
    }
    const uint64_t generation = s->generation;
    // The block is copied and left at the front while it plays; a Reset that clears the queue
    // meanwhile is detected through the generation check.
    std::vector<uint8_t> block = s->queue.front();
    lock.unlock();
    size_t done = 0;
    bool dropped = false;
    while (done < block.size()) {
      {
        std::lock_guard<std::mutex> hold(s->mu);
        // Checked under mu before each write so that Reset or Close cuts a block short; the rest
        // of it is not written.
        if (s->stop || s->generation != generation) {
          dropped = true;
          break;
        }
      }
      snd_pcm_sframes_t n =
          snd_pcm_writei(s->pcm, block.data() + done, (block.size() - done) / frame_bytes);
      if (n == -EAGAIN) {
        s->PollPcm();
      } else if (n < 0) {
        // With silent=1, recovery prepares the stream after an underrun or suspend without
        // printing anything; on success the loop retries the same bytes.
        if (snd_pcm_recover(s->pcm, static_cast<int>(n), 1) < 0) {
          // The stream goes silent; the block still counts as played, but
          // only once its time has passed, so that a dead device does not
          // make the feeding loop spin.
          done = block.size();
          s->WaitOut(PlayTime(s->format, static_cast<uint32_t>(block.size())));
        }
      } else {
        done += static_cast<size_t>(n) * frame_bytes;
      }
    }
    lock.lock();
    // A block that was dropped, or overtaken by a Reset while the lock was released, gets no
    // callback and is not popped, since Reset already cleared the queue.
    if (dropped || s->generation != generation || s->queue.empty()) continue;
    s->queue.pop_front();
    // The callback runs unlocked so it can call Write, which takes mu; in_callback tells Reset and
    // Quiesce that it is running.
    s->in_callback = true;
    lock.unlock();
    if (s->done) s->done();
    lock.lock();
    s->in_callback = false;
    s->cv.notify_all();
  }
}

class AlsaPlayback : public PlaybackDevice {
 public:
  // The worker lambda holds its own copy of the shared_ptr.
  explicit AlsaPlayback(std::shared_ptr<AlsaShared> s) : s_(std::move(s)) {
    auto shared = s_;
    thread_ = std::thread([shared] {
      sys::NameThisThread("audio-play");
      PlaybackLoop(shared);
    });
    std::lock_guard<std::mutex> hold(s_->mu);
    // Set under mu after the thread starts, for Quiesce to compare against.
    s_->thread_id = thread_.get_id();
  }
  ~AlsaPlayback() override { Close(); }
  int Write(const uint8_t* data, uint32_t bytes) override {
    // Only whole frames are accepted. For example, stereo 16-bit frames are 4 bytes, so 6 bytes
    // return kBadFormat.
    if (data == nullptr || bytes % static_cast<uint32_t>(s_->format.BytesPerFrame()) != 0) return kBadFormat;
    {
      std::lock_guard<std::mutex> hold(s_->mu);
      if (s_->stop) return kClosed;
      s_->queue.emplace_back(data, data + bytes);
    }
    s_->cv.notify_all();
    return kOk;
  }
  void Reset() override {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->queue.clear();
    ++s_->generation;
    // Wake interrupts a PollPcm or WaitOut, so the worker notices the new generation without
    // waiting on the device.
    s_->Wake();
    // Returns only when no done callback is running, unless it is called from inside one.
    s_->Quiesce(lock);
  }
  void Close() override {
    {
      std::lock_guard<std::mutex> hold(s_->mu);
      s_->queue.clear();
      ++s_->generation;
    }
    // No Quiesce here: StopThread's join already waits for a running callback, and on the worker's
    // own thread it detaches instead.
    StopThread(s_, thread_);
  }

 private:
  std::shared_ptr<AlsaShared> s_;
  std::thread thread_;
};

void CaptureLoop(std::shared_ptr<AlsaShared> s) {
  const snd_pcm_uframes_t frame_bytes = static_cast<snd_pcm_uframes_t>(s->format.BytesPerFrame());
  // A block is filled over several reads; filled counts the bytes read into it so far.
  std::vector<uint8_t> block(s->block_bytes);
  size_t filled = 0;
  std::unique_lock<std::mutex> lock(s->mu);
  while (!s->stop) {
    if (!s->running) {
      // A partial block is discarded while stopped, so the next Start begins a fresh block.
      filled = 0;
      s->cv.wait(lock);
      continue;
    }
    const bool restart = s->restart;
    s->restart = false;
    lock.unlock();
    if (restart) {
      filled = 0;
      snd_pcm_drop(s->pcm);
      // Dropping and preparing discard whatever the PCM held from before this Start; the stream is
      // then started at once.
      if (snd_pcm_prepare(s->pcm) >= 0) snd_pcm_start(s->pcm);
    }
    snd_pcm_sframes_t n = snd_pcm_readi(s->pcm, block.data() + filled, (block.size() - filled) / frame_bytes);
    if (n == -EAGAIN) {
      s->PollPcm();
    } else if (n < 0) {
      if (snd_pcm_recover(s->pcm, static_cast<int>(n), 1) >= 0) {
        // Recovery leaves the stream prepared, so it is started again here.
        snd_pcm_start(s->pcm);
      } else {
        // A device that cannot recover (unplugged): capture gives up until
        // it is started again, rather than retry at full speed. The talk
        // waiting for blocks ends on its own (the device manager sees the
        // capture stall).
        std::lock_guard<std::mutex> hold(s->mu);
        s->running = false;
      }
    } else {
      filled += static_cast<size_t>(n) * frame_bytes;
    }
    lock.lock();
    // Only a full block is delivered; otherwise the loop reads on from filled.
    if (filled < block.size()) continue;
    filled = 0;
    if (!s->running || s->stop || s->queued == 0) continue;  // nothing queued: the block is lost
    --s->queued;
    // The data callback runs unlocked so it can call QueueBlock; Stop and Close wait on
    // in_callback.
    s->in_callback = true;
    lock.unlock();
    if (s->data) s->data(block.data(), s->block_bytes);
    lock.lock();
    s->in_callback = false;
    s->cv.notify_all();
  }
}

class AlsaCapture : public CaptureDevice {
 public:
  explicit AlsaCapture(std::shared_ptr<AlsaShared> s) : s_(std::move(s)) {
    auto shared = s_;
    thread_ = std::thread([shared] {
      sys::NameThisThread("audio-capture");
      CaptureLoop(shared);
    });
    std::lock_guard<std::mutex> hold(s_->mu);
    s_->thread_id = thread_.get_id();
  }
  ~AlsaCapture() override { Close(); }
  int Start() override {
    std::lock_guard<std::mutex> hold(s_->mu);
    if (s_->stop) return kClosed;
    // A Start while already running changes nothing and keeps the block being filled; only a
    // stopped device drops stale PCM data.
    if (!s_->running) {
      s_->running = true;
      s_->restart = true;
    }
    s_->Wake();
    return kOk;
  }
  int QueueBlock() override {
    std::lock_guard<std::mutex> hold(s_->mu);
    if (s_->stop) return kClosed;
    // Queued blocks add up: queuing three before any block fills lets three blocks through.
    ++s_->queued;
    return kOk;
  }
  int Stop() override {
    std::unique_lock<std::mutex> lock(s_->mu);
    // queued is cleared so that a later Start delivers only blocks queued after it.
    s_->running = false;
    s_->queued = 0;
    s_->Wake();
    s_->Quiesce(lock);
    return kOk;
  }
  void Close() override {
    {
      std::lock_guard<std::mutex> hold(s_->mu);
      s_->running = false;
      s_->queued = 0;
    }
    StopThread(s_, thread_);
  }

 private:
  std::shared_ptr<AlsaShared> s_;
  std::thread thread_;
};

std::shared_ptr<AlsaShared> MakeShared(snd_pcm_t* pcm, const BlockFormat& format) {
  auto s = std::make_shared<AlsaShared>();
  s->pcm = pcm;
  s->format = format;
  // The non-blocking eventfd keeps DrainWake from blocking when the counter is zero, and
  // close-on-exec keeps it out of child processes.
  s->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return s;
}

}  // namespace

bool AlsaBackend::QueryPlaybackFormat(const BlockFormat& format) {
  // Opens and closes the real PCM, so false also means the card is absent or busy, not only that
  // the format is refused.
  snd_pcm_t* pcm = OpenPcm(pcm_name_, SND_PCM_STREAM_PLAYBACK, format);
  if (pcm == nullptr) return false;
  snd_pcm_close(pcm);
  return true;
}

int AlsaBackend::OpenPlayback(const BlockFormat& format, PlaybackDone done, std::unique_ptr<PlaybackDevice>* out) {
  // Checked here too so an unsupported format answers kBadFormat; a null from OpenPcm alone would
  // be reported as kNoDevice.
  if (!IsSupportedFormat(format)) return kBadFormat;
  snd_pcm_t* pcm = OpenPcm(pcm_name_, SND_PCM_STREAM_PLAYBACK, format);
  if (pcm == nullptr) return kNoDevice;
  auto s = MakeShared(pcm, format);
  // On this early return s is released, and its destructor closes pcm.
  if (s->wake_fd < 0) return kNoDevice;
  s->done = std::move(done);
  *out = std::make_unique<AlsaPlayback>(std::move(s));
  return kOk;
}

int AlsaBackend::OpenCapture(const BlockFormat& format, uint32_t block_bytes, CaptureData data,
                             std::unique_ptr<CaptureDevice>* out) {
  // block_bytes must be a non-zero whole number of frames. For example, at 8000 Hz mono 16-bit,
  // 320 bytes are 160 frames, or 20 ms per block.
  if (!IsSupportedFormat(format) || block_bytes == 0 ||
      block_bytes % static_cast<uint32_t>(format.BytesPerFrame()) != 0)
    return kBadFormat;
  snd_pcm_t* pcm = OpenPcm(pcm_name_, SND_PCM_STREAM_CAPTURE, format);
  if (pcm == nullptr) return kNoDevice;
  auto s = MakeShared(pcm, format);
  if (s->wake_fd < 0) return kNoDevice;
  s->data = std::move(data);
  s->block_bytes = block_bytes;
  *out = std::make_unique<AlsaCapture>(std::move(s));
  return kOk;
}

}  // namespace audio
