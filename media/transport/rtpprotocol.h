// RTPProtocol: the RTP (RFC 3550) header codec of endpoint channel 1, with CSRC
// list and header extension. One process-wide instance, GlobalRtpProtocol.
//
// Wire format (big-endian): V=2 P X CC | M PT | sequence | timestamp | SSRC |
// CC CSRC words | (X) profile, length in words, extension words | payload
// | (P) padding whose count is the last byte. Senders reserve the header with
// RtpHeaderLength and write their payload behind it; Encode writes the header
// in front of it without copying the payload.
#pragma once

#include <cstdint>

#include "media/transport/byte_order.h"
#include "media/transport/eptprotocol.h"

namespace media {

inline constexpr int kErrRtpNoOutput = -19402;      // Encode: no buffer, or too small
inline constexpr int kErrRtpShortDatagram = -19403; // Decode: no packet or datagram, too short
inline constexpr int kErrRtpCsrcCount = -19404;     // Encode: more than 15 CSRCs
inline constexpr int kErrRtpPayloadType = -19405;   // Encode: 72, 73 or above 127
inline constexpr int kErrRtpNoPacket = -19409;      // Encode: no packet
inline constexpr int kErrRtpNotRtp = -19410;        // Encode: not an RTP packet

inline constexpr uint32_t kRtpFixedHeaderLength = 12;
// Where the CSRC list starts in an RTP header.
inline constexpr uint32_t kRtpCsrcOffset = 12;

// The fields of an RTP header where they lie in a datagram: with the codec
// below, the one place that knows the header's bytes. Each takes a datagram of
// at least kRtpFixedHeaderLength bytes; the extension's fields, one whose
// header RtpHeaderFits.
namespace rtp_wire {
inline int32_t Marker(const uint8_t* d) { return (d[1] & 0x80) != 0 ? 1 : 0; }
inline uint8_t PayloadType(const uint8_t* d) { return d[1] & 0x7F; }
inline uint16_t Sequence(const uint8_t* d) { return LoadBe16(d + 2); }
inline uint32_t Timestamp(const uint8_t* d) { return LoadBe32(d + 4); }
inline uint32_t Ssrc(const uint8_t* d) { return LoadBe32(d + 8); }
inline int32_t CsrcCount(const uint8_t* d) { return d[0] & 0x0F; }
// The extension header behind the CSRC list: its profile, its length in
// words (0 without the extension bit) and where its words start.
inline const uint8_t* ExtensionHeader(const uint8_t* d) { return d + kRtpCsrcOffset + 4 * CsrcCount(d); }
inline uint16_t ExtensionWords(const uint8_t* d) { return (d[0] & 0x10) != 0 ? LoadBe16(ExtensionHeader(d) + 2) : 0; }
inline uint16_t ExtensionProfile(const uint8_t* d) { return LoadBe16(ExtensionHeader(d)); }
inline const uint8_t* ExtensionData(const uint8_t* d) { return ExtensionHeader(d) + 4; }
}  // namespace rtp_wire

// Header length and padding count of the datagram d of length bytes; false
// when it is shorter than the fixed header or its CSRC list, extension header,
// extension or padding would run past its end. Inline: a received packet's
// views ask it on every read.
inline bool RtpHeaderFits(const uint8_t* d, uint32_t length, uint32_t* header_length, uint32_t* padding) {
  if (d == nullptr || length < kRtpFixedHeaderLength) return false;
  uint64_t h = kRtpFixedHeaderLength + 4u * static_cast<uint32_t>(rtp_wire::CsrcCount(d));
  if (h > length) return false;
  if ((d[0] & 0x10) != 0) {
    if (h + 4 > length) return false;  // checked before the word count is read
    h += 4 + 4u * rtp_wire::ExtensionWords(d);
  }
  const uint32_t pad = (d[0] & 0x20) != 0 ? d[length - 1] : 0;
  if (h + pad > length) return false;
  *header_length = static_cast<uint32_t>(h);
  *padding = pad;
  return true;
}

// The shape of an RTP header: extension length in 32-bit words, CSRC count.
struct RtpHeaderLayout {
  int32_t extension_words = 0;
  int32_t csrc_count = 0;
};

// Bytes of the RTP header of that shape (12 for null).
int32_t RtpHeaderLength(const RtpHeaderLayout* layout);

class RTPProtocol final : public EptProtocol {
 public:
  constexpr RTPProtocol() : EptProtocol(1, kRtpProtocolId) {}

  // Besides the codes above: refuses with kErrRtpNoOutput a header (or, in the
  // packet's own buffer, header plus payload) that would not fit the output.
  int Encode(ProtoObject* packet, uint8_t* out, uint32_t* out_size) const override;
  // Also refuses with kErrRtpShortDatagram a header, extension or padding
  // count that runs past the datagram. A built packet takes the header's
  // fields; a received one, whose buffer holds a copy of data, reads them
  // where they lie.
  int Decode(ProtoObject* packet, const uint8_t* data, uint32_t length) const override;
  int IsMine(const uint8_t* data, uint32_t length) const override;
  // A new BuiltRtpObject over data with capacity length and no pool, so that
  // destroying it frees data to the general heap; null when out of memory.
  ProtoObject* CreatePacket(uint8_t* data, uint32_t length) const override;
  // An item whose packet is a ReceivedRtpObject: item, object and copy in
  // one block of PacketBlockPool.
  Transmittable* Receive(int32_t channel, const sockaddr_in& source, const uint8_t* data,
                         uint32_t length) const override;
  void DestroyPacket(ProtoObject* packet) const override;
};

// Installed in channel 1 of every endpoint of the endpoint pool; constant-
// initialised, so usable from static initialisation on.
extern const RTPProtocol GlobalRtpProtocol;

}  // namespace media
