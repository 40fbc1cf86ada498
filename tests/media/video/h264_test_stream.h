// Access units of a short stream from our own encoder, for the tests of the
// decoder: the first is the key frame with the parameter sets, the others
// refer to it. Each is followed by the decoder's padding zero bytes, and can
// be had in a reference-counted buffer as the decode pool hands it over.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "media/video/frame_buffer.h"
#include "media/video/h264_decoder.h"
#include "media/video/h264_encoder.h"

namespace video_test {

// The size of the short stream the decoder's tests and the log's decode.
inline constexpr int kStreamWidth = 160;
inline constexpr int kStreamHeight = 120;

inline std::vector<std::vector<uint8_t>> EncodeFrames(int width, int height, int count) {
  media::H264Encoder encoder;
  media::EncoderSettings settings;
  settings.width = width;
  settings.height = height;
  settings.preset = "ultrafast";
  settings.tune = "zerolatency";
  EXPECT_EQ(encoder.Open(settings), 0);
  std::vector<uint8_t> picture(static_cast<size_t>(media::Yuv420Bytes(width, height)), 128);
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < count; ++i) {
    for (size_t p = 0; p < static_cast<size_t>(width) * height; ++p) picture[p] = static_cast<uint8_t>(p * 7 + i * 13);
    std::vector<uint8_t> frame = encoder.Encode(picture.data(), i);
    EXPECT_FALSE(frame.empty()) << "frame " << i;
    frame.resize(frame.size() + media::kDecoderInputPadding, 0);
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The frame's length without its padding.
inline int32_t LengthOf(const std::vector<uint8_t>& padded) {
  return static_cast<int32_t>(padded.size() - media::kDecoderInputPadding);
}

// A buffer of its own holding the padded frame.
inline media::FrameBuffer BufferOf(const std::vector<uint8_t>& padded) {
  media::FrameBuffer buffer(av_buffer_alloc(padded.size()));
  if (buffer) std::memcpy(buffer->data, padded.data(), padded.size());
  return buffer;
}

}  // namespace video_test
