// The two backends without a sound card, both paced in real time by a
// PaceClock (the system's monotonic clock unless one is given):
//   NullBackend  playback is discarded, capture delivers silence;
//   FileBackend  capture reads a WAV file (or raw 16-bit PCM in the opened
//                format), converted to the device's rate when the file's
//                differs, and then delivers silence; playback is written to a
//                WAV file, created afresh by each open, block by block as
//                each block's play time ends.
#pragma once

#include <string>

#include "platform/audio/block_device.h"
#include "platform/audio/pace_clock.h"

namespace audio {

class NullBackend : public AudioBackend {
 public:
  explicit NullBackend(PaceClock* clock = nullptr) : clock_(clock) {}
  const char* Name() const override { return "null"; }
  bool QueryPlaybackFormat(const BlockFormat& format) override { return IsSupportedFormat(format); }
  int OpenPlayback(const BlockFormat& format, PlaybackDone done, std::unique_ptr<PlaybackDevice>* out) override;
  int OpenCapture(const BlockFormat& format, uint32_t block_bytes, CaptureData data,
                  std::unique_ptr<CaptureDevice>* out) override;

 private:
  PaceClock* clock_;
};

class FileBackend : public AudioBackend {
 public:
  // Either path may be empty: no capture file gives silence, no playback file
  // discards what is played.
  FileBackend(std::string capture_path, std::string playback_path, PaceClock* clock = nullptr)
      : capture_path_(std::move(capture_path)), playback_path_(std::move(playback_path)), clock_(clock) {}
  const char* Name() const override { return "file"; }
  bool QueryPlaybackFormat(const BlockFormat& format) override { return IsSupportedFormat(format); }
  // kNoDevice when the playback file cannot be created.
  int OpenPlayback(const BlockFormat& format, PlaybackDone done, std::unique_ptr<PlaybackDevice>* out) override;
  // kNoDevice when the capture file cannot be read, kBadFormat when its
  // channels differ from format (a rate that differs is converted).
  int OpenCapture(const BlockFormat& format, uint32_t block_bytes, CaptureData data,
                  std::unique_ptr<CaptureDevice>* out) override;

  const std::string& CapturePath() const { return capture_path_; }
  const std::string& PlaybackPath() const { return playback_path_; }

 private:
  std::string capture_path_;
  std::string playback_path_;
  PaceClock* clock_;
};

}  // namespace audio
