// Playing a sound asynchronously, once or looped (the alarm siren).
// One sound at a time for the whole process: a new sound replaces the one
// playing. Files are 16-bit PCM WAV; they play on CurrentBackend(). A sound
// that is played again and again is read once (LoadSound) and played from
// memory; the player shares it while it plays. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/block_device.h"

namespace audio {

// A sound file read into memory; never changes once loaded.
struct LoadedSound {
  BlockFormat format;
  std::vector<uint8_t> samples;
};

// Reads path; null when it cannot be read or holds no samples.
std::shared_ptr<const LoadedSound> LoadSound(const std::string& path);

// Starts sound playing and returns at once; false (and silence) when there
// is no sound or the device cannot be opened.
bool PlaySoundAsync(std::shared_ptr<const LoadedSound> sound, bool loop);
// LoadSound, then PlaySoundAsync.
bool PlaySoundAsync(const std::string& path, bool loop);
// True while a sound plays: a looped one until StopSound or a new sound, one
// played once until its last block is queued.
bool SoundPlaying();
// Stops whatever sound plays; it is silent when this returns.
void StopSound();

}  // namespace audio
