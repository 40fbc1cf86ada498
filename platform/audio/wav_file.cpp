#include "platform/audio/wav_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace audio {
namespace {

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool ReadAll(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool ParseWav(const std::vector<uint8_t>& file, BlockFormat* format, std::vector<uint8_t>* samples) {
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
    return false;
  bool have_format = false;
  size_t pos = 12;
  // pos may pass the end by the pad byte of a last odd-sized chunk.
  while (pos <= file.size() && file.size() - pos >= 8) {
    const uint8_t* chunk = file.data() + pos;
    const uint32_t size = Le32(chunk + 4);
    const size_t body = pos + 8;
    const size_t avail = file.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > avail) return false;
      const uint16_t tag = Le16(chunk + 8);
      if (tag != 1 && tag != 0xFFFE) return false;
      format->channels = Le16(chunk + 10);
      format->sample_rate = static_cast<int32_t>(Le32(chunk + 12));
      format->bits_per_sample = Le16(chunk + 22);
      if (!IsSupportedFormat(*format)) return false;
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return false;
      // A writer that never finished leaves a size past the end: take what is there.
      size_t n = size < avail ? size : avail;
      n -= n % static_cast<size_t>(format->BytesPerFrame());
      samples->assign(chunk + 8, chunk + 8 + n);
      return true;
    }
    if (size > avail) return false;
    pos = body + size + (size & 1u);
  }
  return false;
}

}  // namespace

bool IsSupportedFormat(const BlockFormat& f) {
  return f.bits_per_sample == 16 && (f.channels == 1 || f.channels == 2) && f.sample_rate >= 8000 &&
         f.sample_rate <= 192000;
}

bool ReadWav(const std::string& path, BlockFormat* format, std::vector<uint8_t>* samples) {
  std::vector<uint8_t> file;
  return ReadAll(path, &file) && ParseWav(file, format, samples);
}

bool ReadWavOrRaw(const std::string& path, BlockFormat* format, std::vector<uint8_t>* samples) {
  std::vector<uint8_t> file;
  if (!ReadAll(path, &file)) return false;
  if (file.size() >= 4 && std::memcmp(file.data(), "RIFF", 4) == 0) return ParseWav(file, format, samples);
  if (!IsSupportedFormat(*format)) return false;
  file.resize(file.size() - file.size() % static_cast<size_t>(format->BytesPerFrame()));
  *samples = std::move(file);
  return true;
}

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Open(const std::string& path, const BlockFormat& format) {
  Close();
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return false;
  uint8_t h[44] = {};
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, 1);
  Put16(h + 22, static_cast<uint16_t>(format.channels));
  Put32(h + 24, static_cast<uint32_t>(format.sample_rate));
  Put32(h + 28, static_cast<uint32_t>(format.sample_rate * format.BytesPerFrame()));
  Put16(h + 32, static_cast<uint16_t>(format.BytesPerFrame()));
  Put16(h + 34, static_cast<uint16_t>(format.bits_per_sample));
  std::memcpy(h + 36, "data", 4);
  data_bytes_ = 0;
  if (std::fwrite(h, 1, sizeof(h), file_) != sizeof(h)) {
    Close();
    return false;
  }
  std::fflush(file_);
  return true;
}

bool WavWriter::Append(const uint8_t* data, uint32_t bytes) {
  if (file_ == nullptr) return false;
  if (std::fseek(file_, 0, SEEK_END) != 0 || std::fwrite(data, 1, bytes, file_) != bytes) return false;
  data_bytes_ += bytes;
  uint8_t size[4];
  Put32(size, 36 + data_bytes_);
  bool ok = std::fseek(file_, 4, SEEK_SET) == 0 && std::fwrite(size, 1, 4, file_) == 4;
  Put32(size, data_bytes_);
  ok = ok && std::fseek(file_, 40, SEEK_SET) == 0 && std::fwrite(size, 1, 4, file_) == 4;
  return std::fflush(file_) == 0 && ok;
}

void WavWriter::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace audio
