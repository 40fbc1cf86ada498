/*
 * Builds, frees and queries queue items, drawing each item's memory from PacketBlockPool through
 * class-level new and delete. A received item either has its own pool block or lies at the front
 * of its packet's block; the in_packet_block_ flag set by ReceivedInBlockOf decides which path the
 * destroying delete takes.
 */
#include "media/transport/transmittable.h"

#include <memory>
#include <new>

#include "media/transport/media_clock.h"
#include "media/transport/memorypool.h"
#include "media/transport/peer_address.h"

namespace media {

Transmittable::Transmittable(int32_t channel, const sockaddr_in* peer, ProtoObject* packet)
    : packet_(packet), borrowed_peer_(peer), channel_(static_cast<int8_t>(channel)) {}

Transmittable* Transmittable::Received(int32_t channel, const sockaddr_in& source, ProtoObject* packet) {
  auto* item = new Transmittable(channel, nullptr, packet);
  // KeepSource overwrites the union with the arrival time, so the null borrowed peer no longer
  // applies.
  item->KeepSource(source);
  return item;
}

Transmittable* Transmittable::ReceivedInBlockOf(void* place, int32_t channel, const sockaddr_in& source,
                                                ProtoObject* packet) {
  // Placement new skips the class operator new, so no pool block is taken for the item.
  auto* item = ::new (place) Transmittable(channel, nullptr, packet);
  item->KeepSource(source);
  item->in_packet_block_ = true;
  return item;
}

void Transmittable::KeepSource(const sockaddr_in& source) {
  source_address_ = source.sin_addr.s_addr;
  source_port_ = source.sin_port;
  source_is_ipv4_ = source.sin_family == AF_INET ? 1 : 0;
  received_ = 1;
  received_ms_ = MonotonicMs();
}

sockaddr_in Transmittable::Peer() const {
  sockaddr_in peer{};
  peer.sin_family = AF_UNSPEC;
  if (received_) {
    // A non-IPv4 source still fills address and port but keeps family AF_UNSPEC.
    if (source_is_ipv4_) peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = source_address_;
    peer.sin_port = source_port_;
  } else if (borrowed_peer_ != nullptr) {
    peer = *borrowed_peer_;
  }
  return peer;
}

Transmittable::~Transmittable() {
  // An item in its packet's block leaves the packet to the destroying delete, which must free it
  // after the item is gone.
  if (!in_packet_block_) delete packet_;
}

void* Transmittable::operator new(size_t bytes) {
  void* block = PacketBlockPool.Take(static_cast<uint32_t>(bytes));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void Transmittable::operator delete(Transmittable* item, std::destroying_delete_t) {
  if (item->in_packet_block_) {
    // The packet pointer is saved first, because deleting the packet returns the block that holds
    // the item itself, so the item must not be touched afterwards.
    ProtoObject* packet = item->packet_;
    item->~Transmittable();
    delete packet;  // gives back the block the item lay in
    return;
  }
  item->~Transmittable();
  PacketBlockPool.Give(item, sizeof(Transmittable));
}

void Transmittable::operator delete(void* block, size_t bytes) {
  PacketBlockPool.Give(block, static_cast<uint32_t>(bytes));
}

ProtoObject* Transmittable::TakePacket() {
  if (in_packet_block_) return nullptr;
  ProtoObject* p = packet_;
  packet_ = nullptr;
  return p;
}

bool SentBy(const Transmittable& item, int32_t channel, const sockaddr_in& peer) {
  return item.Channel() == channel && SamePeer(peer, item.Peer());
}

}  // namespace media
