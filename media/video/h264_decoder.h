// One H.264 decoder context (FFmpeg's send/receive API), and the conversion
// of its pictures to the panes' pixel format (one scaler pass).
//
// A stream keeps one H264Decoder per source slot, so that the reference
// pictures of different senders never mix. Used by one thread at a time
// (the decode worker that runs its source's frame); owns its FFmpeg context,
// frame, packet and scaler.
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

  // Decodes one Annex B frame, the first length bytes of buffer, which must
  // be followed there by kDecoderInputPadding zero bytes. FFmpeg takes a
  // reference of its own to the buffer (no copy) for as long as it reads
  // it, so the caller must not write into the buffer while anyone else
  // holds one (av_buffer_is_writable). The decoded picture (valid until the
  // next call), or null on an error or when no picture came out.
  const AVFrame* Decode(const AVBufferRef* buffer, int32_t length);

  // Converts the picture, at width x height, into out in the panes' pixel
  // format (out is reshaped; its stamp is left alone). False when the
  // picture's format or a size is unusable or the conversion failed.
  bool ConvertToPanePicture(const AVFrame* picture, int width, int height, gfx::PanePicture* out);
  // How many scalers the conversions have built so far.
  int ScalersMade() const { return scalers_made_; }

 private:
  // What a scaler is built for.
  struct ScalerShape {
    int source_width = 0;
    int source_height = 0;
    AVPixelFormat source_format = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
    bool operator==(const ScalerShape&) const = default;
  };

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
  ScalerShape scaler_shape_;
  int scalers_made_ = 0;
};

}  // namespace media
