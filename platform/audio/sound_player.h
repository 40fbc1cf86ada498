// Playing a sound file asynchronously, once or looped (the alarm siren).
// One sound at a time for the whole process: a new sound replaces the one
// playing. Files are 16-bit PCM WAV; they play on CurrentBackend(). Any
// thread.
#pragma once

#include <string>

namespace audio {

// Starts path playing and returns at once; false (and silence) when the file
// cannot be read or the device cannot be opened.
bool PlaySoundAsync(const std::string& path, bool loop);
// Stops whatever sound plays; it is silent when this returns.
void StopSound();

}  // namespace audio
