// One H.264 decoder context (FFmpeg's send/receive API), and the conversions
// of its pictures: to the panes' pixel format (one scaler pass) and to the
// planar YUV 4:2:0 copy the stream keeps of its last picture.
//
// A stream keeps one H264Decoder per source slot, so that the reference
// pictures of different senders never mix. Used on the stream's receive
// thread only (under its decoder lock); owns its FFmpeg context, frame,
// packet and scaler.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gfx/pane_buffer.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

struct SwsContext;

namespace media {

// Zero bytes that must follow the data handed to Decode.
inline constexpr int32_t kDecoderInputPadding = AV_INPUT_BUFFER_PADDING_SIZE;

class H264Decoder {
 public:
  H264Decoder() = default;
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Opens the decoder (single-threaded, so a picture comes out with the frame
  // that made it). 0, or -1 when FFmpeg has no H.264 decoder or refuses.
  int Open(int width, int height);
  bool IsOpen() const { return context_ != nullptr; }

  // Decodes one Annex B frame; data must be followed by kDecoderInputPadding
  // readable bytes that are zero. The decoded picture (valid until the next
  // call), or null on an error or when no picture came out.
  const AVFrame* Decode(const uint8_t* data, int32_t length);

  // Converts the picture, at width x height, into out in the panes' pixel
  // format (out is reshaped; its stamp is left alone). False when the
  // picture's format or a size is unusable or the conversion failed.
  bool ConvertToPanePicture(const AVFrame* picture, int width, int height, gfx::PanePicture* out);

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
};

// Copies a YUV 4:2:0 picture into buffer as three planes (luma rows of width
// bytes, then both chroma planes, rows of (width + 1) / 2 bytes). Answers the
// bytes written, or -1 (nothing written) when the picture is not planar
// 4:2:0, has no size, or would not fit capacity.
int64_t CopyPlanarYuv420(const AVFrame* picture, uint8_t* buffer, int64_t capacity);

}  // namespace media
