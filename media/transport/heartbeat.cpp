/*
 * Holds heartbeat descriptors as owned byte copies. Builds the 16-byte session keep-alive, writing
 * the user id and heartbeat value most significant byte first.
 */
#include "media/transport/heartbeat.h"

namespace media {

EptHeartBeat::EptHeartBeat(uint32_t address, uint16_t port, int32_t value_a, int32_t value_b,
                           const uint8_t* packet, uint32_t length)
    : address_(address), port_(port), value_a_(value_a), value_b_(value_b) {
  // A null or empty packet leaves packet_ empty, so GetPacket returns -1 and Resend sends nothing.
  if (packet != nullptr && length > 0) SetPacket(packet, length);
}

int EptHeartBeat::SetPacket(const uint8_t* packet, uint32_t length) {
  if (packet == nullptr) {
    packet_.clear();
  } else {
    // A non-null pointer with length 0 also leaves the packet empty.
    packet_.assign(packet, packet + length);
  }
  return 0;
}

int EptHeartBeat::GetPacket(const uint8_t** out, uint32_t* length) const {
  if (out == nullptr || packet_.empty()) return -1;
  *out = packet_.data();
  if (length != nullptr) *length = static_cast<uint32_t>(packet_.size());
  return 0;
}

SessionHeartbeat::SessionHeartbeat(uint32_t address, uint16_t port, uint32_t user_id,
                                   uint32_t heartbeat_value, int32_t value_a, int32_t value_b)
    : EptHeartBeat(address, port, value_a, value_b), user_id_(user_id) {
  // Each shift and cast keeps one byte: user id 0x01020304 becomes 01 02 03 04, and heartbeat
  // value 20 becomes 00 00 00 14. The second byte is 0x11 for any non-zero value B.
  const uint8_t bytes[16] = {
      0x1C,
      static_cast<uint8_t>(0x10 + (value_b != 0 ? 1 : 0)),
      0x00,
      0x00,
      static_cast<uint8_t>(user_id >> 24),
      static_cast<uint8_t>(user_id >> 16),
      static_cast<uint8_t>(user_id >> 8),
      static_cast<uint8_t>(user_id),
      static_cast<uint8_t>(heartbeat_value >> 24),
      static_cast<uint8_t>(heartbeat_value >> 16),
      static_cast<uint8_t>(heartbeat_value >> 8),
      static_cast<uint8_t>(heartbeat_value),
      0x00,
      0x00,
      0x00,
      0x1C,
  };
  SetPacket(bytes, sizeof(bytes));
}

// Both hooks have empty bodies, so replies and timeouts change only the counters.
void HeartbeatReplyCallback(uint32_t address) {}

void HeartbeatTimeoutCallback() {}

}  // namespace media
