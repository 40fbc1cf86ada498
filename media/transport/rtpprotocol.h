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

#include "media/transport/eptprotocol.h"

namespace media {

inline constexpr int kErrRtpNoOutput = -19402;      // Encode: no buffer, or too small
inline constexpr int kErrRtpShortDatagram = -19403; // Decode: no packet or datagram, too short
inline constexpr int kErrRtpCsrcCount = -19404;     // Encode: more than 15 CSRCs
inline constexpr int kErrRtpPayloadType = -19405;   // Encode: 72, 73 or above 127
inline constexpr int kErrRtpNoPacket = -19409;      // Encode: no packet
inline constexpr int kErrRtpNotRtp = -19410;        // Encode: not an RTP packet

inline constexpr uint32_t kRtpFixedHeaderLength = 12;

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
  // count that runs past the datagram.
  int Decode(ProtoObject* packet, const uint8_t* data, uint32_t length) const override;
  int IsMine(const uint8_t* data, uint32_t length) const override;
  // A new RTPObject over data with capacity length and no pool, so that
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
