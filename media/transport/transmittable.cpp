#include "media/transport/transmittable.h"

#include <memory>

namespace media {

Transmittable::Transmittable(int32_t channel, const sockaddr_in* peer, ProtoObject* packet)
    : channel_(channel), peer_(peer), packet_(packet) {}

Transmittable* Transmittable::Received(int32_t channel, const sockaddr_in& source, ProtoObject* packet) {
  auto copy = std::make_unique<sockaddr_in>(source);
  auto* item = new Transmittable(channel, copy.get(), packet);
  item->owned_peer_ = copy.release();
  return item;
}

Transmittable::~Transmittable() {
  delete packet_;
  delete owned_peer_;
}

ProtoObject* Transmittable::TakePacket() {
  ProtoObject* p = packet_;
  packet_ = nullptr;
  return p;
}

}  // namespace media
