// EvrcDecoder: carries EVRC payloads through the engine without decoding
// speech: each whole frame of the payload becomes 1024 samples of silence in
// the output ring. The incoming-voice feeder sets the rate index from the
// payload length (3: 10-byte frames, 4: 20-byte frames) before decoding.
// Threads as AudioDecoder; it takes no lock.
#pragma once

#include "media/voice/audio_decoder.h"

namespace media {

class EvrcDecoder : public AudioDecoder {
 public:
  static constexpr uint32_t kFrameSamples = 1024;

  explicit EvrcDecoder(const AudioDecoderParams& params);
  ~EvrcDecoder() override;

  int Decode(FrameList* list, UnitCircleBuffer* out) override;
  int ApplySettings() override { return 0; }

  uint16_t RateIndex() const { return rate_index_; }
  void SetRateIndex(uint16_t index) { rate_index_ = index; }
  // Bytes of one frame at a rate index (10 for 3, 20 for 4, else 0).
  static uint32_t FrameBytesOfIndex(uint16_t index);

 private:
  int DecodeFrames(const uint8_t* payload, uint32_t bytes, UnitCircleBuffer* out);

  uint16_t rate_index_ = 0;
  int16_t scratch_[kFrameSamples] = {};
};

}  // namespace media
