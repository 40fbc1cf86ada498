#include "media/voice/talk_config.h"

namespace media {

int BuildTalkConfig(TalkConfig* config, uint32_t ssrc, const uint8_t* extension, uint32_t extension_length,
                    uint16_t extension_profile, int32_t talk_type, int32_t quality) {
  if (config == nullptr) return 0;
  config->ssrc = ssrc;
  config->codec_kind = 1;
  config->codec_class = talk_type == 1 ? 0 : (talk_type == 3 ? 2 : 1);
  // Unsigned comparison: a negative quality is out of range too.
  config->quality = static_cast<uint32_t>(quality) <= 10 ? static_cast<uint16_t>(quality) : 5;
  config->option_words[0] = 0;
  config->option_words[1] = 1;
  config->option_words[2] = 1;
  config->extension = extension;
  config->extension_length = extension_length;
  config->extension_profile = extension_profile;
  return 0;
}

int32_t TalkExtensionKind(int32_t) { return 1; }

uint16_t TalkExtensionProfile(uint32_t id) {
  return static_cast<uint16_t>((id >> 24) | ((id >> 16) & 0xFF) << 8);
}

namespace {
void PutBigEndian(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}
}  // namespace

void BuildTalkExtension(uint8_t out[kTalkExtensionBytes], uint32_t own_id, uint32_t peer_id, uint8_t group_flag,
                        int32_t talk_type) {
  PutBigEndian(out, own_id);
  PutBigEndian(out + 4, peer_id);
  // One little-endian word: flag | kind << 8 (kind in 4 bits).
  const uint32_t word = group_flag | (static_cast<uint32_t>(TalkExtensionKind(talk_type)) & 0x0F) << 8;
  out[8] = static_cast<uint8_t>(word);
  out[9] = static_cast<uint8_t>(word >> 8);
  out[10] = static_cast<uint8_t>(word >> 16);
  out[11] = static_cast<uint8_t>(word >> 24);
}

int32_t SampleRateIndex(int32_t sample_rate) {
  switch (sample_rate) {
    case 8000: return 0;
    case 12000: return 1;
    case 16000: return 2;
    case 24000: return 3;
    default: return -1;
  }
}

int32_t AudioPayloadType(int32_t codec_kind, int32_t sample_rate) {
  const int32_t index = SampleRateIndex(sample_rate);
  if (codec_kind == 1 && index >= 0) return 96 + index;
  if (codec_kind == 2 && index == 0) return 100;
  if (codec_kind == 2 && index == 2) return 101;
  return -1;
}

}  // namespace media
