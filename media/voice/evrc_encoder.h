// EvrcEncoder: carries the EVRC payload format through the engine without
// coding speech. Each 1024 samples of an encode unit are taken from the input
// and a frame of frame-bytes is reserved in the payload, left as it is.
// Threads as AudioEncoder; it takes no lock.
#pragma once

#include <memory>

#include "media/voice/audio_encoder.h"

namespace media {

class EvrcEncoder : public AudioEncoder {
 public:
  static constexpr uint16_t kChunkSamples = 1024;

  explicit EvrcEncoder(const AudioCodecParams& params);
  ~EvrcEncoder() override;

  // ceil(unit / 1024) * (frame bytes + 4): 28 with the defaults.
  uint32_t MaxPayloadSize() const override;
  int Encode(FrameList* list) override;
  // 0 for 1000, 2000, 4000 or 8000 bit/s; else -1.
  int ApplySettings() override;

  uint16_t FrameBytes() const { return frame_bytes_; }

 private:
  uint16_t chunk_ = kChunkSamples;
  uint16_t frame_bytes_;
  uint8_t reserved_[68] = {};
  std::unique_ptr<int16_t[]> scratch_;
};

}  // namespace media
