#include "media/video/video_decode_pool.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "media/transport/media_clock.h"
#include "media/video/video_format.h"
#include "platform/sys/thread_name.h"

namespace media {
namespace {

// A moving average over about the last eight samples; the first sets it.
int64_t Average(int64_t average, int64_t sample) { return average < 0 ? sample : average + (sample - average) / 8; }

}  // namespace

int VideoDecodeThreads() {
  // The processors this process may run on (taskset, a container's CPU set),
  // not the machine's: more workers than those only take turns.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cores = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                        ? CPU_COUNT(&allowed)
                        : static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, cores - 1);
}

VideoDecodePool::VideoDecodePool(int lanes, int32_t padding, Work work)
    : padding_(padding), work_(std::move(work)), lanes_(static_cast<size_t>(std::max(0, lanes))) {}

VideoDecodePool::~VideoDecodePool() { Stop(); }

void VideoDecodePool::Start(int threads) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!workers_.empty()) return;
  stopping_ = false;
  for (int i = 0; i < std::max(1, threads); ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

void VideoDecodePool::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (std::thread& t : workers) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (Lane& lane : lanes_) {
    while (!lane.queued.empty()) {
      Recycle(lane, std::move(lane.queued.front()));
      lane.queued.pop_front();
    }
    lane.queued_bytes = 0;
    lane.ready = false;
    lane.phase = Phase::kOpening;
    lane.decode_us = -1;
  }
  ready_.clear();
}

VideoDecodePool::Outcome VideoDecodePool::Submit(int lane_index, const uint8_t* data, int32_t length,
                                                 uint32_t stamp) {
  // Looked at before the lock: the scan is the only pass over the frame here.
  const bool key = data != nullptr && length > 0 && HoldsKeyFrame(data, length);
  const int64_t now_ms = MonotonicMs();
  std::unique_lock<std::mutex> lock(mu_);
  ++counts_.submitted;
  if (data == nullptr || length <= 0 || lane_index < 0 || lane_index >= static_cast<int>(lanes_.size())) {
    ++counts_.refused;
    return Outcome::kSkipped;
  }
  Lane& lane = lanes_[static_cast<size_t>(lane_index)];
  NoteStamp(lane, stamp);
  const size_t bytes = static_cast<size_t>(length) + static_cast<size_t>(padding_);
  if (!lane.queued.empty()) {
    // What waits is older than what just came: when the lane cannot take
    // this frame, or is behind, it all goes, and the lane goes on from the
    // next key frame (this one, when it is one).
    if ((lane.phase == Phase::kLive && lane.queued.size() >= static_cast<size_t>(kMaxQueued)) ||
        lane.queued_bytes + Charge(bytes) > kMaxQueuedBytes) {
      DropQueued(lane, &counts_.dropped_full);
    } else if (const Lateness late = Late(Snapshot(lane, now_ms)); late != Lateness::kOnTime) {
      if (late == Lateness::kUnserved) counts_.dropped_unserved += lane.queued.size();
      DropQueued(lane, &counts_.dropped_late);
    }
  }
  if (lane.skipping && !key) {
    ++counts_.skipped_to_key;
    return Outcome::kSkipped;
  }
  Frame frame;
  frame.buffer = TakeBuffer(lane, bytes);
  if (!frame.buffer) {
    ++counts_.refused;
    return Outcome::kSkipped;
  }
  lane.skipping = false;
  std::memcpy(frame.buffer->data, data, static_cast<size_t>(length));
  std::memset(frame.buffer->data + length, 0, static_cast<size_t>(padding_));
  frame.length = length;
  frame.stamp = stamp;
  frame.arrived_ms = now_ms;
  lane.queued_bytes += Charge(frame);
  lane.queued.push_back(std::move(frame));
  ++counts_.queued;
  if (!lane.busy && !lane.ready) {
    lane.ready = true;
    ready_.push_back(lane_index);
    lock.unlock();
    wake_.notify_one();
  }
  return Outcome::kQueued;
}

uint64_t VideoDecodePool::Skipped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_.dropped_late + counts_.dropped_full + counts_.skipped_to_key;
}

VideoDecodePool::Counts VideoDecodePool::Counted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

bool VideoDecodePool::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Lane& lane : lanes_) {
    if (lane.busy || !lane.queued.empty()) return false;
  }
  return true;
}

int VideoDecodePool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(workers_.size());
}

VideoDecodePool::LaneSnapshot VideoDecodePool::Snapshot(const Lane& lane, int64_t now_ms) {
  LaneSnapshot snapshot;
  snapshot.phase = lane.phase;
  snapshot.waiting = lane.queued.size();
  if (!lane.queued.empty()) snapshot.waited_ms = now_ms - lane.queued.front().arrived_ms;
  snapshot.interval_us = lane.interval_us;
  snapshot.decode_us = lane.decode_us;
  return snapshot;
}

VideoDecodePool::Lateness VideoDecodePool::Late(const LaneSnapshot& lane) {
  const int64_t age_us = lane.waited_ms * 1000;
  if (lane.phase == Phase::kOpening || lane.waiting == 0) return Lateness::kOnTime;
  if (lane.phase == Phase::kCatchingUp) {
    return age_us > kStartBehindIntervals * lane.interval_us ? Lateness::kSlow : Lateness::kOnTime;
  }
  const int64_t late_us = kBehindIntervals * lane.interval_us;
  if (age_us <= late_us) return Lateness::kOnTime;
  if (age_us > kUnservedIntervals * lane.interval_us) return Lateness::kUnserved;
  // Late, but will the frames waiting (and this one) be decoded soon?
  const int64_t waiting_us = static_cast<int64_t>(lane.waiting + 1) * std::max<int64_t>(0, lane.decode_us);
  return waiting_us > late_us ? Lateness::kSlow : Lateness::kOnTime;
}

void VideoDecodePool::NoteStamp(Lane& lane, uint32_t stamp) {
  if (lane.stamped) {
    // Unsigned: a timestamp that wrapped still gives its step.
    const int64_t step_ms = std::clamp<int64_t>(static_cast<uint32_t>(stamp - lane.last_stamp), kMinIntervalMs,
                                                kMaxIntervalMs);
    lane.interval_us = Average(lane.interval_us, step_ms * 1000);
  }
  lane.stamped = true;
  lane.last_stamp = stamp;
}

void VideoDecodePool::NotePhase(Lane& lane, Picture picture, int64_t now_ms) {
  if (picture == Picture::kUnshown) lane.phase = Phase::kLive;
  if (lane.phase == Phase::kOpening && picture == Picture::kShown) lane.phase = Phase::kCatchingUp;
  if (lane.phase == Phase::kCatchingUp &&
      (lane.queued.empty() ||
       (now_ms - lane.queued.front().arrived_ms) * 1000 <= kBehindIntervals * lane.interval_us)) {
    lane.phase = Phase::kLive;
  }
}

void VideoDecodePool::DropQueued(Lane& lane, uint64_t* counter) {
  *counter += lane.queued.size();
  while (!lane.queued.empty()) {
    Recycle(lane, std::move(lane.queued.front()));
    lane.queued.pop_front();
  }
  lane.queued_bytes = 0;
  NotePhase(lane, Picture::kNone, 0);  // nothing waits: any time will do
  lane.skipping = true;
}

FrameBuffer VideoDecodePool::TakeBuffer(Lane& lane, size_t bytes) {
  // A spare is charged whole, so it is taken only where it fits the lane.
  const size_t room = lane.queued.empty() ? SIZE_MAX : kMaxQueuedBytes - std::min(kMaxQueuedBytes, lane.queued_bytes);
  for (auto spare = lane.spare.rbegin(); spare != lane.spare.rend(); ++spare) {
    AVBufferRef* buffer = spare->get();
    // Writable: the pool's is the only reference, so no decoder reads it.
    if (buffer->size >= bytes && Charge(buffer->size) <= room && av_buffer_is_writable(buffer) != 0) {
      FrameBuffer taken = std::move(*spare);
      lane.spare.erase(std::next(spare).base());
      lane.spare_bytes -= taken->size;
      return taken;
    }
  }
  return FrameBuffer(av_buffer_alloc(bytes));
}

void VideoDecodePool::Recycle(Lane& lane, Frame&& frame) {
  // Bounded as the queue is: a lane never needs more spares than it holds
  // frames. One the work still holds is kept too: it is taken again only
  // once nobody else holds it.
  const size_t size = frame.buffer->size;
  if (lane.spare.size() > static_cast<size_t>(kMaxQueued) || lane.spare_bytes + size > kMaxQueuedBytes) return;
  lane.spare_bytes += size;
  lane.spare.push_back(std::move(frame.buffer));
}

void VideoDecodePool::WorkerLoop() {
  sys::NameThisThread("video-decode");
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    const int index = ready_.front();
    ready_.pop_front();
    Lane& lane = lanes_[static_cast<size_t>(index)];
    lane.ready = false;
    if (lane.queued.empty()) continue;
    Frame frame = std::move(lane.queued.front());
    lane.queued.pop_front();
    lane.queued_bytes -= Charge(frame);
    lane.busy = true;
    ++counts_.decoded;
    lock.unlock();
    const int64_t start_ms = MonotonicMs();
    const Picture picture = work_(index, frame);
    const int64_t end_ms = MonotonicMs();
    lock.lock();
    lane.busy = false;
    // The frames up to the first picture paid for the decoder's start: not timed.
    if (lane.phase != Phase::kOpening) {
      lane.decode_us = Average(lane.decode_us, std::max<int64_t>(0, end_ms - start_ms) * 1000);
    }
    NotePhase(lane, picture, end_ms);
    Recycle(lane, std::move(frame));
    if (!lane.queued.empty() && !lane.ready) {
      lane.ready = true;
      ready_.push_back(index);
      // This worker takes it next round unless another is quicker.
    }
  }
}

}  // namespace media
