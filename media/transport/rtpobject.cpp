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
  payload_offset_ = offset;
  payload_length_ = length;
}

void RTPObject::SetExtension(uint16_t profile, uint16_t words, const uint8_t* data) {
  if (words > 0 && data != nullptr) {
    extension_present_ = 1;
    extension_profile_ = profile;
    extension_data_ = data;
    extension_length_ = static_cast<uint32_t>(words) * 4;
  } else {
    extension_present_ = 0;
  }
}

void RTPObject::SetDecodedExtension(int32_t present, uint16_t profile, const uint8_t* data,
                                    uint32_t length) {
  extension_present_ = present;
  extension_profile_ = profile;
  extension_data_ = data;
  extension_length_ = length;
}

void RTPObject::SetCsrcList(int32_t count, const uint8_t* words) {
  csrc_count_ = count;
  csrc_list_ = count > 0 ? words : nullptr;
}

ReceivedRtpObject* ReceivedRtpObject::Copy(const uint8_t* data, uint32_t length) {
  auto* block = static_cast<uint8_t*>(PacketBlockPool.Take(BlockBytes(length)));
  if (block == nullptr) return nullptr;
  uint8_t* buffer = block + sizeof(ReceivedRtpObject);
  if (length > 0) std::memcpy(buffer, data, length);
  return ::new (block) ReceivedRtpObject(buffer, length);
}

ReceivedRtpObject::~ReceivedRtpObject() { ForgetBuffer(); }

void ReceivedRtpObject::operator delete(ReceivedRtpObject* packet, std::destroying_delete_t) {
  const uint32_t bytes = BlockBytes(packet->Capacity());
  packet->~ReceivedRtpObject();
  PacketBlockPool.Give(packet, bytes);
}

}  // namespace media
