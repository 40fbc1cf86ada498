// One RTP packet over a pool buffer (the RTP form of ProtoObject).
//
// Senders build it (payload already written at the header length of their
// layout), a send queue carries it, the endpoint's send thread encodes the
// header in front of the payload (RTPProtocol::Encode), re-stamps and sends it.
// Received datagrams become RTPObjects through RTPProtocol::CreatePacket and
// Decode; their payload, extension and CSRC views then point into the packet's
// own buffer.
//
// The extension data is borrowed, never freed by the packet: a sender's
// extension storage must outlive its packets. The CSRC list always lies where
// the header puts it, in the packet's own buffer from byte 12 on.
//
// ReceivedRtpObject is the form a received datagram takes.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <new>

#include "media/transport/protoobject.h"
#include "media/transport/transmittable.h"

namespace media {

// Where the CSRC list starts in an RTP header.
inline constexpr uint32_t kRtpCsrcOffset = 12;

class RTPObject : public ProtoObject {
 public:
  RTPObject(uint8_t* buffer, uint32_t capacity, MemoryPool* pool);

  // Writes WallClockMs, big-endian, into bytes 4-7 of the buffer (the RTP
  // timestamp field); the timestamp member is left as it is.
  void Restamp() override;

  // Payload view = buffer + offset, length bytes; nothing without a buffer,
  // nor for a view that no datagram could hold (past kMaxDatagramBytes).
  void SetPayload(uint32_t offset, uint32_t length);
  uint8_t* Payload() const { return payload_offset_ == kNoPayload ? nullptr : Buffer() + payload_offset_; }
  uint32_t PayloadLength() const { return payload_length_; }

  // With words > 0 and data: extension present, profile and the borrowed data
  // stored, length = 4 * words. Otherwise the packet has no extension (the
  // other extension fields keep their values).
  void SetExtension(uint16_t profile, uint16_t words, const uint8_t* data);
  int32_t HasExtension() const { return extension_present_; }
  uint16_t ExtensionProfile() const { return extension_profile_; }
  const uint8_t* ExtensionData() const { return extension_data_; }
  uint32_t ExtensionLength() const { return 4u * extension_words_; }

  // count CSRC words as they lie on the wire (network order). They are kept
  // in the buffer's header place (bytes 12 on): words found elsewhere are
  // copied there when the buffer holds them. A count outside 0-15 is kept as
  // 16, which no header can carry (Encode refuses it).
  void SetCsrcList(int32_t count, const uint8_t* words);
  int32_t CsrcCount() const { return csrc_count_; }
  // The list in the buffer, or null without CSRCs (or a buffer to hold them).
  const uint8_t* CsrcList() const;

  int32_t Marker() const { return marker_; }
  void SetMarker(int32_t marker) { marker_ = static_cast<int8_t>(marker); }
  uint8_t PayloadType() const { return payload_type_; }
  void SetPayloadType(uint8_t type) { payload_type_ = type; }
  uint16_t SequenceNumber() const { return sequence_; }
  void SetSequenceNumber(uint16_t seq) { sequence_ = seq; }
  uint32_t Timestamp() const { return timestamp_; }
  void SetTimestamp(uint32_t ts) { timestamp_ = ts; }
  uint32_t Ssrc() const { return ssrc_; }
  void SetSsrc(uint32_t ssrc) { ssrc_ = ssrc; }

  // Sets the extension view straight (used by decoding): present flag as given.
  void SetDecodedExtension(int32_t present, uint16_t profile, const uint8_t* data, uint32_t length);

 private:
  static constexpr uint16_t kNoPayload = 0xFFFF;
  static constexpr int32_t kBadCsrcCount = 16;
  // Ordered and narrowed so that the object fills 64 bytes (see ProtoObject):
  // a UDP datagram is below 64 KB, so offsets and lengths into it take 16
  // bits; the extension length is kept in words, as on the wire.
  int8_t marker_ = 0;
  uint8_t payload_type_ = 0;
  uint8_t extension_present_ : 1 = 0;
  uint8_t csrc_count_ : 5 = 0;
  uint16_t sequence_ = 0;
  uint16_t extension_profile_ = 0;
  uint16_t extension_words_ = 0;
  uint16_t payload_offset_ = kNoPayload;
  uint16_t payload_length_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t ssrc_ = 0;
  const uint8_t* extension_data_ = nullptr;
};

// A received datagram's packet: the queue item that carries it, the object
// and a copy of the datagram in one block of PacketBlockPool (item first, the
// object behind it, its buffer right behind the object; its pool is null).
// Made by RTPProtocol::Receive on an endpoint's receive thread. The item owns
// it: whoever holds the item last releases it, which destroys both and gives
// the block back once. Nothing else deletes such a packet.
class ReceivedRtpObject final : public RTPObject {
 public:
  // An item of channel from source whose packet is a copy of the length
  // bytes of data, or null when no block is to be had.
  static Transmittable* CopyWithItem(int32_t channel, const sockaddr_in& source, const uint8_t* data,
                                     uint32_t length);
  ~ReceivedRtpObject() override;
  // Destroys the packet and gives its block, item room and all, back (the
  // block's size follows from the datagram's, read before the object goes).
  static void operator delete(ReceivedRtpObject* packet, std::destroying_delete_t);
  // The bytes of the block for a datagram of length bytes.
  static uint32_t BlockBytes(uint32_t length) {
    return static_cast<uint32_t>(sizeof(Transmittable) + sizeof(ReceivedRtpObject)) + length;
  }

 private:
  ReceivedRtpObject(uint8_t* buffer, uint32_t length) : RTPObject(buffer, length, nullptr) {}
};

// RTP payload types of this system.
// The packet as an RTP packet, or null when it is another kind (or null).
inline RTPObject* AsRtp(ProtoObject* packet) {
  return packet != nullptr && packet->IsRtp() ? static_cast<RTPObject*>(packet) : nullptr;
}
inline const RTPObject* AsRtp(const ProtoObject* packet) {
  return packet != nullptr && packet->IsRtp() ? static_cast<const RTPObject*>(packet) : nullptr;
}

inline constexpr uint8_t kPayloadVideo = 102;        // H.264
inline constexpr uint8_t kPayloadVideoMobile = 103;  // video of the mobile sender
inline bool IsVideoPayloadType(uint8_t type) { return type == kPayloadVideo || type == kPayloadVideoMobile; }

// What the marker bit means depends on the stream.
// Voice: it is set on the end packets that close a talk.
inline bool EndsTalk(const RTPObject& rtp) { return rtp.Marker() != 0; }
// Video: it is set on every fragment of a frame but the last, so a clear
// marker closes the frame.
inline bool EndsVideoFrame(const RTPObject& rtp) { return rtp.Marker() == 0; }

}  // namespace media
