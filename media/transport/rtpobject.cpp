#include "media/transport/rtpobject.h"

#include <cstring>
#include <new>

#include "media/transport/byte_order.h"
#include "media/transport/media_clock.h"

namespace media {

RTPObject::RTPObject(uint8_t* buffer, uint32_t capacity, MemoryPool* pool)
    : ProtoObject(buffer, capacity, pool) {
  MarkRtp();
}

void RTPObject::Restamp() {
  if (Buffer() == nullptr || Capacity() < 8) return;
  const uint32_t now = WallClockMs();
  StoreBe32(Buffer() + 4, now);
}

void RTPObject::SetPayload(uint32_t offset, uint32_t length) {
  if (Buffer() == nullptr) return;
  if (uint64_t{offset} + length > kMaxDatagramBytes) {
    payload_offset_ = kNoPayload;
    payload_length_ = 0;
    return;
  }
  payload_offset_ = static_cast<uint16_t>(offset);
  payload_length_ = static_cast<uint16_t>(length);
}

void RTPObject::SetExtension(uint16_t profile, uint16_t words, const uint8_t* data) {
  if (words > 0 && data != nullptr) {
    extension_present_ = 1;
    extension_profile_ = profile;
    extension_data_ = data;
    extension_words_ = words;
  } else {
    extension_present_ = 0;
  }
}

void RTPObject::SetDecodedExtension(int32_t present, uint16_t profile, const uint8_t* data,
                                    uint32_t length) {
  extension_present_ = present == 1 ? 1 : 0;
  extension_profile_ = profile;
  extension_data_ = data;
  extension_words_ = static_cast<uint16_t>(length / 4);
}

void RTPObject::SetCsrcList(int32_t count, const uint8_t* words) {
  csrc_count_ = count >= 0 && count < kBadCsrcCount ? count : kBadCsrcCount;
  const uint8_t* place = CsrcList();
  if (place != nullptr && words != nullptr && words != place) {
    std::memmove(Buffer() + kRtpCsrcOffset, words, 4u * csrc_count_);
  }
}

const uint8_t* RTPObject::CsrcList() const {
  if (csrc_count_ == 0 || csrc_count_ == kBadCsrcCount || Buffer() == nullptr) return nullptr;
  return Capacity() >= kRtpCsrcOffset + 4u * csrc_count_ ? Buffer() + kRtpCsrcOffset : nullptr;
}

Transmittable* ReceivedRtpObject::CopyWithItem(int32_t channel, const sockaddr_in& source, const uint8_t* data,
                                               uint32_t length) {
  auto* block = static_cast<uint8_t*>(PacketBlockPool.Take(BlockBytes(length)));
  if (block == nullptr) return nullptr;
  uint8_t* object = block + sizeof(Transmittable);
  uint8_t* buffer = object + sizeof(ReceivedRtpObject);
  if (length > 0) std::memcpy(buffer, data, length);
  auto* packet = ::new (object) ReceivedRtpObject(buffer, length);
  return Transmittable::ReceivedInBlockOf(block, channel, source, packet);
}

ReceivedRtpObject::~ReceivedRtpObject() { ForgetBuffer(); }

void ReceivedRtpObject::operator delete(ReceivedRtpObject* packet, std::destroying_delete_t) {
  const uint32_t bytes = BlockBytes(packet->Capacity());
  void* block = reinterpret_cast<uint8_t*>(packet) - sizeof(Transmittable);
  packet->~ReceivedRtpObject();
  PacketBlockPool.Give(block, bytes);
}

}  // namespace media
