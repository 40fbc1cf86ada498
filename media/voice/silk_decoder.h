// SilkDecoder: decodes SILK payloads (frame lists or one voice-file record)
// through the speech codec of platform/silk, one 20-ms frame at a time, into
// the output ring. Threads as AudioDecoder.
//
// A new sample rate (SetRate) is applied to the codec, which starts afresh at
// that rate at the next decode, so each frame fills exactly the samples
// reserved for it.
#pragma once

#include <memory>

#include "media/voice/audio_decoder.h"
#include "platform/silk/speech_codec.h"

namespace media {

class SilkDecoder : public AudioDecoder {
 public:
  // Frames taken from one packet at most (the codec's packets hold 1 to 5).
  static constexpr int kMaxFramesPerPacket = 5;

  explicit SilkDecoder(const AudioDecoderParams& params);
  ~SilkDecoder() override;

  int Decode(FrameList* list, UnitCircleBuffer* out) override;
  void SetRate(int32_t sample_rate) override;
  int SetOption(int32_t value) override;
  int ApplySettings() override;

  // 8000, 12000, 16000, 24000 for rate indexes 0..3; 0 otherwise.
  static int32_t RateOfIndex(int32_t rate_index);
  const silk::DecoderControl& Control() const { return control_; }

 private:
  // One codec packet, every frame of it; 0 or kDecoderRefused.
  int DecodePacket(const uint8_t* packet, uint32_t bytes, UnitCircleBuffer* out);

  silk::DecoderControl control_{};
  std::unique_ptr<unsigned char[]> state_;
  int16_t scratch_[480] = {};  // one 20-ms frame at the highest rate
};

}  // namespace media
