// The settings a talk is built from (TalkConfig), the talk header extension
// of StartTalk (its layout: media/transport/talk_extension.h) and the voice
// payload types by codec and rate. Plain functions of their arguments; any
// thread.
//
// The extension's profile is built from the peer or group id B as
//   (B >> 24) | ((B >> 16) & 0xFF) << 8
// and written big-endian, so the wire shows B's second byte, then its first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/transport/talk_extension.h"

namespace media {

struct TalkConfig {
  uint32_t ssrc = 0;
  int32_t codec_kind = 1;       // 1 SILK
  int32_t codec_class = 1;      // 0 talk type 1, 2 talk type 3, else 1: chooses the bit rate
  uint16_t quality = 5;         // 0..10, else 5; not consulted further
  int32_t option_words[3] = {0, 1, 1};  // not consulted
  const uint8_t* extension = nullptr;   // borrowed; copied by the transaction
  uint32_t extension_length = 0;
  uint16_t extension_profile = 0;
};

// Fills config as above; 0.
int BuildTalkConfig(TalkConfig* config, uint32_t ssrc, const uint8_t* extension, uint32_t extension_length,
                    uint16_t extension_profile, int32_t talk_type, int32_t quality);

// 1 for every talk type.
int32_t TalkExtensionKind(int32_t talk_type);

// The profile value built from an id as described above.
uint16_t TalkExtensionProfile(uint32_t id);

// Writes the 12-byte talk header extension of StartTalk into out.
void BuildTalkExtension(uint8_t out[kTalkExtensionBytes], uint32_t own_id, uint32_t peer_id, uint8_t group_flag,
                        int32_t talk_type);

// 8000, 12000, 16000, 24000 Hz -> 0..3; anything else -1.
int32_t SampleRateIndex(int32_t sample_rate);
// SILK (1) at rate index 0..3 -> 96..99; EVRC (2) at 0 -> 100, at 2 -> 101;
// any other combination -1.
int32_t AudioPayloadType(int32_t codec_kind, int32_t sample_rate);

}  // namespace media
