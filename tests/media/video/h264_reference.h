// H.264 test streams from an independent encoder (ffmpeg with libx264) and
// ffmpeg's own decode of them, for comparing what our receive path shows.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace video_test {

struct ReferenceStream {
  int width = 0;
  int height = 0;
  std::vector<std::vector<uint8_t>> frames;  // Annex B access units, in order
  std::vector<std::vector<uint8_t>> pictures;  // ffmpeg's BGR24 decode, one per frame
  int shown_width = 0;  // the size of pictures: the stream's, or the one a pane shows it at
  int shown_height = 0;
};

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Splits an Annex B stream at its access unit delimiters (NAL type 9).
inline std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1F) == 9) {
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

// Encodes count streams of frames pictures of the test pattern into
// dir/s<n>.h264, stream s shifted in time and hue (so that different senders
// show different pictures), an IDR picture every gop frames, slices small
// enough for one packet each, all in one ffmpeg run. False when ffmpeg failed.
inline bool EncodeTestStreams(const std::string& dir, int count, int width, int height, int frames, int gop) {
  std::string graph = "[0:v]split=" + std::to_string(count);
  for (int s = 0; s < count; ++s) graph += "[in" + std::to_string(s) + "]";
  std::string outputs;
  for (int s = 0; s < count; ++s) {
    const std::string n = std::to_string(s);
    graph += ";[in" + n + "]trim=start_frame=" + std::to_string(s * 9) + ",setpts=PTS-STARTPTS,hue=h=" +
             std::to_string(s * 23) + "[v" + n + "]";
    char out[512];
    std::snprintf(out, sizeof(out),
                  " -map [v%d] -frames:v %d -c:v libx264 -preset veryfast -profile:v main -bf 0 -g %d "
                  "-keyint_min %d -sc_threshold 0 -threads 1 -x264-params slice-max-size=1200:aud=1 -f h264 %s/s%d.h264",
                  s, frames, gop, gop, dir.c_str(), s);
    outputs += out;
  }
  char input[128];
  std::snprintf(input, sizeof(input), "-f lavfi -i testsrc2=size=%dx%d:rate=25", width, height);
  const std::string script =
      "ffmpeg -nostdin -v error -y " + std::string(input) + " -filter_complex \"" + graph + "\"" + outputs;
  return std::system(script.c_str()) == 0;
}

// The streams of EncodeTestStreams with ffmpeg's own decode of each, scaled
// by ffmpeg (fast bilinear) to shown_width x shown_height when those are
// given, as a pane shows them. A stream ffmpeg could not make has no frames.
inline std::vector<ReferenceStream> MakeReferenceStreams(const std::string& dir, int count, int width, int height,
                                                         int frames, int gop, int shown_width = 0,
                                                         int shown_height = 0) {
  if (shown_width <= 0 || shown_height <= 0) {
    shown_width = width;
    shown_height = height;
  }
  const std::string scale = " -vf scale=" + std::to_string(shown_width) + ":" + std::to_string(shown_height) +
                            ":flags=fast_bilinear";
  std::string decode_inputs;
  std::string decode_outputs;
  for (int s = 0; s < count; ++s) {
    const std::string n = std::to_string(s);
    const std::string base = dir + "/s" + n;
    decode_inputs += " -threads 1 -i " + base + ".h264";
    decode_outputs += " -map " + n + ":v" + scale + " -f rawvideo -pix_fmt bgr24 " + base + ".bgr";
  }
  std::vector<ReferenceStream> streams(static_cast<size_t>(count));
  if (!EncodeTestStreams(dir, count, width, height, frames, gop)) return streams;
  const std::string decode = "ffmpeg -nostdin -v error -y" + decode_inputs + decode_outputs;
  if (std::system(decode.c_str()) != 0) return streams;
  for (int s = 0; s < count; ++s) {
    ReferenceStream& r = streams[static_cast<size_t>(s)];
    const std::string base = dir + "/s" + std::to_string(s);
    r.width = width;
    r.height = height;
    r.shown_width = shown_width;
    r.shown_height = shown_height;
    r.frames = SplitAccessUnits(ReadAll(base + ".h264"));
    const std::vector<uint8_t> raw = ReadAll(base + ".bgr");
    const size_t size = static_cast<size_t>(shown_width) * shown_height * 3;
    for (size_t at = 0; at + size <= raw.size(); at += size) {
      r.pictures.emplace_back(raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + size));
    }
  }
  return streams;
}

// Peak signal-to-noise ratio of two 8-bit pictures in dB (99 when equal).
inline double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

inline std::string MakeTempDir() {
  char pattern[] = "/tmp/pelmora-video-XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir != nullptr ? dir : "/tmp";
}

}  // namespace video_test
