// SilkEncoder: the talk encoder. Codes each encode unit in chunks of up to
// 100 ms, one frame-list entry per chunk, through the speech codec of
// platform/silk. Threads as AudioEncoder.
#pragma once

#include <memory>

#include "media/voice/audio_encoder.h"
#include "platform/silk/speech_codec.h"

namespace media {

class SilkEncoder : public AudioEncoder {
 public:
  explicit SilkEncoder(const AudioCodecParams& params);
  ~SilkEncoder() override;

  // (ceil(ms of a unit) * 5 + 4) * ceil(ms / 20): 10040 for 1600 samples at 8000 Hz.
  uint32_t MaxPayloadSize() const override;
  int Encode(FrameList* list) override;
  int SetDtx(int32_t value) override;
  int SetFec(int32_t value) override;
  int ApplySettings() override;

  const silk::EncoderControl& Control() const { return control_; }

 private:
  silk::EncoderControl control_{};
  std::unique_ptr<unsigned char[]> state_;
};

}  // namespace media
