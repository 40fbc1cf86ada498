// A media packet: one datagram buffer and what a protocol codec knows of it.
//
// Every packet owns its buffer, and each kind gives it back in its own way:
// a packet built to send (BuiltRtpObject) to the pool that gave it, or to the
// general heap; a received one (ReceivedRtpObject), whose buffer lies in one
// block with it and its queue item, with that whole block. A packet belongs to
// one holder at a time (see Transmittable), who deletes it.
//
// What is common to every kind is kept here and kept small: a received
// packet is nothing but this, and a listened talk pays its size for every
// packet it holds.
#pragma once

#include <cstdint>

namespace media {

// Protocol id of RTP packets (the id of RTPProtocol).
inline constexpr int32_t kRtpProtocolId = 1;

// The most bytes a datagram can have (the 16-bit length of a UDP datagram):
// views into a packet's datagram, and its encoded length, fit 16 bits.
inline constexpr uint32_t kMaxDatagramBytes = 65535;

class ProtoObject {
 public:
  virtual ~ProtoObject() = default;
  ProtoObject(const ProtoObject&) = delete;
  ProtoObject& operator=(const ProtoObject&) = delete;

  // Rewrites the send-time fields of the encoded datagram with "now".
  virtual void Restamp() = 0;

  // The datagram's buffer, Capacity() bytes (null for a packet without one).
  virtual uint8_t* Buffer() const = 0;
  uint32_t Capacity() const { return capacity_; }

  // The length of the encoded datagram; 0 until it is encoded.
  uint32_t DatagramLength() const { return datagram_length_; }
  int32_t Encoded() const { return encoded_; }
  // encoded flag = flag; with flag 1 and a non-zero length, also the length.
  // A length past kMaxDatagramBytes is no datagram: the packet is then left
  // not encoded.
  void SetEncoded(int32_t flag, uint32_t datagram_length);

  int32_t ProtocolId() const { return protocol_id_; }
  // True for an RTP packet (an RTPObject): lets the receive path tell its
  // packets apart without a run-time type lookup per packet.
  bool IsRtp() const { return is_rtp_; }
  // Ids are small (kRtpProtocolId); the field is one byte.
  void SetProtocolId(int32_t id) { protocol_id_ = static_cast<int8_t>(id); }

 protected:
  // Over a buffer of capacity bytes, which the concrete packet keeps and owns.
  explicit ProtoObject(uint32_t capacity) : capacity_(capacity) {}
  void MarkRtp() { is_rtp_ = 1; }

 private:
  uint32_t capacity_;
  uint16_t datagram_length_ = 0;
  int8_t protocol_id_ = 0;
  uint8_t encoded_ : 1 = 0;
  uint8_t is_rtp_ : 1 = 0;
};

}  // namespace media
