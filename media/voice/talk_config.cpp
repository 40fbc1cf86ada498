/*
 * Fills a talk's settings from its type and quality, writes its header extension from the talker
 * and peer ids, and maps a codec and sample rate to a voice payload type, all as plain functions
 * of their arguments.
 */
#include "media/voice/talk_config.h"

namespace media {

int BuildTalkConfig(TalkConfig* config, uint32_t ssrc, const uint8_t* extension, uint32_t extension_length,
                    uint16_t extension_profile, int32_t talk_type, int32_t quality) {
  // A null config is ignored; the return is 0 either way.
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
  // Example: id 0x12345678 gives 0x12 | (0x34 << 8) = 0x3412.
  return static_cast<uint16_t>((id >> 24) | ((id >> 16) & 0xFF) << 8);
}

void BuildTalkExtension(uint8_t out[kTalkExtensionBytes], uint32_t own_id, uint32_t peer_id, uint8_t group_flag,
                        int32_t talk_type) {
  TalkExtension extension;
  extension.talker_id = own_id;
  extension.peer_id = peer_id;
  extension.group_flag = group_flag;
  // Only the low four bits are kept, so the kind written is 1.
  extension.talk_kind = static_cast<uint8_t>(TalkExtensionKind(talk_type) & 0x0F);
  extension.Write(out);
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
  // Example: SILK at 16000 Hz is index 2, giving 98; EVRC has types only for 8000 and 16000 Hz.
  if (codec_kind == 1 && index >= 0) return 96 + index;
  if (codec_kind == 2 && index == 0) return 100;
  if (codec_kind == 2 && index == 2) return 101;
  return -1;
}

}  // namespace media
