// Reading and writing 16-bit PCM WAV files for the file device, the sound
// player and the tests, through libsndfile. Files are outside input: a file
// libsndfile cannot make sense of is refused. Plain functions and one writer
// class; any thread, one file each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/block_device.h"

typedef struct sf_private_tag SNDFILE;

namespace audio {

// Reads a RIFF/WAVE file of 16-bit PCM (format 1 or extensible PCM): its
// format and sample bytes. False when the file cannot be read or is not such
// a file.
bool ReadWav(const std::string& path, BlockFormat* format, std::vector<uint8_t>* samples);

// Reads path as WAV when it starts with "RIFF", else as raw 16-bit
// little-endian PCM in the given format (a trailing partial frame dropped).
bool ReadWavOrRaw(const std::string& path, BlockFormat* format, std::vector<uint8_t>* samples);

// Writes a WAV file block by block; the header's sizes are brought up to date
// after every block, so the file is valid at any time it is read.
class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Creates (truncates) path; false when it cannot be created.
  bool Open(const std::string& path, const BlockFormat& format);
  // A whole number of sample frames of 16-bit little-endian PCM.
  bool Append(const uint8_t* data, uint32_t bytes);
  void Close();

 private:
  SNDFILE* file_ = nullptr;
  int32_t channels_ = 1;
};

}  // namespace audio
