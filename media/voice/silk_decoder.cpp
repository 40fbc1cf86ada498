/*
 * Decodes SILK payloads into the output ring. The constructor sizes and zero-fills the codec
 * state, initializes it and applies the rate; ready_ is set only when every step succeeds, so a
 * failed construction leaves Decode refusing. Decode checks its inputs, takes the lock without
 * waiting and pins the codec to the recorded rate. It then passes either the whole buffer or each
 * frame-list entry to DecodePacket, which writes 20-ms frames through a RingWriter over scratch_.
 */
#include "media/voice/silk_decoder.h"

#include <cstring>

#include "media/transport/payload_types.h"

namespace media {

SilkDecoder::SilkDecoder(const AudioDecoderParams& params) : AudioDecoder(kCodecSilk, params) {
  int32_t size = 0;
  if (silk::GetDecoderSize(&size) != silk::kOk || size <= 0) return;
  state_.reset(new unsigned char[static_cast<size_t>(size)]());
  if (silk::InitDecoder(state_.get()) != silk::kOk) {
    state_.reset();
    return;
  }
  if (ApplySettings() != 0) return;
  ready_.store(1, std::memory_order_release);
}

SilkDecoder::~SilkDecoder() = default;

int32_t SilkDecoder::RateOfIndex(int32_t rate_index) { return RateIndexSampleRate(rate_index); }

int SilkDecoder::SetOption(int32_t value) {
  option_ = value;
  return value;
}

void SilkDecoder::SetRate(int32_t sample_rate) {
  AudioDecoder::SetRate(sample_rate);
  ApplySettings();  // when busy, the next decode still takes the new rate
}

int SilkDecoder::ApplySettings() {
  std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
  // Gives -1 instead of waiting while a decode holds the lock; Decode reloads the rate itself.
  if (!hold.owns_lock()) return -1;
  control_.api_sample_rate = SampleRate();
  return 0;
}

int SilkDecoder::Decode(FrameList* list, UnitCircleBuffer* out) {
  if (list == nullptr || out == nullptr || !state_ || Ready() != 1 || list->CodecKind() != kind_)
    return kDecoderRefused;
  std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
  if (!hold.owns_lock()) return kEncoderRefused;
  // The frame size reserved below follows the recorded rate; the codec must
  // decode at that same rate.
  control_.api_sample_rate = SampleRate();
  if (!list->Framed()) return DecodePacket(list->Base(), list->Capacity(), out);
  const uint8_t* entry = nullptr;
  // Stops when NextFrame gives length 0; the first failing entry ends the list and its code is
  // returned.
  while (uint16_t length = list->NextFrame(&entry)) {
    const int rc = DecodePacket(entry, length, out);
    if (rc != 0) return rc;
  }
  return 0;
}

int SilkDecoder::DecodePacket(const uint8_t* packet, uint32_t bytes, UnitCircleBuffer* out) {
  const int32_t rate = control_.api_sample_rate;
  // Samples in 20 ms: 16000 Hz gives 320. scratch_ holds 480, so rates above 24000 are refused,
  // and so are rates below 50, where f is 0.
  const uint32_t f = static_cast<uint32_t>(rate * 20 / 1000);
  if (packet == nullptr || f == 0 || f > sizeof(scratch_) / sizeof(scratch_[0]) || bytes > 0x7FFFFFFF)
    return kDecoderRefused;
  RingWriter writer(out, scratch_);
  // The same packet is handed to the codec once per frame, up to five times; more_internal_frames
  // tells whether another frame follows.
  for (int frame = 0; frame < kMaxFramesPerPacket; ++frame) {
    int16_t* dst = nullptr;
    if (!writer.Begin(f, &dst)) return kDecoderRefused;
    int32_t samples = static_cast<int32_t>(f);
    const int rc = silk::Decode(state_.get(), &control_, 0, packet, static_cast<int32_t>(bytes), dst, &samples);
    if (rc != silk::kOk || samples != static_cast<int32_t>(f)) {
      // The frame is already counted in the ring: play silence, not stale samples.
      std::memset(dst, 0, f * sizeof(int16_t));
      writer.Commit(f);
      return kDecoderRefused;
    }
    writer.Commit(f);
    if (control_.more_internal_frames == 0) return 0;
  }
  return 0;
}

}  // namespace media
