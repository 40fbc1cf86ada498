// Video clips for the simulated members: a few seconds of a test pattern with
// the member's name drawn on it, encoded as H.264 by ffmpeg (libx264) into
// access units the console's video sender can cut into packets (every slice
// smaller than one packet, an access unit delimiter in front of each frame,
// a key frame every second so a late viewer starts within one, a light band
// on top for the console's caption). The clip
// starts with a key frame, so it can be sent over and over in a loop.
//
// Plain functions; any thread. MakeMemberClip runs ffmpeg and blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sim {

inline constexpr int kClipWidth = 320;
inline constexpr int kClipHeight = 240;
inline constexpr int kClipFramesPerSecond = 10;
inline constexpr int kClipFrames = 40;  // four seconds
inline constexpr std::chrono::milliseconds kClipFrameInterval{1000 / kClipFramesPerSecond};

struct VideoClip {
  std::vector<std::vector<uint8_t>> frames;  // Annex B access units, in order
  bool named = false;  // the name is drawn on it (a font was found)
};

// The clip of the member at `index` in the roster, made in work_dir (created
// when missing). The name reaches ffmpeg through a file, never through the
// filter text. Without a usable font the clip shows a pattern of its own per
// index instead of the name. No frames, with *error set, when ffmpeg failed.
VideoClip MakeMemberClip(const std::string& name, size_t index, const std::filesystem::path& work_dir,
                         std::string* error);

// The font drawn with: the first of the usual system fonts that exists, or
// "" when there is none.
std::filesystem::path FindClipFont();

// The access units of an Annex B stream, split at its delimiters (NAL type 9).
std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& stream);

}  // namespace sim
