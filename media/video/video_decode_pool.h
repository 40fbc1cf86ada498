// VideoDecodePool: where a video stream's frames are decoded, off the
// thread that receives them. The stream has one lane per source slot (each
// source keeps its own decoder); a small set of worker threads, sized to the
// machine, runs the lanes' frames, one frame of a lane at a time and a lane's
// frames in order, so a decoder is only ever used by one thread at once.
//
// A live wall shows the newest picture, so a lane that is behind drops what
// waits and skips to the next key frame, from which its decoder starts
// over. Behind means late and not catching up: the oldest waiting frame is
// more than kBehindIntervals frame intervals old, and either the frames
// waiting need more than that to decode (at the lane's measured decoding
// time) or it is more than kUnservedIntervals old (no worker gets to the
// lane). A brief stall (a burst of frames after a late wake, one slow frame)
// is decoded through, not skipped.
// That rule is for a live lane. A lane's start (its decoder opening, the
// first key frame, and, as every lane of a wall starts at once, the other
// lanes' starts) is not a lane falling behind: what comes meanwhile waits
// and is decoded through. A lane is opening until its first picture, and
// never late then. A shown one makes it catching up until it is within the
// live bound again (nothing waits, or the oldest waiting frame is at most
// kBehindIntervals old as a frame of it is done), and late then only once
// its oldest waiting frame is more than kStartBehindIntervals old (it is not
// catching up); then it is live. A picture no pane could show (the wall has
// no pane for the lane, or its panes are too small to draw) makes the lane
// live at once, from any phase: nobody sees its start, so it keeps to the
// live bounds, and a pane that comes later shows live video, not frames
// that waited for seconds. Its decoding time is measured from the frames
// after its first picture.
// The frame interval comes from the frames' RTP timestamps (the sender's
// milliseconds), so a burst on arrival does not shorten it; ages and
// decoding times are on the engine's monotonic clock (media_clock.h).
// Whatever the senders do, a lane holds at most kMaxQueuedBytes (a single
// larger frame only alone; every frame is charged its bookkeeping too), and
// once live at most kMaxQueued frames: a frame that finds it full drops what
// waits as a late lane does. A starting lane is bounded by bytes alone.
// Frame buffers are reference-counted (frame_buffer.h): the work may keep a
// reference past its call (a decoder keeps the packet it was given), so a
// buffer is written again only when the pool's reference is the only one
// left. They are reused, and the spares are bounded in the same way.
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

#include "media/video/frame_buffer.h"

namespace media {

// The workers the cores this process may use give a pool: all but one (left
// to the threads that receive and paint), at least one.
int VideoDecodeThreads();

class VideoDecodePool {
 public:
  // Hard bounds of what one lane holds besides the frame being decoded
  // (the frame count only once the lane has started, see above).
  static constexpr int kMaxQueued = 8;
  static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
  // What a held frame is charged besides its bytes and padding: its entry
  // in the lane, the buffer's headers and the allocator's.
  static constexpr size_t kFrameBookkeepingBytes = 256;
  // How late a lane's oldest waiting frame may be, in frame intervals,
  // before the lane counts as behind (see above).
  static constexpr int kBehindIntervals = 2;
  static constexpr int kUnservedIntervals = 6;
  // How late a lane catching up after its start may be (2 s at 25 fps).
  static constexpr int kStartBehindIntervals = 50;
  // The frame interval assumed until a lane's timestamps tell (25 fps), and
  // the range a measured one is kept in.
  static constexpr int64_t kAssumedIntervalMs = 40;
  static constexpr int64_t kMinIntervalMs = 1;
  static constexpr int64_t kMaxIntervalMs = 1000;

  // One complete frame as a lane holds it: the bytes followed by padding
  // zero bytes (what the decoder reads past the end), in a buffer of at
  // least length + padding bytes of which the pool holds this reference.
  struct Frame {
    FrameBuffer buffer;
    int32_t length = 0;
    uint32_t stamp = 0;  // the frame's RTP timestamp
    int64_t arrived_ms = 0;  // when it was handed over (monotonic)
  };
  // What the work made of a frame.
  enum class Picture {
    kNone,     // no picture (the decoder wants more, or failed)
    kUnshown,  // a picture no pane could show
    kShown,    // a picture put into the lane's pane
  };
  // Decodes one frame of lane.
  using Work = std::function<Picture(int lane, const Frame& frame)>;

  enum class Outcome { kQueued, kSkipped };

  // What became of the frames handed over so far.
  struct Counts {
    uint64_t submitted = 0;  // handed to Submit
    uint64_t queued = 0;     // put into a lane
    uint64_t decoded = 0;    // given to the work function
    uint64_t dropped_late = 0;    // queued, then dropped because their lane was behind
    uint64_t dropped_unserved = 0;  // of those, the ones whose lane no worker came to
    uint64_t dropped_full = 0;    // queued, then dropped because their lane was full
    uint64_t skipped_to_key = 0;  // refused while their lane waited for a key frame
    uint64_t refused = 0;         // no such lane, or no data
  };

  // Where a lane is in its start (see above).
  enum class Phase {
    kOpening,     // no picture yet
    kCatchingUp,  // shown, and decoding what waited through its start
    kLive,        // caught up once, or gave a picture it could not show
  };

  // What the late rule looks at of a lane as a frame arrives.
  struct LaneSnapshot {
    Phase phase = Phase::kOpening;
    size_t waiting = 0;  // frames waiting (the one arriving not counted)
    int64_t waited_ms = 0;  // how long the oldest waiting frame has waited
    int64_t interval_us = kAssumedIntervalMs * 1000;  // the lane's frame interval
    int64_t decode_us = -1;  // its decoding time per frame; -1 while unknown
  };
  // Whether a lane in that state is behind (see above), and why: its frames
  // take longer to decode than they come, or no worker came to it.
  enum class Lateness { kOnTime, kSlow, kUnserved };
  static Lateness Late(const LaneSnapshot& lane);

  // lanes lanes; padding zero bytes follow every frame handed to work.
  VideoDecodePool(int lanes, int32_t padding, Work work);
  ~VideoDecodePool();
  VideoDecodePool(const VideoDecodePool&) = delete;
  VideoDecodePool& operator=(const VideoDecodePool&) = delete;

  // Starts threads workers (at least one); nothing when they run.
  void Start(int threads);
  // Ends the workers (a frame being decoded is finished first) and drops
  // every queued frame. The skip state of the lanes is kept; every lane
  // starts again as one that has given no picture (the work's owner may start
  // its decoders over meanwhile).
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
    size_t queued_bytes = 0;
    std::vector<FrameBuffer> spare;  // buffers of finished frames (the work may still hold some)
    size_t spare_bytes = 0;
    bool busy = false;      // a worker decodes one of its frames
    bool ready = false;     // listed in ready_
    bool skipping = false;  // waiting for a key frame
    bool stamped = false;   // last_stamp holds a frame's timestamp
    uint32_t last_stamp = 0;
    Phase phase = Phase::kOpening;  // since the last Stop
    int64_t interval_us = kAssumedIntervalMs * 1000;  // moving average of the stamps' steps
    // Moving average of the work's time per frame after its first
    // picture; -1 before.
    int64_t decode_us = -1;
  };

  // The lane as the late rule sees it at now_ms.
  static LaneSnapshot Snapshot(const Lane& lane, int64_t now_ms);
  // Moves the lane on in its start at now_ms by what a frame of it gave, or
  // after its waiting frames went (kNone).
  static void NotePhase(Lane& lane, Picture picture, int64_t now_ms);
  // What a frame of bytes (padding included) is charged in its lane.
  static size_t Charge(size_t bytes) { return bytes + kFrameBookkeepingBytes; }
  static size_t Charge(const Frame& frame) { return Charge(frame.buffer->size); }
  // A buffer for a frame of bytes (padding included) that the lane can take:
  // a spare nobody else holds and that fits, or a new one; null when none
  // can be had.
  static FrameBuffer TakeBuffer(Lane& lane, size_t bytes);
  void NoteStamp(Lane& lane, uint32_t stamp);
  // Drops every frame that waits in the lane and makes it wait for a key frame.
  void DropQueued(Lane& lane, uint64_t* counter);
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
