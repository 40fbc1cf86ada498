// Choosing the audio backend.
//
// The process uses one backend, chosen at its first use from PELMORA_AUDIO:
//   unset, "alsa" or "alsa:PCM"      the sound card through ALSA ("default" PCM)
//   "null"                           no sound card: discard / silence, in real time
//   "file:CAPTURE[,PLAYBACK]"        capture from the WAV (or raw) file CAPTURE,
//                                    write what is played to the WAV file PLAYBACK
//                                    (default: played.wav in the console's data
//                                    folder, $XDG_DATA_HOME/pelmora)
// Tests install their own backend instead. Any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/audio/block_device.h"
#include "platform/audio/pace_clock.h"

namespace audio {

// A backend from a choice written as above; null for one that names none.
std::unique_ptr<AudioBackend> CreateBackend(const std::string& choice, PaceClock* clock = nullptr);

// Where "file:CAPTURE" writes what is played: played.wav in the console's
// data folder ("" when the user has no known home).
std::string DefaultPlaybackFile();

// The installed backend, or the one PELMORA_AUDIO names (made once; ALSA
// when the variable names no backend).
AudioBackend& CurrentBackend();

// Installs backend for the whole process (nullptr goes back to the
// environment's choice). It must outlive every device opened through it.
void InstallBackend(AudioBackend* backend);

}  // namespace audio
