// The item that packet queues carry: channel, remote party and the packet.
//
// Whoever holds an item owns it and its packet: a queue that accepted it until a
// consumer pops it, then the consumer. Deleting an item releases it: the packet
// is destroyed (its buffer goes back to its pool) and the item's own block
// goes back to PacketBlockPool, where every item comes from (a steady flow of
// items takes nothing from the heap). A received item keeps its copy of the
// source address inside itself.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "media/transport/protoobject.h"

namespace media {

// Endpoint channel of RTP items.
inline constexpr int32_t kRtpChannel = 1;

class Transmittable {
 public:
  // An item to send: peer is the send queue's peer address, borrowed from the
  // queue (which outlives its items). Takes ownership of packet.
  Transmittable(int32_t channel, const sockaddr_in* peer, ProtoObject* packet);
  // A received item: keeps its own copy of the datagram's source address
  // and the monotonic time it arrived (MonotonicMs). Takes ownership of
  // packet.
  static Transmittable* Received(int32_t channel, const sockaddr_in& source, ProtoObject* packet);
  ~Transmittable();
  Transmittable(const Transmittable&) = delete;
  static void* operator new(size_t bytes);
  static void operator delete(void* item, size_t bytes);
  Transmittable& operator=(const Transmittable&) = delete;

  int32_t Channel() const { return channel_; }
  const sockaddr_in* Peer() const { return owns_peer_ ? &own_peer_ : borrowed_peer_; }
  ProtoObject* Packet() const { return packet_; }
  // Monotonic ms a received item arrived; 0 for an item to send.
  int64_t ReceivedMs() const { return received_ms_; }
  // Hands the packet to the caller; the item then holds none.
  ProtoObject* TakePacket();

 private:
  // Laid out so that the item fills a 40-byte block of the pool: a listened
  // talk pays its size for every packet it holds.
  ProtoObject* packet_;
  int64_t received_ms_ = 0;
  union {
    const sockaddr_in* borrowed_peer_;  // an item to send: its queue's peer
    sockaddr_in own_peer_;              // a received item: its source
  };
  int32_t channel_;
  bool owns_peer_ = false;
};

// Whether item came over channel from peer (IPv4 address and port): the one
// test of a received item's sender, for the queue that takes it and for the
// endpoint that lets only its media servers name talkers.
bool SentBy(const Transmittable& item, int32_t channel, const sockaddr_in& peer);

// Releases an item (packet destroyed, item freed); null is ignored.
inline void ReleaseItem(Transmittable* item) { delete item; }

}  // namespace media
