#include "media/transport/transmittable.h"

#include <memory>
#include <new>

#include "media/transport/media_clock.h"
#include "media/transport/memorypool.h"
#include "media/transport/peer_address.h"

namespace media {

Transmittable::Transmittable(int32_t channel, const sockaddr_in* peer, ProtoObject* packet)
    : packet_(packet), borrowed_peer_(peer), channel_(channel) {}

Transmittable* Transmittable::Received(int32_t channel, const sockaddr_in& source, ProtoObject* packet) {
  auto* item = new Transmittable(channel, nullptr, packet);
  item->own_peer_ = source;
  item->owns_peer_ = true;
  item->received_ms_ = MonotonicMs();
  return item;
}

Transmittable::~Transmittable() { delete packet_; }

void* Transmittable::operator new(size_t bytes) {
  void* block = PacketBlockPool.Take(static_cast<uint32_t>(bytes));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void Transmittable::operator delete(void* item, size_t bytes) {
  PacketBlockPool.Give(item, static_cast<uint32_t>(bytes));
}

ProtoObject* Transmittable::TakePacket() {
  ProtoObject* p = packet_;
  packet_ = nullptr;
  return p;
}

bool SentBy(const Transmittable& item, int32_t channel, const sockaddr_in& peer) {
  return item.Channel() == channel && item.Peer() != nullptr && SamePeer(peer, *item.Peer());
}

}  // namespace media
