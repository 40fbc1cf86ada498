// Spoken sentences for the simulated members: speech made by espeak-ng (at
// 8000 Hz through sox), coded with the project's speech codec into the
// console's voice payloads (one payload per 200 ms: a frame list of codec
// packets of up to 100 ms each) and into ".sil" voice files.
//
// Voice payload (frame list): u16 little-endian length L (not 0), L bytes of
// one codec packet, one pad byte when the next offset would be odd, ... and a
// u16 0 ending the list. Voice file: the magic "#!SILK\n", then records of
// u16 big-endian (rate index << 13 | length), u32 big-endian RTP timestamp and
// the bytes of one codec packet. Written here from these layouts alone, so
// that tests can read the results with the console's own readers.
//
// Plain functions; any thread. SpeakSentence runs two programs and blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sim {

inline constexpr int32_t kClipRate = 8000;
inline constexpr uint32_t kPacketMs = 200;            // audio per voice packet
inline constexpr uint8_t kSilkPayloadType = 96;      // the codec at 8000 Hz
inline constexpr char kSilMagic[] = "#!SILK\n";

// The sentence as 16-bit mono samples at 8000 Hz, made in work_dir (created
// when missing); empty with *error set when a tool failed. The text goes to
// espeak-ng through a file, never through a command line.
std::vector<int16_t> SpeakSentence(const std::string& text, const std::filesystem::path& work_dir,
                                   std::string* error);

// A stand-in when no speech tool is there: a second of a voiced, wavering tone.
std::vector<int16_t> FallbackSpeech();

// The voice payloads of a clip, one per kPacketMs of audio (the last padded
// with silence); empty when the codec refused.
std::vector<std::vector<uint8_t>> EncodeVoicePayloads(const std::vector<int16_t>& pcm);

// The codec packets of one voice payload, in order; empty for a payload that
// is not a well-formed frame list.
std::vector<std::vector<uint8_t>> PayloadPackets(const std::vector<uint8_t>& payload);

// A ".sil" voice file of the payloads: every packet of payload k becomes one
// record at rate index 0 with timestamp first_timestamp + k * kPacketMs.
std::string BuildSilFile(const std::vector<std::vector<uint8_t>>& payloads, uint32_t first_timestamp);

// The samples of a 16-bit mono WAV's data chunk (empty when it is none).
std::vector<int16_t> ReadWavSamples(const std::filesystem::path& path, int32_t* rate);

}  // namespace sim
