// RTP payload types of voice and what they mean for the codecs.
//
//   96..99  SILK at 8000, 12000, 16000, 24000 Hz (rate index 0..3)
//   100     EVRC at 8000 Hz (rate index 0)
//   101     EVRC at 16000 Hz (rate index 2)
// The rate index is also the one stored in voice-file records.
// Plain functions of constant tables; any thread.
#pragma once

#include <cstdint>

namespace media {

enum RtpPayloadType : int32_t {
  kPayloadSilk8k = 96,
  kPayloadSilk12k = 97,
  kPayloadSilk16k = 98,
  kPayloadSilk24k = 99,
  kPayloadEvrc8k = 100,
  kPayloadEvrc16k = 101,
};

// Voice payload types: 96..101.
inline bool IsVoicePayloadType(int32_t payload_type) {
  return payload_type >= kPayloadSilk8k && payload_type <= kPayloadEvrc16k;
}

// Codec kind (1 SILK, 2 EVRC) of a payload type; -1 for any other type.
int32_t PayloadTypeCodec(int32_t payload_type);
// Rate index of a payload type; -1 for any other type.
int32_t PayloadTypeRateIndex(int32_t payload_type);
// 8000, 12000, 16000, 24000 for indexes 0..3; 0 otherwise.
int32_t RateIndexSampleRate(int32_t rate_index);
// Sample rate of a payload type; 0 for any other type.
int32_t PayloadTypeSampleRate(int32_t payload_type);

// One row of the SILK mode table (kept with the codec for reference).
struct SilkModeRow {
  int32_t payload_type;
  const char* codec_name;
  int32_t mode;
  int32_t bit_rates[3];
  int32_t reserved[7];
  uint8_t flag;
};
extern const SilkModeRow SilkModeTable[4];

}  // namespace media
