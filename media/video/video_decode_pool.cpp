#include "media/video/video_decode_pool.h"

#include <algorithm>
#include <cstring>

#include "media/video/video_format.h"
#include "platform/sys/thread_name.h"

namespace media {
int VideoDecodeThreads() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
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
    lane.ready = false;
  }
  ready_.clear();
}

VideoDecodePool::Outcome VideoDecodePool::Submit(int lane_index, const uint8_t* data, int32_t length,
                                                 uint32_t stamp) {
  // Looked at before the lock: the scan is the only pass over the frame here.
  const bool key = data != nullptr && length > 0 && HoldsKeyFrame(data, length);
  std::unique_lock<std::mutex> lock(mu_);
  ++counts_.submitted;
  if (data == nullptr || length <= 0 || lane_index < 0 || lane_index >= static_cast<int>(lanes_.size())) {
    ++counts_.refused;
    return Outcome::kSkipped;
  }
  Lane& lane = lanes_[static_cast<size_t>(lane_index)];
  if (lane.queued.size() >= static_cast<size_t>(kMaxQueued)) {
    // Behind: what waits is older than what just came; drop it all and go
    // on from the next key frame (this one, when it is one).
    counts_.dropped_behind += lane.queued.size();
    while (!lane.queued.empty()) {
      Recycle(lane, std::move(lane.queued.front()));
      lane.queued.pop_front();
    }
    lane.skipping = true;
  }
  if (lane.skipping && !key) {
    ++counts_.skipped_to_key;
    return Outcome::kSkipped;
  }
  lane.skipping = false;
  Frame frame;
  if (!lane.spare.empty()) {
    frame.bytes = std::move(lane.spare.back());
    lane.spare.pop_back();
  }
  frame.bytes.resize(static_cast<size_t>(length) + static_cast<size_t>(padding_));
  std::memcpy(frame.bytes.data(), data, static_cast<size_t>(length));
  std::memset(frame.bytes.data() + length, 0, static_cast<size_t>(padding_));
  frame.length = length;
  frame.stamp = stamp;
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
  return counts_.dropped_behind + counts_.skipped_to_key;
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

void VideoDecodePool::Recycle(Lane& lane, Frame&& frame) {
  // A lane never holds more frames than this at once, so no more spares.
  if (lane.spare.size() < static_cast<size_t>(kMaxQueued) + 1) lane.spare.push_back(std::move(frame.bytes));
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
    lane.busy = true;
    ++counts_.decoded;
    lock.unlock();
    work_(index, frame);
    lock.lock();
    lane.busy = false;
    Recycle(lane, std::move(frame));
    if (!lane.queued.empty() && !lane.ready) {
      lane.ready = true;
      ready_.push_back(index);
      // This worker takes it next round unless another is quicker.
    }
  }
}

}  // namespace media
