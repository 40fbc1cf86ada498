/*
 * Default codec paths: the datagram is copied into a general-heap block, and CreatePacket then
 * owns that block.
 */
#include "media/transport/eptprotocol.h"

#include <cstring>

#include "media/transport/memorypool.h"

namespace media {

ProtoObject* EptProtocol::CopyPacket(const uint8_t* data, uint32_t length) const {
  uint8_t* block = HeapAlloc(length);
  if (block == nullptr) return nullptr;
  // Skipped for length 0, where data may be null.
  if (length > 0) std::memcpy(block, data, length);
  ProtoObject* packet = CreatePacket(block, length);
  // CreatePacket refused the block, so it is still owned here and freed.
  if (packet == nullptr) HeapFree(block);
  return packet;
}

Transmittable* EptProtocol::Receive(int32_t channel, const sockaddr_in& source, const uint8_t* data,
                                    uint32_t length) const {
  ProtoObject* packet = CopyPacket(data, length);
  return packet != nullptr ? Transmittable::Received(channel, source, packet) : nullptr;
}

}  // namespace media
