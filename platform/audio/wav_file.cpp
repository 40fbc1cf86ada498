/*
 * Reads and writes 16-bit PCM through libsndfile. ReadWav opens the file, refuses anything but WAV
 * or WAVEX containers with 16-bit PCM in a supported format, and reads all frames into
 * little-endian bytes through ReadFrames, touching the caller's outputs only on success.
 * ReadWavOrRaw picks WAV or headerless PCM by the first four bytes. WavWriter keeps one open
 * handle and makes the header and data reach the file after each block.
 */
#include "platform/audio/wav_file.h"

#include <sndfile.h>

#include <cstring>
#include <fstream>

namespace audio {
namespace {

// Closes a libsndfile handle when it goes out of scope.
struct SndFileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFilePtr = std::unique_ptr<SNDFILE, SndFileCloser>;

// A file shorter than four bytes, or one that cannot be opened, is taken as raw.
bool StartsWithRiff(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::memcmp(magic, "RIFF", 4) == 0;
}

// Reads every sample frame of an open file as 16-bit little-endian bytes.
bool ReadFrames(SNDFILE* file, const SF_INFO& info, std::vector<uint8_t>* samples) {
  // ReadWav passes a local vector here; the raw path of ReadWavOrRaw passes the caller's own.
  samples->clear();
  if (info.channels <= 0) return false;
  // Room for 4096 frames of interleaved values, matching frames_per_read.
  std::vector<short> chunk(4096 * static_cast<size_t>(info.channels));
  const sf_count_t frames_per_read = 4096;
  for (;;) {
    const sf_count_t got = sf_readf_short(file, chunk.data(), frames_per_read);
    // Zero at end of file; a read error also ends the loop, and sf_error below tells the two
    // apart.
    if (got <= 0) break;
    const size_t values = static_cast<size_t>(got) * static_cast<size_t>(info.channels);
    for (size_t i = 0; i < values; ++i) {
      const auto v = static_cast<uint16_t>(chunk[i]);
      samples->push_back(static_cast<uint8_t>(v));
      samples->push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return sf_error(file) == SF_ERR_NO_ERROR;
}

}  // namespace

// Rates from 8000 to 192000 Hz inclusive; 16 bits; mono or stereo only.
bool IsSupportedFormat(const BlockFormat& f) {
  return f.bits_per_sample == 16 && (f.channels == 1 || f.channels == 2) && f.sample_rate >= 8000 &&
         f.sample_rate <= 192000;
}

bool ReadWav(const std::string& path, BlockFormat* format, std::vector<uint8_t>* samples) {
  SF_INFO info{};
  SndFilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) return false;
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if ((container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) ||
      (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16)
    return false;
  const BlockFormat found{info.samplerate, info.channels, 16};
  // A valid WAV file with, say, six channels or a 4000 Hz rate is refused here.
  if (!IsSupportedFormat(found)) return false;
  std::vector<uint8_t> read;
  if (!ReadFrames(file.get(), info, &read)) return false;
  *format = found;
  *samples = std::move(read);
  return true;
}

bool ReadWavOrRaw(const std::string& path, BlockFormat* format, std::vector<uint8_t>* samples) {
  if (StartsWithRiff(path)) return ReadWav(path, format, samples);
  // A raw file has no header, so the rate and channels come from *format, which stays as given.
  if (!IsSupportedFormat(*format)) return false;
  SF_INFO info{};
  info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
  info.samplerate = format->sample_rate;
  info.channels = format->channels;
  SndFilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) return false;
  return ReadFrames(file.get(), info, samples);
}

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Open(const std::string& path, const BlockFormat& format) {
  // Reopening a writer first finishes the earlier file.
  Close();
  if (!IsSupportedFormat(format)) return false;
  SF_INFO info{};
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  info.samplerate = format.sample_rate;
  info.channels = format.channels;
  file_ = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file_ == nullptr) return false;
  channels_ = format.channels;
  // The sizes in the header follow every write, so that the file can be read
  // whole at any moment (the console may end without closing it).
  sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  // Written at once so that a file with no blocks yet is already a valid, empty WAV file.
  sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  sf_write_sync(file_);
  return true;
}

bool WavWriter::Append(const uint8_t* data, uint32_t bytes) {
  if (file_ == nullptr) return false;
  // Stereo frames are 4 bytes, so 6 bytes are refused and nothing is written.
  const uint32_t frame_bytes = static_cast<uint32_t>(2 * channels_);
  if (bytes % frame_bytes != 0) return false;
  std::vector<short> values(bytes / 2);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<short>(static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8));
  }
  const sf_count_t frames = static_cast<sf_count_t>(bytes / frame_bytes);
  const bool ok = sf_writef_short(file_, values.data(), frames) == frames;
  // Synced after every block, whether or not the write succeeded.
  sf_write_sync(file_);
  return ok;
}

void WavWriter::Close() {
  if (file_ != nullptr) sf_close(file_);
  file_ = nullptr;
}

}  // namespace audio
