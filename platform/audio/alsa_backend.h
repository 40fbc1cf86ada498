// The sound card through ALSA ("default" unless another PCM name is given).
// Each device runs one thread that moves blocks between the PCM and the
// callbacks; the PCM is used non-blocking with poll, so Stop and Close wake
// the thread at once. A playback block counts as played once ALSA has taken
// all of it (the PCM buffer adds about 100 ms of latency).
#pragma once

#include <string>

#include "platform/audio/block_device.h"

namespace audio {

class AlsaBackend : public AudioBackend {
 public:
  explicit AlsaBackend(std::string pcm_name = "default") : pcm_name_(std::move(pcm_name)) {}
  const char* Name() const override { return "alsa"; }
  bool QueryPlaybackFormat(const BlockFormat& format) override;
  int OpenPlayback(const BlockFormat& format, PlaybackDone done, std::unique_ptr<PlaybackDevice>* out) override;
  int OpenCapture(const BlockFormat& format, uint32_t block_bytes, CaptureData data,
                  std::unique_ptr<CaptureDevice>* out) override;
  const std::string& PcmName() const { return pcm_name_; }

 private:
  std::string pcm_name_;
};

}  // namespace audio
