// The records through which codecs, audio devices and their users agree on
// sound: the PCM format, and the parameter blocks codecs are built from.
#pragma once

#include <cstdint>

namespace media {

// Codec kinds.
inline constexpr int32_t kCodecSilk = 1;
inline constexpr int32_t kCodecEvrc = 2;

// Codec results: -20004 encoder refused (also: decoder lock busy), -20005
// decoder refused, -20010 encoder input not available.
inline constexpr int kEncoderRefused = -20004;
inline constexpr int kDecoderRefused = -20005;
inline constexpr int kEncoderNoInput = -20010;

// PCM as a codec produces or takes it: mono, 16-bit, 20-ms frames.
struct PcmFormat {
  int32_t sample_rate = 0;        // Hz
  int32_t samples_per_frame = 0;  // sample_rate * 20 / 1000
  int32_t channels = 0;           // always 1
  int32_t bits_per_sample = 0;    // 16
  int32_t spare = 0;
  bool operator==(const PcmFormat&) const = default;
};

// What an encoder is built from.
struct AudioCodecParams {
  int32_t sample_rate;           // Hz
  int32_t bit_rate;              // bit/s
  int32_t samples_per_encode;    // the encode unit
  int32_t dtx;                   // option words, in order: AudioEncoder::SetDtx,
  int32_t spare_option;          //   AudioEncoder::SetSpareOption,
  int32_t fec;                   //   AudioEncoder::SetFec
};

// What a decoder is built from.
struct AudioDecoderParams {
  int32_t sample_rate;  // Hz
  int32_t option;       // always 0
};

}  // namespace media
