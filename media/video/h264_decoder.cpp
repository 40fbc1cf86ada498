#include "media/video/h264_decoder.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "media/video/ffmpeg_log.h"
#include "platform/sys/log.h"

namespace media {

H264Decoder::~H264Decoder() {
  sws_freeContext(scaler_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

int H264Decoder::Open(int width, int height) {
  RouteFfmpegLogs();  // FFmpeg is opened at the first video: its lines go to our log from then on
  avcodec_free_context(&context_);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return -1;
  context_ = avcodec_alloc_context3(codec);
  if (context_ == nullptr) return -1;
  context_->codec_type = AVMEDIA_TYPE_VIDEO;
  context_->time_base = AVRational{1, 20};
  context_->width = width;
  context_->height = height;
  context_->thread_count = 1;
  if (frame_ == nullptr) frame_ = av_frame_alloc();
  if (packet_ == nullptr) packet_ = av_packet_alloc();
  if (frame_ == nullptr || packet_ == nullptr || avcodec_open2(context_, codec, nullptr) < 0) {
    avcodec_free_context(&context_);
    return -1;
  }
  return 0;
}

const AVFrame* H264Decoder::Decode(const AVBufferRef* buffer, int32_t length) {
  if (context_ == nullptr || buffer == nullptr || length <= 0 ||
      static_cast<size_t>(length) + kDecoderInputPadding > buffer->size) {
    return nullptr;
  }
  av_frame_unref(frame_);
  av_packet_unref(packet_);
  // The packet borrows the caller's reference for the call: the decoder
  // takes one of its own (a packet without one it would copy), and the
  // packet lets go of the borrowed one before anything could unref it.
  packet_->buf = const_cast<AVBufferRef*>(buffer);
  packet_->data = buffer->data;
  packet_->size = length;
  const int sent = avcodec_send_packet(context_, packet_);
  packet_->buf = nullptr;
  packet_->data = nullptr;
  packet_->size = 0;
  if (sent < 0 && sent != AVERROR(EAGAIN)) return nullptr;
  if (avcodec_receive_frame(context_, frame_) < 0) return nullptr;  // EAGAIN: no picture yet
  return frame_;
}

bool H264Decoder::ConvertToPanePicture(const AVFrame* picture, int width, int height, gfx::PanePicture* out) {
  if (picture == nullptr || out == nullptr || picture->width <= 0 || picture->height <= 0) return false;
  const auto format = static_cast<AVPixelFormat>(picture->format);
  if (av_pix_fmt_desc_get(format) == nullptr || !out->Reshape(width, height)) return false;
  // Made again only when a size or the picture's format changes. Not
  // sws_getCachedContext: a context stores BGR0 as the BGRA it converts to,
  // so that call would find it changed and build a new one every picture.
  const ScalerShape shape{picture->width, picture->height, format, width, height};
  if (scaler_ == nullptr || !(shape == scaler_shape_)) {
    sws_freeContext(scaler_);
    // BGR0: blue, green, red and an unused byte, as the painter reads them.
    scaler_ = sws_getContext(shape.source_width, shape.source_height, shape.source_format, width, height,
                             AV_PIX_FMT_BGR0, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    scaler_shape_ = shape;
    ++scalers_made_;
  }
  if (scaler_ == nullptr) {
    sys::Log(sys::LogLevel::Error, "video", "no converter from the picture's format to BGR");
    return false;
  }
  uint8_t* dst[4] = {out->pixels.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {out->stride, 0, 0, 0};
  const int lines = sws_scale(scaler_, picture->data, picture->linesize, 0, picture->height, dst, dst_stride);
  if (lines != height) {
    sys::Log(sys::LogLevel::Error, "video", "the picture's conversion gave %d of %d rows", lines, height);
    return false;
  }
  return true;
}

}  // namespace media
