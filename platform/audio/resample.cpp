/*
 * Converts a whole buffer of 16-bit little-endian PCM to another rate with libsamplerate: bytes
 * become shorts, then floats, go through src_simple with the medium sinc converter, and come back
 * as shorts and bytes. The input is read fully into local arrays before *out is resized or
 * written, so *out may be the input vector itself.
 */
#include "platform/audio/resample.h"

#include <samplerate.h>

#include <cmath>

namespace audio {

bool ResamplePcm16(const std::vector<uint8_t>& in, int32_t channels, int32_t from_rate, int32_t to_rate,
                   std::vector<uint8_t>* out) {
  if (channels <= 0 || from_rate <= 0 || to_rate <= 0) return false;
  // Drops a trailing odd byte and partial frame: 11 stereo bytes give 5 values, cut to 4, which is
  // 2 frames.
  const size_t values = in.size() / 2 - (in.size() / 2) % static_cast<size_t>(channels);
  std::vector<short> pcm(values);
  // Builds each value from a low and a high byte; the trip through uint16_t gives the signed
  // 16-bit value.
  for (size_t i = 0; i < values; ++i) pcm[i] = static_cast<short>(static_cast<uint16_t>(in[2 * i] | in[2 * i + 1] << 8));
  std::vector<float> source(values);
  src_short_to_float_array(pcm.data(), source.data(), static_cast<int>(values));

  const double ratio = static_cast<double>(to_rate) / from_rate;
  const long frames_in = static_cast<long>(values / static_cast<size_t>(channels));
  // One frame of room beyond the exact length: 1000 frames from 8000 Hz to 16000 Hz give a ratio
  // of 2.0 and room for 2001.
  const long frames_out = static_cast<long>(std::ceil(frames_in * ratio)) + 1;
  std::vector<float> converted(static_cast<size_t>(frames_out) * static_cast<size_t>(channels));
  SRC_DATA data{};
  data.data_in = source.data();
  data.input_frames = frames_in;
  data.data_out = converted.data();
  data.output_frames = frames_out;
  data.src_ratio = ratio;
  // Empty input skips the converter; output_frames_gen stays zero from the zeroed SRC_DATA, so
  // *out becomes empty and the result is true.
  if (frames_in != 0 && src_simple(&data, SRC_SINC_MEDIUM_QUALITY, channels) != 0) return false;

  // The frames actually produced, which can be fewer than the room allowed.
  const size_t made = static_cast<size_t>(data.output_frames_gen) * static_cast<size_t>(channels);
  std::vector<short> result(made);
  src_float_to_short_array(converted.data(), result.data(), static_cast<int>(made));
  out->resize(made * 2);
  for (size_t i = 0; i < made; ++i) {
    const auto v = static_cast<uint16_t>(result[i]);
    (*out)[2 * i] = static_cast<uint8_t>(v);
    (*out)[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return true;
}

}  // namespace audio
