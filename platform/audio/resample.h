// Sample-rate conversion of whole sounds for the file device: a capture file
// recorded at another rate than the device's is converted once, when the
// device opens (libsamplerate). Plain function; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace audio {

// Converts interleaved 16-bit little-endian PCM of the given channel count
// from from_rate to to_rate into *out (which may be &in). False when the
// rates or the channel count are not positive or the converter fails.
bool ResamplePcm16(const std::vector<uint8_t>& in, int32_t channels, int32_t from_rate, int32_t to_rate,
                   std::vector<uint8_t>* out);

}  // namespace audio
