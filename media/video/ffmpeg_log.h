// FFmpeg's own messages (decoder and encoder complaints, x264's banner) as
// the program's diagnostic lines, component "ffmpeg", instead of FFmpeg
// printing them on standard error itself.
//
// Levels: FFmpeg's panic, fatal and error lines are errors, its warnings
// warnings, its info and verbose lines debug lines; its debug and trace
// lines are dropped. A decoder that has not yet given a picture is waiting
// for its stream's first key frame, and what it says about the frames before
// (missing parameter sets, slices it cannot place) is expected: those lines
// are debug lines too.
//
// Threads: RouteFfmpegLogs may be called from any thread, any number of
// times (the first call installs the route, for the whole process); FFmpeg
// then calls the route on whatever thread logs. Parts of a line that FFmpeg
// writes in several calls are joined per thread.
#pragma once

#include <optional>

#include "platform/sys/log.h"

namespace media {

void RouteFfmpegLogs();

// The level of a line FFmpeg logs at av_level (AV_LOG_...) from the object
// av_object (an AVClass-bearing object, or null); none when it is dropped.
std::optional<sys::LogLevel> FfmpegLogLevel(int av_level, const void* av_object);

}  // namespace media
