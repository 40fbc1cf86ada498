#include "media/video/ffmpeg_log.h"

#include <cstdarg>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace media {
namespace {

// The decoder context av_object is, when it has not given a picture yet.
bool IsDecoderBeforeFirstPicture(const void* av_object) {
  if (av_object == nullptr) return false;
  const AVClass* const* av_class = static_cast<const AVClass* const*>(av_object);
  if (*av_class != avcodec_get_class()) return false;
  const auto* context = static_cast<const AVCodecContext*>(av_object);
  if (context->codec == nullptr || !av_codec_is_decoder(context->codec)) return false;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 2, 100)
  return context->frame_num == 0;
#else
  return context->frame_number == 0;
#endif
}

// A line FFmpeg writes in parts (no newline yet), on the thread writing it.
struct PendingLine {
  std::string text;
  int print_prefix = 1;  // the next part starts a line: FFmpeg adds "[h264 @ 0x...] "
  std::optional<sys::LogLevel> level;  // the most severe level of its parts
};

void FfmpegLogCallback(void* av_object, int av_level, const char* format, va_list args) {
  const std::optional<sys::LogLevel> level = FfmpegLogLevel(av_level, av_object);
  if (!level || !sys::LogEnabled(*level)) return;
  thread_local PendingLine pending;
  char part[1024];
  va_list copy;
  va_copy(copy, args);
  const int n = av_log_format_line2(av_object, av_level, format, copy, part, sizeof part, &pending.print_prefix);
  va_end(copy);
  if (n < 0) return;
  pending.text += part;
  if (!pending.level || *level > *pending.level) pending.level = level;
  // print_prefix is set again when the part ended the line.
  if (pending.print_prefix == 0) return;
  while (!pending.text.empty() && (pending.text.back() == '\n' || pending.text.back() == '\r'))
    pending.text.pop_back();
  if (!pending.text.empty()) sys::LogText(*pending.level, "ffmpeg", pending.text);
  pending.text.clear();
  pending.level.reset();
}

}  // namespace

std::optional<sys::LogLevel> FfmpegLogLevel(int av_level, const void* av_object) {
  // FFmpeg may carry a colour in the bits above the level.
  if (av_level >= 0) av_level &= 0xff;
  if (av_level <= AV_LOG_QUIET || av_level > AV_LOG_VERBOSE) return std::nullopt;
  if (av_level >= AV_LOG_INFO) return sys::LogLevel::Debug;
  if (IsDecoderBeforeFirstPicture(av_object)) return sys::LogLevel::Debug;
  return av_level <= AV_LOG_ERROR ? sys::LogLevel::Error : sys::LogLevel::Warning;
}

void RouteFfmpegLogs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(FfmpegLogCallback); });
}

}  // namespace media
