// RecvVideoTransaction: the receiving side of a video stream. Its receive
// queue (channel 1, the media server's address and port) admits RTP packets
// of payload type 102; ReadFrame takes them in order, checks that they are
// consecutive, gives each sender (extension word 0) one of the source slots
// (video_slots.h), writes the frame in Annex B form into the caller's buffer
// and checks the frame's trailer.
//
// Threads: ReadFrame, Start, Stop, Flush and SetSink run on the stream's
// receive side under the stream's decoder lock (or on the UI thread while the
// stream is built or stopped). The endpoint's receive thread fills the queue
// and calls OnQueueEvent, which only tells the sink (atomic pointer), and
// only once a frame's last packet has come into the queue since it last
// told: the sink's thread reads whole frames, and woken for every packet
// (a frame of a wall is tens of them) it would only find part of one.
//
// Owns its receive queue and matcher; borrows the endpoint (it must outlive
// the transaction: the destructor detaches the queue) and the sink (cleared
// with SetSink(nullptr) before the sink goes away).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "media/transport/ioqueue_roles.h"
#include "media/transport/memorypool.h"
#include "media/voice/rtp_recv_ioqueue.h"
#include "media/video/video_format.h"

namespace media {

class UdpEndPoint;
class RTPObject;

// Told when a frame's last packet has come for a receive transaction (the
// packets before it are queued already, unless lost). Must not block.
class SubscribeEvent {
 public:
  virtual ~SubscribeEvent() = default;
  virtual void Notify() = 0;
};

// What one ReadFrame did.
enum class FrameRead {
  kNothing,        // nothing was queued
  kPart,           // bytes of a frame; the queue ran empty inside it
  kFrame,          // bytes ending a frame that is complete and checked
  kBrokenAtEnd,    // a broken frame ended with the packet read last: dropped
  kBrokenDrained,  // a broken frame was drained (or the queue ran out): dropped
  kRejected,       // did not fit, or its trailer did not match: dropped
};

class RecvVideoTransaction : public IOQObserver {
 public:
  // Admits packets that are RTP (protocol 1) of payload type 102.
  class SSRCMatcher : public ExternalMatcher {
   public:
    explicit SSRCMatcher(uint32_t ssrc) : ssrc_(ssrc) {}
    int Match(Transmittable* item) override;

   private:
    uint32_t ssrc_;  // kept; senders are told apart by extension word 0
  };

  // address and port of the media server in host byte order. Attaches the
  // queue to the endpoint at once.
  RecvVideoTransaction(uint32_t address, uint16_t port, UdpEndPoint* endpoint, MemoryPool* pool, uint32_t ssrc);
  ~RecvVideoTransaction() override;
  RecvVideoTransaction(const RecvVideoTransaction&) = delete;
  RecvVideoTransaction& operator=(const RecvVideoTransaction&) = delete;

  // Writes the next frame, or its next part, at buffer (capacity bytes) in
  // Annex B form (00 00 01 before each unit); *bytes gets the count written
  // (0 unless kPart or kFrame). kFrame: the frame is complete and checked,
  // *timestamp is set and *value_a and *value_b get extension words 3 and 4
  // of its last packet. kPart: the queue ran empty inside the frame;
  // *timestamp is untouched and the caller appends the next call's bytes.
  FrameRead ReadFrame(uint8_t* buffer, int32_t capacity, int32_t* bytes, int64_t* timestamp, int32_t* value_a,
                      int32_t* value_b);

  void OnQueueEvent() override;
  // Re-attaches a stopped receiver (flushed first).
  void Start() override;
  // Detaches the queue from the endpoint, then flushes it.
  void Stop() override;
  // Drops everything queued and the depacketiser's state (the running length
  // and CRC stay).
  void Flush();
  void SetSink(SubscribeEvent* sink) { sink_.store(sink); }

  bool Attached() const { return attached_; }
  int32_t CurrentSlot() const { return current_slot_; }
  int32_t CurrentSource() const { return current_source_; }
  int32_t SlotCounter() const { return slot_counter_; }
  uint32_t RunningLength() const { return running_length_; }
  uint32_t RunningCrc() const { return running_crc_; }
  RTPRecvIOQueue* Queue() { return queue_.get(); }

 private:
  // Pops and releases items up to and including a frame's last packet: true
  // when it was found, false when the queue ran empty first.
  bool DrainToFrameEnd();
  void ResetFrame();
  // Drops a broken frame whose packet was just read: frame_end tells whether
  // that packet ended it; else the rest of it is drained.
  FrameRead DropBroken(bool frame_end);
  // Gives the packet's sender its slot: false for a packet without a sender
  // (no extension word 0) or one that would need a 17th slot.
  bool TakeSlot(const RTPObject* rtp);

  // Counts the frames' last packets the queue admits, on the pushing
  // thread before the packet is stored.
  class FrameEndCounter final : public IOFilter {
   public:
    int Filter(Transmittable* item) override;
    uint64_t Count() const { return count_.load(); }

   private:
    std::atomic<uint64_t> count_{0};
  };

  uint32_t ssrc_;
  FrameEndCounter frame_ends_;  // before the queue: the queue runs it
  std::atomic<uint64_t> frame_ends_told_{0};  // frame_ends_'s count at the last sink's Notify
  std::unique_ptr<RTPRecvIOQueue> queue_;
  bool attached_ = false;
  MemoryPool* pool_;
  UdpEndPoint* endpoint_;
  SSRCMatcher matcher_;
  DepacketizerState depacketizer_;
  std::atomic<SubscribeEvent*> sink_{nullptr};
  uint32_t running_length_ = 0;
  uint32_t running_crc_ = 0;
  int32_t slot_counter_ = 0;
  int32_t current_slot_ = 0;
  int32_t current_source_ = 0;
};

}  // namespace media
