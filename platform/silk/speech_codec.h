// The speech codec behind the media engine's SILK wrappers.
//
// The wrappers drive a codec through caller-owned state blocks and small
// control blocks: ask for the state size, initialise the state, then encode one
// chunk of 20 to 100 ms per call into at most the room offered, and decode one
// 20-ms frame per call while the decoder reports that the packet holds more.
//
// This codec is our own: each 20-ms frame is coded by libopus in its VoIP mode
// at the API sample rate (8000, 12000, 16000 or 24000 Hz), and one packet is
//   byte 0            0xA0 | frame count (1 to 5)
//   bytes 1..count    length of each frame (1 to 255)
//   then              the frames, in order
// It does not speak the SILK bitstream: packets of another SILK codec are
// refused as malformed.
//
// Every state block is independent (no process-wide state), and coding is
// deterministic: the same calls on a fresh state give the same bytes. A state
// is used by one thread at a time. Packets are outside input: a malformed one
// answers a non-zero code without reading or writing out of bounds.
#pragma once

#include <cstdint>

namespace silk {

// Results; 0 is success.
inline constexpr int kOk = 0;
inline constexpr int kBadArgument = -101;     // null pointer, bad state, bad control value
inline constexpr int kUnsupportedRate = -102; // API rate not 8000/12000/16000/24000
inline constexpr int kBadChunk = -103;        // chunk not 1 sample to 100 ms, or packet size differs
inline constexpr int kNoRoom = -104;          // output room too small
inline constexpr int kCorruptPacket = -105;   // packet not of this codec or damaged
inline constexpr int kCodecFailure = -106;    // libopus refused

inline constexpr int kMaxFramesPerPacket = 5;
inline constexpr int kMaxFrameBytes = 255;
inline constexpr int kMaxPacketBytes = 1 + kMaxFramesPerPacket * (1 + kMaxFrameBytes);

// Encoder control: what the caller sets before each call; InitEncoder reports
// the defaults into it.
struct EncoderControl {
  int32_t api_sample_rate;          // Hz of the samples handed in
  int32_t max_internal_sample_rate; // Hz; the coded bandwidth is the lower of the two
  int32_t packet_size;              // samples in this call's chunk
  int32_t bit_rate;                 // bit/s
  int32_t packet_loss_percentage;   // 0..100, expected loss (tunes FEC)
  int32_t complexity;               // 0..2
  int32_t use_inband_fec;           // 0 or 1
  int32_t use_dtx;                  // 0 or 1
};

// Decoder control: the caller sets api_sample_rate; Decode reports the rest.
struct DecoderControl {
  int32_t api_sample_rate;       // Hz of the samples written
  int32_t frame_size;            // samples written per call (20 ms)
  int32_t frames_per_packet;     // frames of the current packet
  int32_t more_internal_frames;  // 1: call again with the same packet
  int32_t inband_fec_offset;     // always 0
};

// Bytes of a state block; the caller allocates them (malloc alignment).
int GetEncoderSize(int32_t* bytes);
int GetDecoderSize(int32_t* bytes);

// Prepares a state block and reports the default control values.
int InitEncoder(void* state, EncoderControl* status);
int InitDecoder(void* state);

// Codes count samples (one chunk: 1 sample to 100 ms; a last partial frame is
// padded with silence) with the settings of control, whose packet_size must be
// count. *bytes holds the room at out on entry and the packet length (never 0)
// on success.
int Encode(void* state, const EncoderControl* control, const int16_t* samples, int32_t count,
           uint8_t* out, int16_t* bytes);

// Writes one 20-ms frame of packet at control->api_sample_rate into out.
// *samples holds the room in samples on entry and the samples written on
// success. While control->more_internal_frames is 1 the caller calls again
// with the same packet to get the next frame. lost = 1 conceals one lost frame
// (packet may be null).
int Decode(void* state, DecoderControl* control, int32_t lost, const uint8_t* packet,
           int32_t packet_bytes, int16_t* out, int32_t* samples);

}  // namespace silk
