// The sending half's picture path: an H.264 encoder context (FFmpeg's
// send/receive API, x264 options) and the camera picture conversions (NV21
// rotation, NV21 to planar YUV 4:2:0 at the encoder's size).
//
// Used on one thread at a time under the stream's encoder lock; owns its
// FFmpeg context, frame, packet and scaler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

struct SwsContext;

namespace media {

struct EncoderSettings {
  int width = 0;
  int height = 0;
  int bit_rate = 0;    // 0 or below: kDefaultBitRate
  std::string preset;  // empty: "veryfast"
  std::string tune;    // empty: "fastdecode"
  bool operator==(const EncoderSettings&) const = default;
};

class H264Encoder {
 public:
  static constexpr int kDefaultBitRate = 300000;
  // Slices are cut so that every unit fits one video packet.
  static constexpr int kSliceMaxSize = 1260;

  H264Encoder() = default;
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Opens an encoder with the settings (defaults filled in). 0 or -1.
  int Open(const EncoderSettings& settings);
  bool IsOpen() const { return context_ != nullptr; }
  // The settings it was opened with, defaults filled in.
  const EncoderSettings& Settings() const { return settings_; }

  // Encodes one planar YUV 4:2:0 picture of the encoder's size: the frame in
  // Annex B form, or empty on an error or when no packet came out.
  std::vector<uint8_t> Encode(const uint8_t* yuv420, int64_t pts);

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  EncoderSettings settings_;
};

// Bytes of an NV21 (or YUV 4:2:0) picture of that size: w * h * 3 / 2.
int64_t Yuv420Bytes(int width, int height);

// Copies an NV21 picture of width x height into out, turned by rotation:
// 1 transposes it, 2 turns it a quarter turn counter-clockwise (both give a
// picture height wide and width high), 3 flips it upside down, anything else
// copies it. Width and height must be even; out holds Yuv420Bytes.
void RotateNv21(const uint8_t* in, int width, int height, int rotation, uint8_t* out);

// Converts NV21 at (in_w x in_h) to planar YUV 4:2:0 at (out_w x out_h),
// bilinear, through *scaler (made or remade as needed, kept). False on failure.
bool Nv21ToYuv420(SwsContext** scaler, const uint8_t* in, int in_w, int in_h, uint8_t* out, int out_w, int out_h);

}  // namespace media
