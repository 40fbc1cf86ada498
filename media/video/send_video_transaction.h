// The sending side of a video stream: SendVideoTransaction cuts an H.264
// Annex B frame into NAL units and sends each as one RTP packet of payload
// type 102, the frame's last packet carrying the trailer (video_format.h);
// AndroidVideoTransaction sends a frame chunk by chunk as payload type 103.
//
// Threads: SendFrame runs on one thread at a time (the stream's encode thread,
// or the caller's for chunks); the send queue, drained by the endpoint's send
// thread, is the only thing shared, under the queue's own lock.
//
// Owns its send queue and its extension bytes; borrows the endpoint (which
// must outlive it: the queue is removed from the endpoint in the destructor)
// and the pool. Each packet carries its own copy of the header extension in
// its pool buffer, so the endpoint never reads bytes a later frame rewrites.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/transport/ioqueue.h"
#include "media/transport/memorypool.h"

namespace media {

class UdpEndPoint;

class SendVideoTransaction {
 public:
  // A frame is refused while more items than this wait in the send queue.
  static constexpr size_t kMaxQueuedPackets = 40;

  // address and port of the peer in host byte order. extension may be null or
  // extension_length 0: then no header extension is sent.
  SendVideoTransaction(uint32_t address, uint16_t port, UdpEndPoint* endpoint, MemoryPool* pool, uint32_t ssrc,
                       const uint8_t* extension, int32_t extension_length, int32_t extension_profile);
  virtual ~SendVideoTransaction();
  SendVideoTransaction(const SendVideoTransaction&) = delete;
  SendVideoTransaction& operator=(const SendVideoTransaction&) = delete;

  // 0 sent (a refused push drops that one packet and also answers 0); -1 the
  // frame is empty or the queue is too full; -2 a unit of kMaxVideoUnit bytes
  // or more, or no buffer (units queued before it stay queued).
  int SendFrame(const uint8_t* frame, int32_t length, const uint32_t* timestamp, const int32_t* value_a,
                const int32_t* value_b);

  IOQueue* Queue() { return queue_.get(); }
  uint16_t NextSequence() const { return sequence_; }
  int32_t HeaderLength() const { return header_length_; }

 protected:
  // Builds one packet from a payload already at header_length in buffer and
  // pushes it: 0 pushed, -1 refused (the packet is released).
  int PushPacket(uint8_t* buffer, uint32_t capacity, uint32_t payload_length, uint8_t payload_type,
                 uint32_t timestamp, int32_t marker, int32_t value_a, int32_t value_b);
  // Bytes a packet buffer needs besides its payload and trailer.
  uint32_t Overhead() const;

  MemoryPool* pool_;

 private:
  uint16_t sequence_ = 0;
  uint32_t ssrc_;
  std::unique_ptr<IOQueue> queue_;
  UdpEndPoint* endpoint_;
  std::vector<uint8_t> extension_;  // configured bytes, padded to whole words
  int32_t extension_profile_;
  int32_t extension_words_ = 0;     // configured words + 2 value words; 0: none
  int32_t header_length_;
};

class AndroidVideoTransaction : public SendVideoTransaction {
 public:
  using SendVideoTransaction::SendVideoTransaction;

  // The caller marks a frame's last chunk with the timestamp 0xFFFFFFFF (-1);
  // a null chunk starts a new frame. 0, or -2 without a buffer.
  int SendFrame(const uint8_t* chunk, int32_t length, const uint32_t* timestamp, const int32_t* value_a,
                const int32_t* value_b);

  // A frame's last chunk is marked by this timestamp.
  static constexpr uint32_t kLastChunk = 0xFFFFFFFFu;
  static constexpr size_t kMaxQueuedChunks = 60;

 private:
  uint32_t running_length_ = 0;
  uint32_t running_crc_ = 0;
};

}  // namespace media
