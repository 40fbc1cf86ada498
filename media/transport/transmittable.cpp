#include "media/transport/transmittable.h"

#include <memory>

namespace media {

Transmittable::Transmittable(int32_t channel, const sockaddr_in* peer, ProtoObject* packet)
    : channel_(channel), peer_(peer), packet_(packet) {}

Transmittable* Transmittable::Received(int32_t channel, const sockaddr_in& source, ProtoObject* packet) {
  auto* item = new Transmittable(channel, nullptr, packet);
  item->own_peer_ = source;
  item->peer_ = &item->own_peer_;
  return item;
}

Transmittable::~Transmittable() { delete packet_; }

ProtoObject* Transmittable::TakePacket() {
  ProtoObject* p = packet_;
  packet_ = nullptr;
  return p;
}

}  // namespace media
