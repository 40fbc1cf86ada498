/*
 * Produces silence in place of decoded speech. Decode hands DecodeFrames the bytes from the view's
 * start to its capacity, and the rate index set beforehand fixes the frame size. Each whole frame
 * then writes 1024 zeroed samples into the ring through a RingWriter that stages them in the
 * scratch block.
 */
#include "media/voice/evrc_decoder.h"

#include <cstring>

namespace media {

EvrcDecoder::EvrcDecoder(const AudioDecoderParams& params) : AudioDecoder(kCodecEvrc, params) {
  ready_.store(1, std::memory_order_release);
}

EvrcDecoder::~EvrcDecoder() = default;

uint32_t EvrcDecoder::FrameBytesOfIndex(uint16_t index) {
  if (index == 3) return 10;
  if (index == 4) return 20;
  return 0;
}

int EvrcDecoder::Decode(FrameList* list, UnitCircleBuffer* out) {
  if (list == nullptr || out == nullptr || !list->Valid()) return kDecoderRefused;
  return DecodeFrames(list->Base() + list->Start(), list->Capacity() - list->Start(), out);
}

int EvrcDecoder::DecodeFrames(const uint8_t*, uint32_t bytes, UnitCircleBuffer* out) {
  const uint32_t frame_bytes = FrameBytesOfIndex(rate_index_);
  if (frame_bytes == 0) return kDecoderRefused;
  // Trailing bytes short of a frame are dropped: 25 bytes at index 4 give one frame.
  const uint32_t frames = bytes / frame_bytes;
  if (frames == 0) return kDecoderRefused;
  RingWriter writer(out, scratch_);
  for (uint32_t i = 0; i < frames; ++i) {
    int16_t* dst = nullptr;
    if (!writer.Begin(kFrameSamples, &dst)) return kDecoderRefused;
    // No speech is decoded: what is played is silence, never stale samples.
    std::memset(dst, 0, kFrameSamples * sizeof(int16_t));
    writer.Commit(kFrameSamples);
  }
  return 0;
}

}  // namespace media
