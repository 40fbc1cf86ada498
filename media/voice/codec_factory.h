// Building encoders and decoders by codec kind or RTP payload type, and the
// two process-wide default parameter blocks. Any thread; the caller owns what
// it gets.
#pragma once

#include <memory>

#include "media/voice/audio_decoder.h"
#include "media/voice/audio_encoder.h"
#include "media/voice/pcm_format.h"

namespace media {

// Copies of the current default blocks (SILK: 8000 Hz, 12000 bit/s, 1600
// samples; EVRC: 8000 Hz, 4000 bit/s, 1600 samples). WriteCodecSetting may
// change their bit rates.
AudioCodecParams SilkDefaultParams();
AudioCodecParams EvrcDefaultParams();
void SetDefaultBitRate(int32_t kind, int32_t bit_rate);

// 1: SilkEncoder, 2: EvrcEncoder, other kinds: none.
std::unique_ptr<AudioEncoder> CreateEncoder(int32_t kind, const AudioCodecParams& params);
// kind -1 is replaced by ReadCodecType; then the kind's default block.
std::unique_ptr<AudioEncoder> CreateConfiguredEncoder(int32_t kind);
// 1: SilkDecoder, 2: EvrcDecoder, other kinds: none.
std::unique_ptr<AudioDecoder> CreateDecoder(int32_t kind, const AudioDecoderParams& params);
// None for a payload type that is not voice.
std::unique_ptr<AudioDecoder> CreateDecoderForPayloadType(int32_t payload_type);

}  // namespace media
