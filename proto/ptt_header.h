// The 16-byte header in front of every signalling datagram, all fields
// big-endian on the wire:
//   u32 TotalLength (16 + body), u16 HeaderLength (16), u16 Version (1),
//   u32 Command (a PttCommand), u32 Sequence (sent as 0, never read).
//
// Values local to the thread that frames or splits one datagram.
#pragma once

#include <cstdint>

#include "proto/byte_buffer.h"

namespace proto {

// The header-length and version fields of every outgoing header, kept in
// network byte order. Constant from static initialisation on.
extern const uint16_t PttHeaderLength;
extern const uint16_t PttHeaderVersion;

inline constexpr uint32_t kPttHeaderSize = 16;

struct PttHeader {
  uint32_t TotalLength = 0;
  uint16_t HeaderLength = 0;
  uint16_t Version = 1;
  uint32_t Command = 0;
  uint32_t Sequence = 0;

  // Appends the 16 header bytes. HeaderLength and Version always go out as 16
  // and 1, whatever the object holds.
  void Serialize(ByteBuffer& out) const;
  // Reads a header from the front of `in` and validates it: false when fewer
  // than 16 bytes were readable (those are consumed), when HeaderLength is not
  // 16, Version not 1, or TotalLength below HeaderLength. On success the
  // buffer's readable bytes are exactly the body; TotalLength is not compared
  // with the datagram.
  bool Parse(ByteBuffer& in);
  uint32_t BodyLength() const { return TotalLength - HeaderLength; }
};

}  // namespace proto
