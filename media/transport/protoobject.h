// A media packet: one datagram buffer and what a protocol codec knows of it.
//
// The packet owns its buffer. On destruction the buffer goes back to the pool
// that gave it, or to the general heap when the pool is null. A packet whose
// buffer lies inside its own block (a received one, ReceivedRtpObject, whose
// block also holds its item) gives the whole block back instead. A packet belongs to one holder at a time (see
// Transmittable), who deletes it.
#pragma once

#include <cstdint>

#include "media/transport/memorypool.h"

namespace media {

// Protocol id of RTP packets (the id of RTPProtocol).
inline constexpr int32_t kRtpProtocolId = 1;

// The most bytes a datagram can have (the 16-bit length of a UDP datagram):
// views into a packet's datagram fit 16 bits.
inline constexpr uint32_t kMaxDatagramBytes = 65535;

class ProtoObject {
 public:
  // Takes ownership of buffer (capacity bytes) that came from pool (or from the
  // general heap when pool is null).
  ProtoObject(uint8_t* buffer, uint32_t capacity, MemoryPool* pool);
  virtual ~ProtoObject();
  ProtoObject(const ProtoObject&) = delete;
  ProtoObject& operator=(const ProtoObject&) = delete;

  // Rewrites the send-time fields of the encoded datagram with "now".
  virtual void Restamp() = 0;

  uint8_t* Buffer() const { return buffer_; }
  uint32_t Capacity() const { return capacity_; }
  MemoryPool* Pool() const { return pool_; }

  uint32_t DatagramLength() const { return datagram_length_; }
  void SetDatagramLength(uint32_t length) { datagram_length_ = length; }
  int32_t Encoded() const { return encoded_; }
  // encoded flag = flag; with flag 1 and a non-zero length, also the length.
  void SetEncoded(int32_t flag, uint32_t datagram_length);

  int32_t ProtocolId() const { return protocol_id_; }
  // True for an RTP packet (an RTPObject): lets the receive path tell its
  // packets apart without a run-time type lookup per packet.
  bool IsRtp() const { return is_rtp_; }
  // Ids are small (kRtpProtocolId); the field is one byte.
  void SetProtocolId(int32_t id) { protocol_id_ = static_cast<int8_t>(id); }

 protected:
  // For a packet whose buffer is part of its own block: the destructor then
  // leaves the buffer alone.
  void ForgetBuffer() { buffer_ = nullptr; }
  void MarkRtp() { is_rtp_ = true; }

 private:
  // Narrow fields: a held packet's size is what a listened talk pays per
  // packet. Flags are 0 / 1 and protocol ids small; the three bytes at the
  // end leave the rest of their word to the fields of RTPObject.
  MemoryPool* pool_;
  uint8_t* buffer_;
  uint32_t capacity_;
  uint32_t datagram_length_ = 0;
  int8_t encoded_ = 0;
  int8_t protocol_id_ = 0;
  bool is_rtp_ = false;
};

}  // namespace media
