// One RTP packet over a buffer (the RTP form of ProtoObject), in two kinds.
//
// RTPObject is the packet as its readers see it (voice, recording, video,
// the jitter buffer, the endpoint's routing): the header's fields and the
// views into the datagram. Any thread that holds the packet reads it.
//
// BuiltRtpObject keeps the header's fields apart from its buffer. Senders
// build it (payload already written at the header length of their layout,
// over a buffer of their pool), a send queue carries it, and the endpoint's
// send thread encodes the header in front of the payload
// (RTPProtocol::Encode), re-stamps and sends it. RTPProtocol::CreatePacket
// makes one of a datagram outside the receive path, which Decode fills.
//
// ReceivedRtpObject is what an endpoint's receive thread makes of a datagram:
// nothing but the copy of the datagram, whose header it reads where it lies,
// so that a listened talk pays little more than its datagrams for the
// packets it holds.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <new>

#include "media/transport/memorypool.h"
#include "media/transport/protoobject.h"
#include "media/transport/rtpprotocol.h"
#include "media/transport/transmittable.h"

namespace media {

class RTPObject : public ProtoObject {
 public:
  // Writes WallClockMs, big-endian, into bytes 4-7 of the buffer (the RTP
  // timestamp field); a built packet's timestamp field is left as it is.
  void Restamp() override;

  // Payload view into the buffer; null (and length 0) without one.
  virtual uint8_t* Payload() const = 0;
  virtual uint32_t PayloadLength() const = 0;
  // 1 with an extension of at least one word; its data lies in the buffer
  // of a received packet and wherever a sender keeps it for a built one.
  virtual int32_t HasExtension() const = 0;
  virtual uint16_t ExtensionProfile() const = 0;
  virtual const uint8_t* ExtensionData() const = 0;
  // Bytes of the extension's data.
  virtual uint32_t ExtensionLength() const = 0;
  virtual int32_t CsrcCount() const = 0;
  // The CSRC words as on the wire, in the buffer from kRtpCsrcOffset on; null
  // without CSRCs (or a buffer to hold them).
  virtual const uint8_t* CsrcList() const = 0;
  virtual int32_t Marker() const = 0;
  virtual uint8_t PayloadType() const = 0;
  virtual uint16_t SequenceNumber() const = 0;
  virtual uint32_t Timestamp() const = 0;
  virtual uint32_t Ssrc() const = 0;

  // For the codec's Decode: data, a datagram of length bytes (at most the
  // capacity) whose header of header_length bytes fits it with padding bytes
  // at its end, becomes the packet's. A built packet copies it into its
  // buffer when it lies elsewhere and takes the header's fields; a received
  // packet's buffer is already the copy of it.
  virtual void TakeHeader(const uint8_t* data, uint32_t length, uint32_t header_length, uint32_t padding) = 0;

 protected:
  explicit RTPObject(uint32_t capacity) : ProtoObject(capacity) { MarkRtp(); }
};

class BuiltRtpObject final : public RTPObject {
 public:
  // Takes ownership of buffer (capacity bytes) that came from pool (or from
  // the general heap when pool is null); gives it back there when destroyed.
  BuiltRtpObject(uint8_t* buffer, uint32_t capacity, MemoryPool* pool)
      : RTPObject(capacity), buffer_(buffer), pool_(pool) {}
  ~BuiltRtpObject() override;

  uint8_t* Buffer() const override { return buffer_; }
  MemoryPool* Pool() const { return pool_; }

  // Payload view = buffer + offset, length bytes; nothing without a buffer,
  // nor for a view that no datagram could hold (past kMaxDatagramBytes).
  void SetPayload(uint32_t offset, uint32_t length);
  uint8_t* Payload() const override {
    return payload_offset_ == kNoPayload ? nullptr : Buffer() + payload_offset_;
  }
  uint32_t PayloadLength() const override { return payload_length_; }

  // With words > 0 and data: extension present, profile and the borrowed data
  // stored, length = 4 * words. Otherwise the packet has no extension (the
  // other extension fields keep their values). The data is borrowed, never
  // freed by the packet: a sender's extension storage must outlive its
  // packets.
  void SetExtension(uint16_t profile, uint16_t words, const uint8_t* data);
  int32_t HasExtension() const override { return extension_present_; }
  uint16_t ExtensionProfile() const override { return extension_profile_; }
  const uint8_t* ExtensionData() const override { return extension_data_; }
  uint32_t ExtensionLength() const override { return 4u * extension_words_; }

  // count CSRC words as they lie on the wire (network order). They are kept
  // in the buffer's header place (bytes 12 on): words found elsewhere are
  // copied there when the buffer holds them. A count outside 0-15 is kept as
  // 16, which no header can carry (Encode refuses it).
  void SetCsrcList(int32_t count, const uint8_t* words);
  int32_t CsrcCount() const override { return csrc_count_; }
  const uint8_t* CsrcList() const override;

  int32_t Marker() const override { return marker_; }
  void SetMarker(int32_t marker) { marker_ = static_cast<int8_t>(marker); }
  uint8_t PayloadType() const override { return payload_type_; }
  void SetPayloadType(uint8_t type) { payload_type_ = type; }
  uint16_t SequenceNumber() const override { return sequence_; }
  void SetSequenceNumber(uint16_t seq) { sequence_ = seq; }
  uint32_t Timestamp() const override { return timestamp_; }
  void SetTimestamp(uint32_t ts) { timestamp_ = ts; }
  uint32_t Ssrc() const override { return ssrc_; }
  void SetSsrc(uint32_t ssrc) { ssrc_ = ssrc; }

  void TakeHeader(const uint8_t* data, uint32_t length, uint32_t header_length, uint32_t padding) override;

 private:
  static constexpr uint16_t kNoPayload = 0xFFFF;
  static constexpr int32_t kBadCsrcCount = 16;
  uint8_t* buffer_;
  MemoryPool* pool_;
  // A UDP datagram is below 64 KB, so offsets and lengths into it take 16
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
// object behind it, the datagram right behind the object). The object keeps
// no pointer to the datagram, which lies right behind it, and nothing of the
// header: every field and view is read from the datagram (rtp_wire); the
// views are null and the fields 0 while the datagram holds no whole header
// (before Decode has accepted it). Made by RTPProtocol::Receive
// on an endpoint's receive thread. The item owns it: whoever holds the item
// last releases it, which destroys both and gives the block back once.
// Nothing else deletes such a packet.
class ReceivedRtpObject final : public RTPObject {
 public:
  // An item of channel from source whose packet is a copy of the length
  // bytes of data, or null when no block is to be had.
  static Transmittable* CopyWithItem(int32_t channel, const sockaddr_in& source, const uint8_t* data,
                                     uint32_t length);
  // Destroys the packet and gives its block, item room and all, back (the
  // block's size follows from the datagram's, read before the object goes).
  static void operator delete(ReceivedRtpObject* packet, std::destroying_delete_t);
  // The bytes of the block for a datagram of length bytes.
  static uint32_t BlockBytes(uint32_t length) {
    return static_cast<uint32_t>(sizeof(Transmittable) + sizeof(ReceivedRtpObject)) + length;
  }

  uint8_t* Buffer() const override {
    return reinterpret_cast<uint8_t*>(const_cast<ReceivedRtpObject*>(this)) + sizeof(ReceivedRtpObject);
  }
  uint8_t* Payload() const override;
  uint32_t PayloadLength() const override;
  int32_t HasExtension() const override;
  uint16_t ExtensionProfile() const override;
  const uint8_t* ExtensionData() const override;
  uint32_t ExtensionLength() const override;
  int32_t CsrcCount() const override;
  const uint8_t* CsrcList() const override;
  int32_t Marker() const override { return HasFixedHeader() ? rtp_wire::Marker(Buffer()) : 0; }
  uint8_t PayloadType() const override { return HasFixedHeader() ? rtp_wire::PayloadType(Buffer()) : 0; }
  uint16_t SequenceNumber() const override { return HasFixedHeader() ? rtp_wire::Sequence(Buffer()) : 0; }
  uint32_t Timestamp() const override { return HasFixedHeader() ? rtp_wire::Timestamp(Buffer()) : 0; }
  uint32_t Ssrc() const override { return HasFixedHeader() ? rtp_wire::Ssrc(Buffer()) : 0; }
  void TakeHeader(const uint8_t*, uint32_t, uint32_t, uint32_t) override {}

 private:
  explicit ReceivedRtpObject(uint32_t length) : RTPObject(length) {}
  ~ReceivedRtpObject() override = default;
  bool HasFixedHeader() const { return Capacity() >= kRtpFixedHeaderLength; }
  // The header's length and padding; false when the datagram holds no whole
  // header.
  bool Fits(uint32_t* header_length, uint32_t* padding) const;
  // The extension's words, 0 without a whole header.
  uint16_t ExtensionWords() const;
};

// The packet as an RTP packet, or null when it is another kind (or null).
inline RTPObject* AsRtp(ProtoObject* packet) {
  return packet != nullptr && packet->IsRtp() ? static_cast<RTPObject*>(packet) : nullptr;
}
inline const RTPObject* AsRtp(const ProtoObject* packet) {
  return packet != nullptr && packet->IsRtp() ? static_cast<const RTPObject*>(packet) : nullptr;
}

// RTP payload types of this system.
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
