// PCMFeeder: where the audio device's player pulls decoded sound from.
// Feed is called on the sound card's playback callback thread (the first
// time on the thread that starts the player); it puts decoded samples into
// buffer and may close the buffer when its stream has ended.
#pragma once

#include "media/voice/pcm_format.h"
#include "media/voice/unitcirclebuffer.h"

namespace media {

class PCMFeeder {
 public:
  virtual ~PCMFeeder() = default;
  virtual int Feed(const PcmFormat& format, UnitCircleBuffer* buffer) = 0;
};

}  // namespace media
