/*
 * Builds encoders and decoders by codec kind, either from caller parameters, from the configured
 * choice, or from an RTP payload type. It also guards the two default parameter blocks that
 * WriteCodecSetting adjusts.
 */
#include "media/voice/codec_factory.h"

#include <mutex>

#include "media/voice/codec_choice.h"
#include "media/voice/evrc_decoder.h"
#include "media/voice/evrc_encoder.h"
#include "media/transport/payload_types.h"
#include "media/voice/silk_decoder.h"
#include "media/voice/silk_encoder.h"

namespace media {
namespace {

// Guards both default blocks; readers get copies, so a later bit rate change never alters
// parameters already handed out.
std::mutex g_defaults_mu;
AudioCodecParams g_silk_default{8000, 12000, 1600, 0, 0, 0};
AudioCodecParams g_evrc_default{8000, 4000, 1600, 0, 0, 0};

}  // namespace

AudioCodecParams SilkDefaultParams() {
  std::lock_guard<std::mutex> hold(g_defaults_mu);
  return g_silk_default;
}

AudioCodecParams EvrcDefaultParams() {
  std::lock_guard<std::mutex> hold(g_defaults_mu);
  return g_evrc_default;
}

void SetDefaultBitRate(int32_t kind, int32_t bit_rate) {
  std::lock_guard<std::mutex> hold(g_defaults_mu);
  // Kinds other than SILK and EVRC are ignored.
  if (kind == kCodecSilk) g_silk_default.bit_rate = bit_rate;
  if (kind == kCodecEvrc) g_evrc_default.bit_rate = bit_rate;
}

std::unique_ptr<AudioEncoder> CreateEncoder(int32_t kind, const AudioCodecParams& params) {
  if (kind == kCodecSilk) return std::make_unique<SilkEncoder>(params);
  if (kind == kCodecEvrc) return std::make_unique<EvrcEncoder>(params);
  return nullptr;
}

std::unique_ptr<AudioEncoder> CreateConfiguredEncoder(int32_t kind) {
  // -1 means "use the saved choice"; a kind that is neither codec gives no encoder.
  if (kind == -1) kind = ReadCodecType();
  if (kind == kCodecSilk) return CreateEncoder(kind, SilkDefaultParams());
  if (kind == kCodecEvrc) return CreateEncoder(kind, EvrcDefaultParams());
  return nullptr;
}

std::unique_ptr<AudioDecoder> CreateDecoder(int32_t kind, const AudioDecoderParams& params) {
  if (kind == kCodecSilk) return std::make_unique<SilkDecoder>(params);
  if (kind == kCodecEvrc) return std::make_unique<EvrcDecoder>(params);
  return nullptr;
}

std::unique_ptr<AudioDecoder> CreateDecoderForPayloadType(int32_t payload_type) {
  const int32_t rate = PayloadTypeSampleRate(payload_type);
  const int32_t kind = PayloadTypeCodec(payload_type);
  // A payload type with no known rate or codec gives no decoder rather than one at a rate of 0.
  if (rate < 1 || kind == -1) return nullptr;
  // The decoder option is always 0 here.
  return CreateDecoder(kind, AudioDecoderParams{rate, 0});
}

}  // namespace media
