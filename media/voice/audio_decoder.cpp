#include "media/voice/audio_decoder.h"

namespace media {

AudioDecoder::AudioDecoder(int32_t kind, const AudioDecoderParams& params)
    : kind_(kind), sample_rate_(params.sample_rate) {
  AudioDecoder::SetOption(params.option);
}

AudioDecoder::~AudioDecoder() = default;

int AudioDecoder::GetFormat(PcmFormat* format) const {
  if (Ready() != 1 || format == nullptr) return -1;
  const int32_t rate = SampleRate();
  format->sample_rate = rate;
  format->samples_per_frame = rate * 20 / 1000;
  format->channels = 1;
  format->bits_per_sample = bytes_per_sample_ * 8;
  return 0;
}

void AudioDecoder::SetRate(int32_t sample_rate) { sample_rate_.store(sample_rate, std::memory_order_release); }

int AudioDecoder::SetOption(int32_t) {
  option_ = 0;
  return 0;
}

bool RingWriter::Begin(uint32_t n, int16_t** dst) {
  in_scratch_ = false;
  if (int16_t* p = out_->ReserveWrite(n)) {
    *dst = p;
    return true;
  }
  // Free space that wraps round the end of the ring: decode aside and copy,
  // so a rate whose frame does not divide the ring never stalls at its end.
  if (out_->FreeSpace() < n) return false;
  in_scratch_ = true;
  *dst = scratch_;
  return true;
}

void RingWriter::Commit(uint32_t n) {
  if (in_scratch_) out_->Write(scratch_, n);
  in_scratch_ = false;
}

}  // namespace media
