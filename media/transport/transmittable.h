// The item that packet queues carry: channel, remote party and the packet.
//
// Whoever holds an item owns it and its packet: a queue that accepted it until a
// consumer pops it, then the consumer. Deleting an item releases it: the packet
// is destroyed (its buffer goes back to its pool) and the item's own block
// goes back to PacketBlockPool, where every item comes from (a steady flow of
// items takes nothing from the heap). A received item keeps the source's
// address and port inside itself; an item to send borrows its queue's peer.
//
// An item an endpoint receives lies in one block with its packet and the
// datagram (InBlockOf; see ReceivedRtpObject::CopyWithItem): releasing the
// item destroys both and gives the block back once. Such an item never hands
// its packet over (TakePacket answers null).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <new>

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
  // The same received item, built at place: the front of the block of
  // packet, which lies right behind it. Deleting the item deletes the
  // packet, and the packet's deletion gives the block, item and all, back.
  static Transmittable* ReceivedInBlockOf(void* place, int32_t channel, const sockaddr_in& source,
                                          ProtoObject* packet);
  ~Transmittable();
  Transmittable(const Transmittable&) = delete;
  static void* operator new(size_t bytes);
  // Destroys the item and its packet; an item of its own block gives that
  // back, one in its packet's block leaves that to the packet.
  static void operator delete(Transmittable* item, std::destroying_delete_t);
  // Gives the block of a new item back when its construction fails (a delete
  // expression always takes the destroying form above).
  static void operator delete(void* block, size_t bytes);
  Transmittable& operator=(const Transmittable&) = delete;

  int32_t Channel() const { return channel_; }
  // A received item's source, an item to send's peer; family AF_UNSPEC for
  // an item to send without a peer (or a source that was no IPv4 address).
  sockaddr_in Peer() const;
  ProtoObject* Packet() const { return packet_; }
  // Monotonic ms a received item arrived; 0 for an item to send.
  int64_t ReceivedMs() const { return received_ ? received_ms_ : 0; }
  // Hands the packet to the caller; the item then holds none. Null for an
  // item that lies in its packet's block: the two go together.
  ProtoObject* TakePacket();

 private:
  // A received item's own copy of its source, and its arrival time.
  void KeepSource(const sockaddr_in& source);

  // Laid out so that the item fills 24 bytes: a listened talk pays its size
  // for every packet it holds. Of a source only what names an IPv4 peer is
  // kept (address and port in network order); channels are small
  // (kEndpointChannels).
  ProtoObject* packet_;
  union {
    int64_t received_ms_;               // a received item: when it arrived
    const sockaddr_in* borrowed_peer_;  // an item to send: its queue's peer
  };
  uint32_t source_address_ = 0;
  uint16_t source_port_ = 0;
  int8_t channel_;
  uint8_t received_ : 1 = 0;
  uint8_t source_is_ipv4_ : 1 = 0;
  uint8_t in_packet_block_ : 1 = 0;
};

// Whether item came over channel from peer (IPv4 address and port): the one
// test of a received item's sender, for the queue that takes it and for the
// endpoint that lets only its media servers name talkers.
bool SentBy(const Transmittable& item, int32_t channel, const sockaddr_in& peer);

// Releases an item (packet destroyed, item freed); null is ignored.
inline void ReleaseItem(Transmittable* item) { delete item; }

}  // namespace media
