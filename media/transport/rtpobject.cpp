/*
 * Implements the two RTP packet kinds declared in rtpobject.h. A BuiltRtpObject keeps the header's
 * fields in members, which a sender sets or TakeHeader copies out of a datagram, and it frees its
 * buffer to its pool or to the heap. A ReceivedRtpObject stores nothing but its length. It lives
 * in a PacketBlockPool block between its queue item and the datagram copy. Each of its accessors
 * re-parses that copy through RtpHeaderFits, so its views stay null or 0 until the datagram holds
 * a whole header.
 */
#include "media/transport/rtpobject.h"

#include <cstring>
#include <new>

#include "media/transport/byte_order.h"
#include "media/transport/media_clock.h"

namespace media {

// A held received packet costs its datagram and these bytes (besides its
// queue's slot): keep them from growing unnoticed.
static_assert(sizeof(Transmittable) + sizeof(ReceivedRtpObject) == 40, "item and received packet take 40 bytes");

// Bytes 4-7 are the RTP timestamp, and a buffer of fewer than 8 bytes has no room for it. For a
// received packet this rewrites the datagram copy, so later Timestamp reads return the new value;
// a built packet's timestamp_ member is not touched.
void RTPObject::Restamp() {
  if (Buffer() == nullptr || Capacity() < 8) return;
  const uint32_t now = WallClockMs();
  StoreBe32(Buffer() + 4, now);
}

BuiltRtpObject::~BuiltRtpObject() {
  if (Buffer() == nullptr) return;
  // A null pool means the buffer came from the general heap, as it does for the packets
  // CreatePacket makes.
  if (pool_ != nullptr) {
    pool_->Free(Buffer());
  } else {
    HeapFree(Buffer());
  }
}

void BuiltRtpObject::SetPayload(uint32_t offset, uint32_t length) {
  if (Buffer() == nullptr) return;
  // The sum is taken in 64 bits so that an offset and length near 4 GB cannot wrap past the check,
  // and any view inside the limit fits the 16-bit fields. For example, offset 12 and length 160
  // store 12 and 160.
  if (uint64_t{offset} + length > kMaxDatagramBytes) {
    payload_offset_ = kNoPayload;
    payload_length_ = 0;
    return;
  }
  payload_offset_ = static_cast<uint16_t>(offset);
  payload_length_ = static_cast<uint16_t>(length);
}

void BuiltRtpObject::SetExtension(uint16_t profile, uint16_t words, const uint8_t* data) {
  if (words > 0 && data != nullptr) {
    extension_present_ = 1;
    extension_profile_ = profile;
    extension_data_ = data;
    extension_words_ = words;
  } else {
    extension_present_ = 0;
  }
}

void BuiltRtpObject::SetCsrcList(int32_t count, const uint8_t* words) {
  // Counts outside 0-15 become 16, which the 5-bit field holds and for which CsrcList answers
  // null, so no words are copied.
  csrc_count_ = count >= 0 && count < kBadCsrcCount ? count : kBadCsrcCount;
  const uint8_t* place = CsrcList();
  // Words that already lie at buffer + 12 need no copy; memmove also allows other overlap inside
  // the buffer.
  if (place != nullptr && words != nullptr && words != place) {
    std::memmove(Buffer() + kRtpCsrcOffset, words, 4u * csrc_count_);
  }
}

const uint8_t* BuiltRtpObject::CsrcList() const {
  if (csrc_count_ == 0 || csrc_count_ == kBadCsrcCount || Buffer() == nullptr) return nullptr;
  return Capacity() >= kRtpCsrcOffset + 4u * csrc_count_ ? Buffer() + kRtpCsrcOffset : nullptr;
}

void BuiltRtpObject::TakeHeader(const uint8_t* data, uint32_t length, uint32_t header_length,
                                uint32_t padding) {
  // The copy is made only when data lies elsewhere; Decode has already checked length against the
  // capacity.
  if (data != Buffer()) std::memmove(Buffer(), data, length);
  const uint8_t* d = Buffer();
  payload_type_ = rtp_wire::PayloadType(d);
  marker_ = static_cast<int8_t>(rtp_wire::Marker(d));
  ssrc_ = rtp_wire::Ssrc(d);
  sequence_ = rtp_wire::Sequence(d);
  timestamp_ = rtp_wire::Timestamp(d);
  // Decode's RtpHeaderFits guarantees that header_length + padding <= length, so the subtraction
  // cannot wrap. For example, length 200, header 16 and padding 4 give a 180-byte payload at
  // offset 16.
  SetPayload(header_length, length - header_length - padding);
  const uint16_t words = rtp_wire::ExtensionWords(d);
  extension_present_ = words > 0 ? 1 : 0;
  extension_profile_ = words > 0 ? rtp_wire::ExtensionProfile(d) : 0;
  // The extension data points into this packet's own buffer after the copy, not into data.
  extension_data_ = words > 0 ? rtp_wire::ExtensionData(d) : nullptr;
  extension_words_ = words;
  csrc_count_ = static_cast<uint8_t>(rtp_wire::CsrcCount(d));
}

Transmittable* ReceivedRtpObject::CopyWithItem(int32_t channel, const sockaddr_in& source, const uint8_t* data,
                                               uint32_t length) {
  auto* block = static_cast<uint8_t*>(PacketBlockPool.Take(BlockBytes(length)));
  if (block == nullptr) return nullptr;
  // The object is built behind the item's room, and the datagram copy goes right behind the
  // object, where Buffer() finds it; its capacity is the datagram length.
  auto* packet = ::new (block + sizeof(Transmittable)) ReceivedRtpObject(length);
  if (length > 0) std::memcpy(packet->Buffer(), data, length);
  return Transmittable::ReceivedInBlockOf(block, channel, source, packet);
}

void ReceivedRtpObject::operator delete(ReceivedRtpObject* packet, std::destroying_delete_t) {
  // Capacity is the datagram length given at construction, so the block size is recomputed from it
  // and must be read before the destructor runs; the block starts sizeof(Transmittable) bytes
  // before the object.
  const uint32_t bytes = BlockBytes(packet->Capacity());
  void* block = reinterpret_cast<uint8_t*>(packet) - sizeof(Transmittable);
  packet->~ReceivedRtpObject();
  PacketBlockPool.Give(block, bytes);
}

bool ReceivedRtpObject::Fits(uint32_t* header_length, uint32_t* padding) const {
  return RtpHeaderFits(Buffer(), Capacity(), header_length, padding);
}

uint8_t* ReceivedRtpObject::Payload() const {
  uint32_t h = 0;
  uint32_t pad = 0;
  // Nothing is cached, and every view calls Fits afresh. For example, length 40 with CC 1 and the
  // padding bit set and a last byte of 4 gives h 16 and pad 4, so the payload starts at byte 16
  // and is 20 bytes long.
  return Fits(&h, &pad) ? Buffer() + h : nullptr;
}

uint32_t ReceivedRtpObject::PayloadLength() const {
  uint32_t h = 0;
  uint32_t pad = 0;
  return Fits(&h, &pad) ? Capacity() - h - pad : 0;
}

uint16_t ReceivedRtpObject::ExtensionWords() const {
  uint32_t h = 0;
  uint32_t pad = 0;
  return Fits(&h, &pad) ? rtp_wire::ExtensionWords(Buffer()) : 0;
}

int32_t ReceivedRtpObject::HasExtension() const { return ExtensionWords() > 0 ? 1 : 0; }

uint16_t ReceivedRtpObject::ExtensionProfile() const {
  // ExtensionWords already returns 0 without a whole header, so the profile and data are read only
  // behind a checked extension header.
  return ExtensionWords() > 0 ? rtp_wire::ExtensionProfile(Buffer()) : 0;
}

const uint8_t* ReceivedRtpObject::ExtensionData() const {
  return ExtensionWords() > 0 ? rtp_wire::ExtensionData(Buffer()) : nullptr;
}

uint32_t ReceivedRtpObject::ExtensionLength() const { return 4u * ExtensionWords(); }

int32_t ReceivedRtpObject::CsrcCount() const {
  uint32_t h = 0;
  uint32_t pad = 0;
  return Fits(&h, &pad) ? rtp_wire::CsrcCount(Buffer()) : 0;
}

const uint8_t* ReceivedRtpObject::CsrcList() const {
  // CsrcCount is nonzero only after Fits has checked that the list lies inside the datagram.
  return CsrcCount() > 0 ? Buffer() + kRtpCsrcOffset : nullptr;
}

}  // namespace media
