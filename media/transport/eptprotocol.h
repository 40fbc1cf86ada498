// EptProtocol: the packet codec of one endpoint channel. It recognises,
// parses, builds and releases the packets of that channel; an endpoint holds
// at most one per channel (not owned). Codecs hold no mutable state and are
// called from every endpoint's send and receive threads at once.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "media/transport/protoobject.h"
#include "media/transport/transmittable.h"

namespace media {

class EptProtocol {
 public:
  constexpr EptProtocol(int32_t channel, int32_t id) : channel_(channel), id_(id) {}

  // Writes the wire header of packet into out (or, when out / out_size is
  // null or *out_size is 0, into the packet's own buffer). 0 or an error code.
  virtual int Encode(ProtoObject* packet, uint8_t* out, uint32_t* out_size) const = 0;
  // Fills packet (created over data) from the header of data. 0 or an error code.
  virtual int Decode(ProtoObject* packet, const uint8_t* data, uint32_t length) const = 0;
  // 1 when data is a datagram of this protocol, else 0.
  virtual int IsMine(const uint8_t* data, uint32_t length) const = 0;
  // A new packet that takes ownership of data (a general-heap block of length
  // bytes), or null; on null the caller still owns data.
  virtual ProtoObject* CreatePacket(uint8_t* data, uint32_t length) const = 0;
  // A new packet over a copy of the datagram (data stays the caller's), or
  // null. By default a general-heap copy handed to CreatePacket.
  virtual ProtoObject* CopyPacket(const uint8_t* data, uint32_t length) const;
  // A received item of channel from source over a copy of the datagram (not
  // yet decoded), or null. What an endpoint's receive thread calls; by
  // default CopyPacket's packet in an item of its own.
  virtual Transmittable* Receive(int32_t channel, const sockaddr_in& source, const uint8_t* data,
                                 uint32_t length) const;
  // Destroys a packet this codec made; anything else is left alone.
  virtual void DestroyPacket(ProtoObject* packet) const = 0;
  virtual int32_t GetId() const { return id_; }

  int32_t Channel() const { return channel_; }

 protected:
  // Codecs are never deleted through this interface; the destructor is
  // trivial so that the process-wide codec outlives every endpoint thread,
  // even those still running while the process exits.
  ~EptProtocol() = default;

 private:
  int32_t channel_;
  int32_t id_;
};

}  // namespace media
