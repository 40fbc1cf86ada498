/*
 * Passes the encode unit through in 1024-sample chunks. Each chunk is read from the input and
 * answered by a reserved, unwritten frame of bit-rate/400 bytes, so the payload length follows the
 * bit rate alone.
 */
#include "media/voice/evrc_encoder.h"

namespace media {

EvrcEncoder::EvrcEncoder(const AudioCodecParams& params)
    : AudioEncoder(kCodecEvrc, params),
      frame_bytes_(static_cast<uint16_t>(params.bit_rate / 8 / 50)),
      scratch_(new int16_t[kChunkSamples]()) {
  // Ready stays unset for a bit rate that ApplySettings refuses.
  if (ApplySettings() == 0) ready_.store(1, std::memory_order_release);
}

EvrcEncoder::~EvrcEncoder() = default;

uint32_t EvrcEncoder::MaxPayloadSize() const {
  // With a 2048-sample unit at 8000 bit/s: 2 chunks of 20 + 4 bytes give 48.
  return (samples_per_encode_ + chunk_ - 1) / chunk_ * (frame_bytes_ + 4u);
}

int EvrcEncoder::ApplySettings() {
  switch (bit_rate_) {
    case 1000:
    case 2000:
    case 4000:
    case 8000:
      return 0;
    default:
      return -1;
  }
}

int EvrcEncoder::Encode(FrameList* list) {
  if (Ready() != 1 || list == nullptr || input_.Capacity() == 0 || input_.FillCount() < samples_per_encode_)
    return kEncoderRefused;
  for (uint32_t off = 0; off < samples_per_encode_; off += chunk_) {
    if (input_.Read(scratch_.get(), chunk_) != 0) return kEncoderNoInput;
    if (list->ReserveRaw(frame_bytes_) == nullptr) return kEncoderRefused;
  }
  return 0;
}

}  // namespace media
