// PCMConsumer: where the audio device's recorder pushes captured sound.
// Consume is called on the sound card's capture callback thread with one
// whole captured block (samples 16-bit samples of format).
#pragma once

#include <cstdint>

#include "media/voice/pcm_format.h"

namespace media {

class PCMConsumer {
 public:
  virtual ~PCMConsumer() = default;
  virtual int Consume(const PcmFormat& format, const uint8_t* pcm, uint32_t samples) = 0;
};

}  // namespace media
