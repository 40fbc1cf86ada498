/*
 * Keeps captured PCM in an input ring until a whole encode unit is held, and provides the format
 * and option settings shared by every codec. Subclasses supply the coding itself and mark the
 * encoder ready.
 */
#include "media/voice/audio_encoder.h"

namespace media {

AudioEncoder::AudioEncoder(int32_t kind, const AudioCodecParams& params)
    : kind_(kind),
      sample_rate_(params.sample_rate),
      bit_rate_(params.bit_rate),
      samples_per_encode_(params.samples_per_encode > 0 ? static_cast<uint32_t>(params.samples_per_encode) : 0),
      input_(4 * samples_per_encode_) {
  AudioEncoder::SetDtx(params.dtx);
  AudioEncoder::SetSpareOption(params.spare_option);
  AudioEncoder::SetFec(params.fec);
}

AudioEncoder::~AudioEncoder() = default;

bool AudioEncoder::Input(const uint8_t* pcm, uint32_t bytes) {
  if (Ready() != 1 || pcm == nullptr) return false;
  // An odd trailing byte is dropped, because bytes / 2 rounds down.
  return input_.Write(reinterpret_cast<const int16_t*>(pcm), bytes / 2) == 0;
}

bool AudioEncoder::HasFrame() const {
  return Ready() == 1 && samples_per_encode_ != 0 && input_.FillCount() >= samples_per_encode_;
}

int AudioEncoder::GetFormat(PcmFormat* format) const {
  if (Ready() != 1 || format == nullptr) return -1;
  format->sample_rate = sample_rate_;
  // For example, 16000 Hz gives 320 samples per 20 ms frame.
  format->samples_per_frame = sample_rate_ * 20 / 1000;
  format->channels = 1;
  format->bits_per_sample = bytes_per_sample_ * 8;
  return 0;
}

int AudioEncoder::SetDtx(int32_t) {
  dtx_ = 0;
  return 0;
}

int AudioEncoder::SetSpareOption(int32_t) {
  spare_ = 0;
  return 0;
}

int AudioEncoder::SetFec(int32_t) {
  fec_ = 0;
  return 0;
}

}  // namespace media
