// FrameBuffer: one owned reference to a reference-counted FFmpeg buffer
// (AVBufferRef), given up when it goes. What the video decode path keeps a
// frame's bytes in, so that a decoder takes a reference of its own instead
// of a copy; the bytes live as long as any reference does, on any thread.
#pragma once

#include <memory>

extern "C" {
#include <libavutil/buffer.h>
}

namespace media {

struct UnrefFrameBuffer {
  void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
using FrameBuffer = std::unique_ptr<AVBufferRef, UnrefFrameBuffer>;

}  // namespace media
