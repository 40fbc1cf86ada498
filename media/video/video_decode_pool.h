// VideoDecodePool: where a video stream's frames are decoded, off the
// thread that receives them. The stream has one lane per source slot (each
// source keeps its own decoder); a small set of worker threads, sized to the
// machine, runs the lanes' frames, one frame of a lane at a time and a lane's
// frames in order, so a decoder is only ever used by one thread at once.
//
// A live wall shows the newest picture: a lane holds at most kMaxQueued
// frames besides the one being decoded. A frame that finds the lane full
// drops the queued ones; unless it is a key frame, it is dropped too and so
// is every later frame of that source until the next key frame, from which
// its decoder starts over. What the lanes hold is therefore bounded, however
// fast the senders send; frame buffers are reused.
//
// Threads: Submit on the stream's receive thread; Start and Stop on the
// thread that starts and stops the stream; the work function on the
// workers, never under the pool's lock. Owns its workers and the frame
// copies; borrows nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace media {

// The workers the machine's cores give a pool: all but one (left to the
// threads that receive and paint), at least one.
int VideoDecodeThreads();

class VideoDecodePool {
 public:
  static constexpr int kMaxQueued = 2;

  // One complete frame as a lane holds it: the bytes followed by padding
  // zero bytes (what the decoder reads past the end).
  struct Frame {
    std::vector<uint8_t> bytes;
    int32_t length = 0;
    uint32_t stamp = 0;  // the frame's RTP timestamp
  };
  using Work = std::function<void(int lane, const Frame& frame)>;

  enum class Outcome { kQueued, kSkipped };

  // What became of the frames handed over so far.
  struct Counts {
    uint64_t submitted = 0;  // handed to Submit
    uint64_t queued = 0;     // put into a lane
    uint64_t decoded = 0;    // given to the work function
    uint64_t dropped_behind = 0;  // queued, then dropped because their lane was behind
    uint64_t skipped_to_key = 0;  // refused while their lane waited for a key frame
    uint64_t refused = 0;         // no such lane, or no data
  };

  // lanes lanes; padding zero bytes follow every frame handed to work.
  VideoDecodePool(int lanes, int32_t padding, Work work);
  ~VideoDecodePool();
  VideoDecodePool(const VideoDecodePool&) = delete;
  VideoDecodePool& operator=(const VideoDecodePool&) = delete;

  // Starts threads workers (at least one); nothing when they run.
  void Start(int threads);
  // Ends the workers (a frame being decoded is finished first) and drops
  // every queued frame. The skip state of the lanes is kept.
  void Stop();

  // Queues a copy of a complete frame of lane, or skips it (see above).
  // A lane out of range, or empty data, is skipped.
  Outcome Submit(int lane, const uint8_t* data, int32_t length, uint32_t stamp);

  // Frames dropped so far (queued ones and skipped ones).
  uint64_t Skipped() const;
  Counts Counted() const;
  // True while no frame waits or is being decoded.
  bool Idle() const;
  int Threads() const;

 private:
  struct Lane {
    std::deque<Frame> queued;
    std::vector<std::vector<uint8_t>> spare;  // buffers of finished frames
    bool busy = false;      // a worker decodes one of its frames
    bool ready = false;     // listed in ready_
    bool skipping = false;  // waiting for a key frame
  };

  void WorkerLoop();
  void Recycle(Lane& lane, Frame&& frame);

  const int32_t padding_;
  const Work work_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Lane> lanes_;
  std::deque<int> ready_;  // lanes with queued frames and no worker
  bool stopping_ = false;
  Counts counts_;
  std::vector<std::thread> workers_;
};

}  // namespace media
