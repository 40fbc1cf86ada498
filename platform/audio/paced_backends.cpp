/*
 * Opens the null and file backends' devices by checking the format and handing the paced devices
 * of paced_device.h a sink for playback and a source for capture. The null backend plays into no
 * sink and captures zeros. The file backend's playback sink appends to a WavWriter. Its capture
 * reads the whole file once, at open, converting its rate if needed, and then serves it block by
 * block, followed by silence.
 */
#include "platform/audio/paced_backends.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/audio/paced_device.h"
#include "platform/audio/resample.h"
#include "platform/audio/wav_file.h"

namespace audio {
namespace {

// Block sizes must be a nonzero whole number of frames: with 4-byte frames 1764 passes and 1766 or
// 0 fail.
bool ValidBlock(const BlockFormat& format, uint32_t block_bytes) {
  return IsSupportedFormat(format) && block_bytes != 0 &&
         block_bytes % static_cast<uint32_t>(format.BytesPerFrame()) == 0;
}

}  // namespace

int NullBackend::OpenPlayback(const BlockFormat& format, PlaybackDone done, std::unique_ptr<PlaybackDevice>* out) {
  // With no sink, played blocks are still paced and their done callbacks still run; the samples go
  // nowhere.
  if (!IsSupportedFormat(format)) return kBadFormat;
  *out = OpenPacedPlayback(format, std::move(done), clock_, nullptr);
  return kOk;
}

int NullBackend::OpenCapture(const BlockFormat& format, uint32_t block_bytes, CaptureData data,
                             std::unique_ptr<CaptureDevice>* out) {
  if (!ValidBlock(format, block_bytes)) return kBadFormat;
  *out = OpenPacedCapture(format, block_bytes, std::move(data), clock_,
                          [](uint8_t* p, uint32_t n) { std::memset(p, 0, n); });
  return kOk;
}

int FileBackend::OpenPlayback(const BlockFormat& format, PlaybackDone done, std::unique_ptr<PlaybackDevice>* out) {
  if (!IsSupportedFormat(format)) return kBadFormat;
  BlockSink sink;
  if (!playback_path_.empty()) {
    // The sink closure owns the writer through this pointer, so the file stays open as long as
    // some copy of the sink exists.
    auto writer = std::make_shared<WavWriter>();
    if (!writer->Open(playback_path_, format)) return kNoDevice;
    sink = [writer](const uint8_t* p, uint32_t n) { writer->Append(p, n); };
  }
  *out = OpenPacedPlayback(format, std::move(done), clock_, std::move(sink));
  return kOk;
}

int FileBackend::OpenCapture(const BlockFormat& format, uint32_t block_bytes, CaptureData data,
                             std::unique_ptr<CaptureDevice>* out) {
  if (!ValidBlock(format, block_bytes)) return kBadFormat;
  auto samples = std::make_shared<std::vector<uint8_t>>();
  if (!capture_path_.empty()) {
    // Seeded with the requested format so that a raw file is read in it; a WAV file overwrites it
    // with its own.
    BlockFormat found = format;
    if (!ReadWavOrRaw(capture_path_, &found, samples.get())) return kNoDevice;
    if (found.channels != format.channels) return kBadFormat;
    // Converts in place into the same vector, e.g. a 44100 Hz file for a 48000 Hz device; an empty
    // capture path leaves samples empty, which gives silence.
    if (found.sample_rate != format.sample_rate &&
        !ResamplePcm16(*samples, found.channels, found.sample_rate, format.sample_rate, samples.get()))
      return kBadFormat;
  }
  // The lambda is not mutable, so the read position lives behind a pointer that it can advance;
  // copies of the source share it.
  auto pos = std::make_shared<size_t>(0);
  BlockSource source = [samples, pos](uint8_t* p, uint32_t n) {
    // take never exceeds what is left, so the subtraction cannot go below zero: with 1000 bytes,
    // pos 900 and n 256, 100 bytes are copied and 156 zeroed; from then on every block is zeros.
    const size_t take = std::min<size_t>(n, samples->size() - *pos);
    if (take != 0) std::memcpy(p, samples->data() + *pos, take);
    std::memset(p + take, 0, n - take);
    *pos += take;
  };
  *out = OpenPacedCapture(format, block_bytes, std::move(data), clock_, std::move(source));
  return kOk;
}

}  // namespace audio
