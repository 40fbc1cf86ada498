/*
 * Encodes PCM from input_ into frame-list entries. The constructor sizes and initializes the codec
 * state, then ApplySettings copies the rate and bit rate, with a fixed 10 percent loss and
 * complexity 2; ready_ is set only after that. Encode takes one unit of samples, or what remains
 * once the input is closed, and codes it in chunks of up to five 20-ms frames. Each chunk reserves
 * 100 bytes per frame and commits the byte count the codec reports. The list is finished
 * afterwards.
 */
#include "media/voice/silk_encoder.h"

#include <algorithm>
#include <cstring>

namespace media {

SilkEncoder::SilkEncoder(const AudioCodecParams& params) : AudioEncoder(kCodecSilk, params) {
  int32_t size = 0;
  if (silk::GetEncoderSize(&size) != silk::kOk || size <= 0) return;
  state_.reset(new unsigned char[static_cast<size_t>(size)]());
  if (silk::InitEncoder(state_.get(), &control_) != silk::kOk) {
    state_.reset();
    return;
  }
  if (ApplySettings() != 0) return;
  ready_.store(1, std::memory_order_release);
}

SilkEncoder::~SilkEncoder() = default;

uint32_t SilkEncoder::MaxPayloadSize() const {
  const uint32_t per_ms = static_cast<uint32_t>(sample_rate_ / 1000);
  if (per_ms == 0) return 0;
  // Both the milliseconds and the 20-ms frames round up: 320 samples at 16000 Hz gives 20 ms, 1
  // frame, 104 bytes.
  const uint32_t ms = (samples_per_encode_ + per_ms - 1) / per_ms;
  const uint32_t frames = (ms + 19) / 20;
  return (ms * 5 + 4) * frames;
}

int SilkEncoder::SetDtx(int32_t value) {
  dtx_ = value;
  // Only exactly 1 turns DTX on; the raw value is kept and returned.
  control_.use_dtx = value == 1 ? 1 : 0;
  return value;
}

int SilkEncoder::SetFec(int32_t value) {
  fec_ = value;
  control_.use_inband_fec = value == 1 ? 1 : 0;
  return value;
}

int SilkEncoder::ApplySettings() {
  std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
  if (!hold.owns_lock()) return -1;
  control_.api_sample_rate = sample_rate_;
  control_.max_internal_sample_rate = sample_rate_;
  control_.bit_rate = bit_rate_;
  control_.packet_loss_percentage = 10;
  control_.complexity = 2;
  return 0;
}

int SilkEncoder::Encode(FrameList* list) {
  if (!state_ || Ready() != 1 || list == nullptr) return kEncoderRefused;
  std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
  if (!hold.owns_lock()) return kEncoderRefused;

  uint32_t n = samples_per_encode_;
  // While the input is open, n stays a full unit; only a closed input lets a shorter remainder be
  // read.
  if (input_.FillCount() < n && !input_.IsOpen()) n = input_.FillCount();
  int16_t* samples = nullptr;
  if (n == 0 || input_.ReadInPlace(&samples, n) != 0) return kEncoderNoInput;

  const uint32_t f = static_cast<uint32_t>(sample_rate_ * 20 / 1000);
  if (f == 0) return kEncoderRefused;
  int result = 0;
  for (uint32_t done = 0; done < n;) {
    // At 8000 Hz f is 160, so a 1600-sample unit gives two 800-sample chunks of 5 frames, each
    // reserving 500 bytes.
    const uint32_t chunk = std::min(5 * f, n - done);
    const uint32_t frames = (chunk + f - 1) / f;
    control_.packet_size = static_cast<int32_t>(chunk);
    uint8_t* room = nullptr;
    // A failed reservation stops the loop without an error code.
    if (list->Reserve(&room, 100 * frames) == 0) break;
    // Goes in as the reserved capacity and comes back as the encoded length.
    int16_t bytes = static_cast<int16_t>(100 * frames);
    if (silk::Encode(state_.get(), &control_, samples + done, static_cast<int32_t>(chunk), room, &bytes) !=
        silk::kOk) {
      result = kEncoderRefused;
      break;
    }
    list->Commit(static_cast<uint16_t>(bytes));
    done += chunk;
  }
  // Runs on every path that read samples, including a codec failure.
  if (!list->Finish()) result = kEncoderRefused;
  return result;
}

}  // namespace media
