/*
 * Packs and unpacks the 16-byte signalling header. Serialize writes the five fields big-endian in
 * a fixed order, taking length and version from the network-order constants. Parse reverses that
 * layout and then rejects headers whose length, version or total do not fit.
 */
#include "proto/ptt_header.h"

#include <arpa/inet.h>

#include <bit>
#include <cstring>

namespace proto {
namespace {
// Compile-time network order, so that the constants are ready before any
// dynamic initialiser could frame a datagram.
constexpr uint16_t ToNetwork16(uint16_t v) {
  // Example: on a little-endian host, 16 (0x0010) becomes 0x1000, whose bytes in memory are 00 10,
  // the big-endian form.
  if constexpr (std::endian::native == std::endian::big) return v;
  return static_cast<uint16_t>((v << 8) | (v >> 8));
}
}  // namespace

const uint16_t PttHeaderLength = ToNetwork16(16);
const uint16_t PttHeaderVersion = ToNetwork16(1);

void PttHeader::Serialize(ByteBuffer& out) const {
  uint8_t bytes[kPttHeaderSize];
  const uint32_t total = htonl(TotalLength);
  const uint32_t command = htonl(Command);
  const uint32_t sequence = htonl(Sequence);
  std::memcpy(bytes + 0, &total, 4);
  std::memcpy(bytes + 4, &PttHeaderLength, 2);
  std::memcpy(bytes + 6, &PttHeaderVersion, 2);
  std::memcpy(bytes + 8, &command, 4);
  std::memcpy(bytes + 12, &sequence, 4);
  out.Append(bytes, sizeof bytes);
}

bool PttHeader::Parse(ByteBuffer& in) {
  uint8_t bytes[kPttHeaderSize];
  if (in.Read(bytes, sizeof bytes) < sizeof bytes) return false;
  uint32_t total, command, sequence;
  uint16_t length, version;
  std::memcpy(&total, bytes + 0, 4);
  std::memcpy(&length, bytes + 4, 2);
  std::memcpy(&version, bytes + 6, 2);
  std::memcpy(&command, bytes + 8, 4);
  std::memcpy(&sequence, bytes + 12, 4);
  TotalLength = ntohl(total);
  HeaderLength = ntohs(length);
  Version = ntohs(version);
  Command = ntohl(command);
  Sequence = ntohl(sequence);
  // These checks run only after every field is stored, so a rejected header still leaves its
  // decoded values in the object.
  if (TotalLength < HeaderLength) return false;
  if (HeaderLength != kPttHeaderSize) return false;
  if (Version != 1) return false;
  return true;
}

}  // namespace proto
