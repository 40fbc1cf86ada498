/*
 * Tests that FFmpeg's own log output reaches the program's log sink as whole lines under the
 * component "ffmpeg". FfmpegLogLevel is first checked alone, mapping FFmpeg levels to the
 * program's levels or to nothing. The routing tests then install the route with RouteFfmpegLogs,
 * record with a RecordingLogSink, set a threshold and call av_log directly. Each of them calls
 * RouteFfmpegLogs itself, so none relies on another running first. The last test shows that a
 * decoder context's state changes the level its errors get.
 */
#include "media/video/ffmpeg_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "media/video/h264_decoder.h"
#include "tests/media/video/h264_test_stream.h"
#include "tests/support/recording_log_sink.h"

namespace {

using sys::LogLevel;
using testing_support::LoggedLine;
using testing_support::RecordingLogSink;

using video_test::kStreamHeight;
using video_test::kStreamWidth;

// Keeps the lines whose level compares at or above the given one; used below to show nothing
// reached Warning.
std::vector<LoggedLine> AtLeast(const std::vector<LoggedLine>& lines, LogLevel level) {
  std::vector<LoggedLine> out;
  for (const LoggedLine& line : lines)
    if (line.level >= level) out.push_back(line);
  return out;
}

// Renders one "level component: message" line per entry, so a failed count assertion shows what
// actually arrived.
std::string Describe(const std::vector<LoggedLine>& lines) {
  std::string text;
  for (const LoggedLine& line : lines)
    text += std::string(sys::LogLevelName(line.level)) + " " + line.component + ": " + line.message + "\n";
  return text;
}

struct LevelCase {
  int av_level;
  std::optional<LogLevel> level;
};

TEST(FfmpegLog, FfmpegLevelsMapToTheProgramsLevels) {
  // Debug and trace map to nothing, info and verbose only to Debug; the last case shows colour
  // bits set with AV_LOG_C do not change the mapping.
  const LevelCase cases[] = {
      {AV_LOG_QUIET, std::nullopt},       {AV_LOG_PANIC, LogLevel::Error},   {AV_LOG_FATAL, LogLevel::Error},
      {AV_LOG_ERROR, LogLevel::Error},    {AV_LOG_WARNING, LogLevel::Warning}, {AV_LOG_INFO, LogLevel::Debug},
      {AV_LOG_VERBOSE, LogLevel::Debug},  {AV_LOG_DEBUG, std::nullopt},      {AV_LOG_TRACE, std::nullopt},
      {AV_LOG_ERROR | AV_LOG_C(3 << 8), LogLevel::Error},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.av_level);
    // A null context gives the mapping without any decoder state.
    EXPECT_EQ(media::FfmpegLogLevel(c.av_level, nullptr), c.level);
  }
}

// Lines FFmpeg writes in parts arrive as one line, at the most severe level
// of the parts; the object's name and address lead a line about an object.
TEST(FfmpegLog, LinesReachTheSinkWholeWithTheComponent) {
  media::RouteFfmpegLogs();
  media::RouteFfmpegLogs();  // a second call changes nothing
  // The sink is made after routing; every line asserted below is one it recorded.
  RecordingLogSink sink;
  sys::SetLogThreshold(LogLevel::Debug);
  // This part has no newline, so it is held until the warning part ends the line, and the joined
  // line takes the warning level.
  av_log(nullptr, AV_LOG_INFO, "first part, ");
  av_log(nullptr, AV_LOG_WARNING, "second part %d\n", 2);
  av_log(nullptr, AV_LOG_ERROR, "an error\n");
  // AV_LOG_DEBUG maps to no level, so this is dropped even at a Debug threshold; hence three
  // lines, not four.
  av_log(nullptr, AV_LOG_DEBUG, "dropped\n");
  // With an object as context, av_log's line is led by the object's name and address in brackets,
  // checked at the end.
  AVCodecContext* context = avcodec_alloc_context3(avcodec_find_encoder(AV_CODEC_ID_H264));
  ASSERT_NE(context, nullptr);
  av_log(context, AV_LOG_WARNING, "about an encoder\n");
  avcodec_free_context(&context);
  const std::vector<LoggedLine> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 3u) << Describe(lines);
  for (const LoggedLine& line : lines) EXPECT_EQ(line.component, "ffmpeg");
  EXPECT_EQ(lines[0].level, LogLevel::Warning);
  EXPECT_EQ(lines[0].message, "first part, second part 2");
  EXPECT_EQ(lines[1].level, LogLevel::Error);
  EXPECT_EQ(lines[1].message, "an error");
  EXPECT_EQ(lines[2].level, LogLevel::Warning);
  EXPECT_EQ(lines[2].message.rfind("[", 0), 0u) << lines[2].message;
  EXPECT_NE(lines[2].message.find("] about an encoder"), std::string::npos) << lines[2].message;
}

// Below the threshold nothing of FFmpeg's reaches the sink.
TEST(FfmpegLog, TheThresholdAppliesToFfmpegsLines) {
  media::RouteFfmpegLogs();
  RecordingLogSink sink;
  // At Error, the warning and the info line (mapped to Debug) are both dropped.
  sys::SetLogThreshold(LogLevel::Error);
  av_log(nullptr, AV_LOG_WARNING, "a warning\n");
  av_log(nullptr, AV_LOG_INFO, "an info line\n");
  av_log(nullptr, AV_LOG_ERROR, "an error\n");
  const std::vector<LoggedLine> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 1u) << Describe(lines);
  EXPECT_EQ(lines[0].message, "an error");
}

// A decoder that joins a stream after its key frame complains about every
// frame until the next one; those complaints are debug lines. Once it has
// given a picture, its errors are errors again.
TEST(FfmpegLog, ADecodersComplaintsBeforeItsFirstPictureAreDebugLines) {
  media::RouteFfmpegLogs();
  // Frame 0 carries the parameter sets; frames 1 and 2 are decoded first to join without them.
  const std::vector<std::vector<uint8_t>> frames = video_test::EncodeFrames(kStreamWidth, kStreamHeight, 3);
  ASSERT_EQ(frames.size(), 3u);
  const auto size = video_test::LengthOf;

  RecordingLogSink sink;
  sys::SetLogThreshold(LogLevel::Debug);
  media::H264Decoder joining;
  ASSERT_EQ(joining.Open(kStreamWidth, kStreamHeight), 0);
  // Without the key frame no picture comes back, only FFmpeg's complaints.
  EXPECT_EQ(joining.Decode(video_test::BufferOf(frames[1]).get(), size(frames[1])), nullptr);
  EXPECT_EQ(joining.Decode(video_test::BufferOf(frames[2]).get(), size(frames[2])), nullptr);
  const std::vector<LoggedLine> before = sink.Lines();
  EXPECT_FALSE(before.empty()) << "FFmpeg said nothing about frames without their parameter sets";
  EXPECT_TRUE(AtLeast(before, LogLevel::Warning).empty()) << Describe(before);

  // The same decoder API, with the context at hand: a picture, then an error.
  AVCodecContext* context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
  ASSERT_NE(context, nullptr);
  // A single thread lets the key frame's picture come out of the first receive.
  context->thread_count = 1;
  ASSERT_EQ(avcodec_open2(context, context->codec, nullptr), 0);
  // Before its first picture this context's errors are downgraded to Debug.
  EXPECT_EQ(media::FfmpegLogLevel(AV_LOG_ERROR, context), LogLevel::Debug);
  AVPacket* packet = av_packet_alloc();
  AVFrame* picture = av_frame_alloc();
  packet->data = const_cast<uint8_t*>(frames[0].data());
  packet->size = size(frames[0]);
  ASSERT_EQ(avcodec_send_packet(context, packet), 0);
  ASSERT_EQ(avcodec_receive_frame(context, picture), 0);
  EXPECT_EQ(media::FfmpegLogLevel(AV_LOG_ERROR, context), LogLevel::Error);
  EXPECT_EQ(media::FfmpegLogLevel(AV_LOG_WARNING, context), LogLevel::Warning);
  av_log(context, AV_LOG_ERROR, "after the key frame\n");
  const std::vector<LoggedLine> after = sink.Containing("after the key frame");
  ASSERT_EQ(after.size(), 1u) << Describe(sink.Lines());
  EXPECT_EQ(after[0].level, LogLevel::Error);
  // The packet only borrows frames[0]'s bytes; clearing them first leaves the packet nothing of
  // the vector to release.
  packet->data = nullptr;
  packet->size = 0;
  av_packet_free(&packet);
  av_frame_free(&picture);
  avcodec_free_context(&context);
}

}  // namespace
