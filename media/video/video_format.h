// The video payload format on the wire: H.264 frames cut into NAL units, one
// RTP packet each, the frame's last packet closed by a 4-byte trailer
// (frame length << 16 | CRC-16 of the frame's payloads), and the RFC 6184
// depacketiser that turns received payloads back into an Annex B stream.
//
// Plain functions without state of their own; any thread. Every read and
// write is bounded by the lengths given.
#pragma once

#include <cstdint>

#include "media/transport/byte_order.h"

namespace media {

// Every unit a sender puts in one packet is shorter than this.
inline constexpr int32_t kMaxVideoUnit = 1460;
inline constexpr uint32_t kVideoTrailerLength = 4;

// The first byte of the next start code (00 00 01, or the 00 in front of it
// when the code has four bytes) at or after start, or null. Reads [start, end).
const uint8_t* FindStartCode(const uint8_t* start, const uint8_t* end);

// The next NAL unit of an Annex B frame, from *position: skips a start code in
// front of it, ends it at the next start code or the frame's end. 0 with
// *unit, *unit_length and *position (now the unit's end) set; -1 (nothing
// changed) when the unit would be kMaxVideoUnit bytes or longer or nothing is
// left.
int NextNalUnit(const uint8_t* frame, int32_t length, int32_t* position, const uint8_t** unit, int32_t* unit_length);

// CRC-16, polynomial 0x1021, most significant bit first, continued from start
// (0 for a new frame). Result in the low 16 bits.
uint32_t Crc16Ccitt(const uint8_t* bytes, int32_t length, uint32_t start);

// The trailer word of a frame of that many payload bytes and that CRC.
inline uint32_t VideoTrailer(uint32_t frame_length, uint32_t crc) { return (frame_length << 16) | (crc & 0xFFFF); }

// What the depacketiser keeps between the packets of one frame.
struct DepacketizerState {
  int32_t unit_end = 0;  // end of the last complete NAL unit written
  int32_t overflow = 0;  // an FU-A fragment did not fit: skip until the next start
};

// Appends the Annex B form of one RFC 6184 payload (single NAL unit, STAP-A or
// FU-A) at output + *written, never past capacity. 0, or -1 when the payload
// is refused (too short, unknown type, malformed aggregation, no room).
int DepacketizeH264Rtp(const uint8_t* payload, int32_t length, uint8_t* output, int32_t capacity, int32_t* written,
                       DepacketizerState* state);

// True when the Annex B frame holds an IDR slice (NAL unit type 5): a
// decoder can start over from it without the pictures before it.
bool HoldsKeyFrame(const uint8_t* frame, int32_t length);

}  // namespace media
