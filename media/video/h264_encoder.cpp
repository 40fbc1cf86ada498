/*
 * Opens an H.264 encoder through FFmpeg with x264 private options, encodes one planar YUV 4:2:0
 * picture per call, and prepares camera NV21 pictures for it by rotating and scaling. Encode gives
 * nothing until Open has succeeded. It points the frame at the caller's planes without copying
 * them and clears those pointers after sending. Nv21ToYuv420 keeps its scaler in the caller's
 * pointer across calls.
 */
#include "media/video/h264_encoder.h"

#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "media/video/ffmpeg_log.h"

namespace media {

H264Encoder::~H264Encoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

int H264Encoder::Open(const EncoderSettings& requested) {
  RouteFfmpegLogs();  // FFmpeg is opened at the first video: its lines go to our log from then on
  // Reopening frees the previous context first; the frame and packet are kept and reused.
  avcodec_free_context(&context_);
  settings_ = requested;
  if (settings_.bit_rate <= 0) settings_.bit_rate = kDefaultBitRate;
  if (settings_.preset.empty()) settings_.preset = "veryfast";
  if (settings_.tune.empty()) settings_.tune = "fastdecode";
  // Defaults are filled in before this check, so Settings() shows them even when Open fails on the
  // size.
  if (settings_.width <= 0 || settings_.height <= 0) return -1;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return -1;
  context_ = avcodec_alloc_context3(codec);
  if (context_ == nullptr) return -1;
  context_->codec_type = AVMEDIA_TYPE_VIDEO;
  context_->time_base = AVRational{1, 20};
  context_->width = settings_.width;
  context_->height = settings_.height;
  context_->pix_fmt = AV_PIX_FMT_YUV420P;
  context_->bit_rate = settings_.bit_rate;
  context_->max_b_frames = 0;
  context_->qmin = 8;
  context_->qmax = 51;
  // With the default 300000 bit/s this gives a 200000-bit buffer, a 300000 maximum and a 100000
  // minimum.
  context_->rc_buffer_size = settings_.bit_rate * 2 / 3;
  context_->rc_max_rate = settings_.bit_rate;
  context_->rc_min_rate = settings_.bit_rate / 3;
  context_->profile = FF_PROFILE_H264_MAIN;
  context_->level = 10;
  // The return codes of these option calls are ignored, so an encoder lacking one of them still
  // opens.
  av_opt_set_int(context_->priv_data, "slice-max-size", kSliceMaxSize, 0);
  av_opt_set_int(context_->priv_data, "intra-refresh", 1, 0);
  av_opt_set(context_->priv_data, "preset", settings_.preset.c_str(), 0);
  av_opt_set(context_->priv_data, "profile", "main", 0);
  av_opt_set(context_->priv_data, "tune", settings_.tune.c_str(), 0);
  if (frame_ == nullptr) frame_ = av_frame_alloc();
  if (packet_ == nullptr) packet_ = av_packet_alloc();
  // Freeing the context on failure makes IsOpen false; the frame and packet stay for the next
  // Open.
  if (frame_ == nullptr || packet_ == nullptr || avcodec_open2(context_, codec, nullptr) < 0) {
    avcodec_free_context(&context_);
    return -1;
  }
  return 0;
}

std::vector<uint8_t> H264Encoder::Encode(const uint8_t* yuv420, int64_t pts) {
  std::vector<uint8_t> out;
  if (context_ == nullptr || yuv420 == nullptr) return out;
  av_frame_unref(frame_);
  frame_->format = AV_PIX_FMT_YUV420P;
  frame_->width = context_->width;
  frame_->height = context_->height;
  frame_->pts = pts;
  // Alignment 1 packs the planes back to back: at 640x480, Y is at 0, U at 307200 and V at 384000.
  if (av_image_fill_arrays(frame_->data, frame_->linesize, yuv420, AV_PIX_FMT_YUV420P, context_->width,
                           context_->height, 1) < 0) {
    return out;
  }
  const int sent = avcodec_send_frame(context_, frame_);
  // The planes belong to the caller; clearing them leaves the frame no pointer into the caller's
  // picture.
  frame_->data[0] = frame_->data[1] = frame_->data[2] = nullptr;
  if (sent < 0) return out;
  av_packet_unref(packet_);
  // One packet is taken per call; a packet not yet ready gives an empty result.
  if (avcodec_receive_packet(context_, packet_) < 0) return out;
  out.assign(packet_->data, packet_->data + packet_->size);
  av_packet_unref(packet_);
  return out;
}

int64_t Yuv420Bytes(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<int64_t>(width) * height * 3 / 2;
}

void RotateNv21(const uint8_t* in, int w, int h, int rotation, uint8_t* out) {
  const uint8_t* in_uv = in + static_cast<size_t>(w) * h;
  // NV21 chroma follows the w*h luma bytes as h/2 rows of interleaved pairs, cw pairs per row.
  uint8_t* out_uv = out + static_cast<size_t>(w) * h;
  const int cw = w / 2;
  const int ch = h / 2;
  if (rotation == 1 || rotation == 2) {
    // Output is h wide and w high; output row r is input column r (1) or
    // column w - 1 - r (2), read top to bottom.
    for (int r = 0; r < w; ++r) {
      const int col = rotation == 1 ? r : w - 1 - r;
      for (int c = 0; c < h; ++c) out[static_cast<size_t>(r) * h + c] = in[static_cast<size_t>(c) * w + col];
    }
    // Chroma is transposed in two-byte pairs, so the bytes within each pair keep their order.
    for (int r = 0; r < cw; ++r) {
      const int col = rotation == 1 ? r : cw - 1 - r;
      for (int c = 0; c < ch; ++c) {
        const uint8_t* pair = in_uv + (static_cast<size_t>(c) * cw + col) * 2;
        uint8_t* dst = out_uv + (static_cast<size_t>(r) * ch + c) * 2;
        dst[0] = pair[0];
        dst[1] = pair[1];
      }
    }
  } else if (rotation == 3) {
    // Rows are reversed but not mirrored; with h=4, output row 0 is input row 3.
    for (int y = 0; y < h; ++y) std::memcpy(out + static_cast<size_t>(y) * w, in + static_cast<size_t>(h - 1 - y) * w, w);
    for (int y = 0; y < ch; ++y) {
      // Each chroma row is w bytes of pairs, reversed as whole rows like the luma.
      std::memcpy(out_uv + static_cast<size_t>(y) * w, in_uv + static_cast<size_t>(ch - 1 - y) * w, w);
    }
  } else {
    std::memcpy(out, in, static_cast<size_t>(Yuv420Bytes(w, h)));
  }
}

bool Nv21ToYuv420(SwsContext** scaler, const uint8_t* in, int in_w, int in_h, uint8_t* out, int out_w, int out_h) {
  if (scaler == nullptr || in == nullptr || out == nullptr || in_w <= 0 || in_h <= 0 || out_w <= 0 || out_h <= 0) {
    return false;
  }
  *scaler = sws_getCachedContext(*scaler, in_w, in_h, AV_PIX_FMT_NV21, out_w, out_h, AV_PIX_FMT_YUV420P,
                                 SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (*scaler == nullptr) return false;
  // The second NV21 plane holds interleaved chroma with w bytes per row, hence stride in_w.
  const uint8_t* src[4] = {in, in + static_cast<size_t>(in_w) * in_h, nullptr, nullptr};
  const int src_stride[4] = {in_w, in_w, 0, 0};
  const size_t luma = static_cast<size_t>(out_w) * out_h;
  // Chroma sizes round up: out_w 5 gives 3-wide planes, and V follows U's (out_h+1)/2 rows.
  const int cw = (out_w + 1) / 2;
  uint8_t* dst[4] = {out, out + luma, out + luma + static_cast<size_t>(cw) * ((out_h + 1) / 2), nullptr};
  const int dst_stride[4] = {out_w, cw, cw, 0};
  // The call succeeds only when every output row was written.
  return sws_scale(*scaler, src, src_stride, 0, in_h, dst, dst_stride) == out_h;
}

}  // namespace media
