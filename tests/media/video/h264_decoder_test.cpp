// The decoder reads a frame from the reference-counted buffer it is handed:
// FFmpeg takes a reference of its own while it decodes instead of copying
// the frame, and keeps none once the call returns. Its pictures are
// converted for their pane by one scaler for as long as the sizes hold.
#include "media/video/h264_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "media/video/ffmpeg_log.h"
#include "platform/sys/log.h"
#include "tests/media/video/h264_test_stream.h"

namespace {

using video_test::kStreamHeight;
using video_test::kStreamWidth;

// FFmpeg complains about a frame without its parameter sets while it decodes
// it: what the complaint sees is how many references the frame's buffer has
// at that moment (a copy would leave it the caller's one).
TEST(H264Decoder, TakesAReferenceToTheFramesBufferInsteadOfACopyAndKeepsNoneAfter) {
  const std::vector<std::vector<uint8_t>> frames = video_test::EncodeFrames(kStreamWidth, kStreamHeight, 3);
  ASSERT_EQ(frames.size(), 3u);
  media::RouteFfmpegLogs();
  const media::FrameBuffer joining_frame = video_test::BufferOf(frames[1]);
  ASSERT_TRUE(joining_frame);
  media::H264Decoder joining;
  ASSERT_EQ(joining.Open(kStreamWidth, kStreamHeight), 0);
  std::mutex mu;
  int most_references = 0;
  int lines = 0;
  const sys::LogLevel threshold = sys::LogThreshold();
  sys::SetLogThreshold(sys::LogLevel::Debug);
  sys::LogSink previous = sys::SetLogSink([&](sys::LogLevel, std::string_view, std::string_view) {
    std::lock_guard<std::mutex> lock(mu);
    most_references = std::max(most_references, av_buffer_get_ref_count(joining_frame.get()));
    ++lines;
  });
  EXPECT_EQ(joining.Decode(joining_frame.get(), video_test::LengthOf(frames[1])), nullptr);
  sys::SetLogSink(std::move(previous));
  sys::SetLogThreshold(threshold);
  ASSERT_GT(lines, 0) << "FFmpeg said nothing about a frame without its parameter sets";
  EXPECT_EQ(most_references, 2) << "FFmpeg decoded a copy of the frame";
  EXPECT_EQ(av_buffer_get_ref_count(joining_frame.get()), 1) << "the decoder kept a reference";

  // From the key frame on, buffers give pictures, and none is kept.
  media::H264Decoder decoder;
  ASSERT_EQ(decoder.Open(kStreamWidth, kStreamHeight), 0);
  for (const std::vector<uint8_t>& frame : frames) {
    const media::FrameBuffer buffer = video_test::BufferOf(frame);
    const AVFrame* picture = decoder.Decode(buffer.get(), video_test::LengthOf(frame));
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->width, kStreamWidth);
    EXPECT_EQ(av_buffer_get_ref_count(buffer.get()), 1);
  }
  // A buffer without room for the padding behind the frame is refused.
  const media::FrameBuffer short_buffer = video_test::BufferOf(frames[0]);
  EXPECT_EQ(decoder.Decode(short_buffer.get(), video_test::LengthOf(frames[0]) + 1), nullptr);
}

// Building a scaler costs more than a picture's conversion: pictures of one
// size go to one pane size through the scaler built for the first of them,
// and a new pane size builds one new scaler.
TEST(H264Decoder, ConvertsEveryPictureOfOneSizeWithTheScalerBuiltForTheFirst) {
  const std::vector<std::vector<uint8_t>> frames = video_test::EncodeFrames(kStreamWidth, kStreamHeight, 4);
  ASSERT_EQ(frames.size(), 4u);
  media::H264Decoder decoder;
  ASSERT_EQ(decoder.Open(kStreamWidth, kStreamHeight), 0);
  struct Case {
    int width;
    int height;
    int scalers_after;
  };
  const Case cases[] = {{100, 60, 1}, {100, 60, 1}, {100, 60, 1}, {80, 40, 2}};
  for (size_t i = 0; i < frames.size(); ++i) {
    const media::FrameBuffer buffer = video_test::BufferOf(frames[i]);
    const AVFrame* picture = decoder.Decode(buffer.get(), video_test::LengthOf(frames[i]));
    ASSERT_NE(picture, nullptr);
    gfx::PanePicture out;
    ASSERT_TRUE(decoder.ConvertToPanePicture(picture, cases[i].width, cases[i].height, &out)) << "picture " << i;
    EXPECT_EQ(out.width, cases[i].width);
    EXPECT_EQ(out.height, cases[i].height);
    EXPECT_EQ(decoder.ScalersMade(), cases[i].scalers_after) << "picture " << i;
  }
}

}  // namespace
