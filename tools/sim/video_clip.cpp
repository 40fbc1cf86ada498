/*
 * Makes a member's clip by running ffmpeg on a lavfi test pattern and cutting its output into
 * frames. MakeMemberClip builds the source and filter text, writes the name to a file for drawtext
 * when a font is found and both paths pass PlainPath, then reads the encoded file back and hands
 * it to SplitAccessUnits. Both working files are removed, and a failure leaves no frames and a
 * message in *error.
 */
#include "tools/sim/video_clip.h"

#include <fstream>
#include <iterator>

#include "platform/sys/command_runner.h"

namespace sim {
namespace {

// Patterns the lavfi device makes; a clip without its name takes one by index
// so that members still look different.
constexpr const char* kPatterns[] = {"testsrc2", "smptebars", "testsrc", "rgbtestsrc", "smptehdbars", "yuvtestsrc"};

// The pattern is made this much shorter and padded back on top: 320x216 becomes 320x240.
constexpr int kCaptionBand = 24;  // pixels

constexpr const char* kFonts[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf",
};

// A path that can stand in a filter's option as it is: the filter syntax
// gives ':', ',', '\'', '\\', '[', ']', ';' and '=' meanings of their own.
bool PlainPath(const std::filesystem::path& path) {
  for (char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '.' || c == '_' || c == '-' || c == '+';
    if (!plain) return false;
  }
  // The empty path FindClipFont returns without a font is not plain.
  return !path.empty();
}

std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty, which later shows as a clip without frames.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::filesystem::path FindClipFont() {
  std::error_code ec;
  for (const char* font : kFonts) {
    if (std::filesystem::is_regular_file(font, ec)) return font;
  }
  return {};
}

std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    // Start code 00 00 01 followed by a NAL header whose low five bits give type 9.
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1F) == 9) {
      // A zero before it makes the four-byte start code, which opens the unit too; bytes before
      // the first delimiter belong to no unit, and a stream without delimiters gives no units.
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
    }
  }
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    units.emplace_back(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
  }
  return units;
}

VideoClip MakeMemberClip(const std::string& name, size_t index, const std::filesystem::path& work_dir,
                         std::string* error) {
  VideoClip clip;
  std::error_code ec;
  std::filesystem::create_directories(work_dir, ec);
  const std::string stem = "member-" + std::to_string(index);
  const std::filesystem::path text_file = work_dir / (stem + ".txt");
  const std::filesystem::path out_file = work_dir / (stem + ".h264");
  const std::filesystem::path font = FindClipFont();

  // The hue turns 67 degrees more per index, modulo 360: index 3 gives 201.
  std::string filter = "hue=h=" + std::to_string(index * 67 % 360);
  std::string pattern = kPatterns[0];
  // Both paths enter the filter text unescaped, so only plain ones are used.
  if (PlainPath(font) && PlainPath(text_file)) {
    std::ofstream out(text_file, std::ios::binary | std::ios::trunc);
    out << name;
    if (out) {
      filter += ",drawtext=fontfile=" + font.string() + ":textfile=" + text_file.string() +
                ":expansion=none:fontsize=30:fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=8"
                ":x=(w-text_w)/2:y=h-text_h-16";
      clip.named = true;
    }
  }
  // An unnamed clip takes a pattern by index modulo six: index 7 gets smptebars.
  if (!clip.named) pattern = kPatterns[index % std::size(kPatterns)];

  // A light band on top leaves the console's caption (name and time, drawn
  // in the pane's top left corner) readable over any pattern.
  filter += ",pad=" + std::to_string(kClipWidth) + ":" + std::to_string(kClipHeight) + ":0:" +
            std::to_string(kCaptionBand) + ":color=white";
  const std::string source = pattern + "=size=" + std::to_string(kClipWidth) + "x" +
                             std::to_string(kClipHeight - kCaptionBand) + ":rate=" +
                             std::to_string(kClipFramesPerSecond);
  // One second's frames per group of pictures; with no B frames and scene cuts off, the 40 frames
  // hold four key frames, the first at frame 0.
  const std::string gop = std::to_string(kClipFramesPerSecond);
  std::string output;
  const int status = sys::RunCommand(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-vf", filter, "-frames:v",
       std::to_string(kClipFrames), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-profile:v",
       "main", "-bf", "0", "-g", gop, "-keyint_min", gop, "-sc_threshold", "0", "-threads", "1", "-x264-params",
       "slice-max-size=1200:aud=1", "-f", "h264", out_file.string()},
      &output);
  std::filesystem::remove(text_file, ec);
  if (status != 0) {
    *error = "ffmpeg could not make the video clip of " + name;
    clip.frames.clear();
    return clip;
  }
  clip.frames = SplitAccessUnits(ReadAll(out_file));
  std::filesystem::remove(out_file, ec);
  // An ffmpeg run that succeeds but leaves a file without delimiters still counts as an error.
  if (clip.frames.empty()) *error = "the video clip of " + name + " has no frames";
  return clip;
}

}  // namespace sim
