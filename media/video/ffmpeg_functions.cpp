// The FFmpeg functions the engine calls, defined here as forwarders to the
// codec libraries, which the program does not name on its link line: they
// and the fifty-odd libraries they bring (every codec FFmpeg was built with)
// are opened at the first call, so a console that shows no video never pays
// for them, and one that does pays once, at its first video. Each forwarder
// looks its function up once; a library that cannot be opened is logged by
// LazyLibrary and its functions fail as FFmpeg's own do when they cannot
// work: a null object, an AVERROR code, nothing done.
//
// A new FFmpeg call elsewhere in the engine needs its forwarder here: the
// link of every program fails until it has one.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cerrno>

#include "platform/sys/lazy_library.h"

namespace {

sys::LazyLibrary g_avcodec("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR));
sys::LazyLibrary g_avutil("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR));
sys::LazyLibrary g_swscale("libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR));

}  // namespace

// The body of a forwarder: the function of the same name in lib, looked up
// once, called with the arguments; fail (possibly nothing) when it is missing.
#define PELMORA_FORWARD(lib, name, fail, ...)                                          \
  static const auto real = reinterpret_cast<decltype(&::name)>(lib.Function(#name)); \
  if (real == nullptr) return fail;                                                  \
  return real(__VA_ARGS__)

extern "C" {

// libavcodec
const AVCodec* avcodec_find_decoder(enum AVCodecID id) { PELMORA_FORWARD(g_avcodec, avcodec_find_decoder, nullptr, id); }
const AVCodec* avcodec_find_encoder(enum AVCodecID id) { PELMORA_FORWARD(g_avcodec, avcodec_find_encoder, nullptr, id); }
int av_codec_is_decoder(const AVCodec* codec) { PELMORA_FORWARD(g_avcodec, av_codec_is_decoder, 0, codec); }
const AVClass* avcodec_get_class(void) { PELMORA_FORWARD(g_avcodec, avcodec_get_class, nullptr); }
AVCodecContext* avcodec_alloc_context3(const AVCodec* codec) {
  PELMORA_FORWARD(g_avcodec, avcodec_alloc_context3, nullptr, codec);
}
int avcodec_open2(AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options) {
  PELMORA_FORWARD(g_avcodec, avcodec_open2, AVERROR(ENOSYS), avctx, codec, options);
}
void avcodec_free_context(AVCodecContext** avctx) { PELMORA_FORWARD(g_avcodec, avcodec_free_context, , avctx); }
int avcodec_send_packet(AVCodecContext* avctx, const AVPacket* avpkt) {
  PELMORA_FORWARD(g_avcodec, avcodec_send_packet, AVERROR(ENOSYS), avctx, avpkt);
}
int avcodec_receive_frame(AVCodecContext* avctx, AVFrame* frame) {
  PELMORA_FORWARD(g_avcodec, avcodec_receive_frame, AVERROR(ENOSYS), avctx, frame);
}
int avcodec_send_frame(AVCodecContext* avctx, const AVFrame* frame) {
  PELMORA_FORWARD(g_avcodec, avcodec_send_frame, AVERROR(ENOSYS), avctx, frame);
}
int avcodec_receive_packet(AVCodecContext* avctx, AVPacket* avpkt) {
  PELMORA_FORWARD(g_avcodec, avcodec_receive_packet, AVERROR(ENOSYS), avctx, avpkt);
}
AVPacket* av_packet_alloc(void) { PELMORA_FORWARD(g_avcodec, av_packet_alloc, nullptr); }
void av_packet_free(AVPacket** pkt) { PELMORA_FORWARD(g_avcodec, av_packet_free, , pkt); }
void av_packet_unref(AVPacket* pkt) { PELMORA_FORWARD(g_avcodec, av_packet_unref, , pkt); }

// libavutil
AVBufferRef* av_buffer_alloc(size_t size) { PELMORA_FORWARD(g_avutil, av_buffer_alloc, nullptr, size); }
void av_buffer_unref(AVBufferRef** buf) { PELMORA_FORWARD(g_avutil, av_buffer_unref, , buf); }
int av_buffer_is_writable(const AVBufferRef* buf) { PELMORA_FORWARD(g_avutil, av_buffer_is_writable, 0, buf); }
AVFrame* av_frame_alloc(void) { PELMORA_FORWARD(g_avutil, av_frame_alloc, nullptr); }
void av_frame_free(AVFrame** frame) { PELMORA_FORWARD(g_avutil, av_frame_free, , frame); }
void av_frame_unref(AVFrame* frame) { PELMORA_FORWARD(g_avutil, av_frame_unref, , frame); }
int av_image_fill_arrays(uint8_t* dst_data[4], int dst_linesize[4], const uint8_t* src, enum AVPixelFormat pix_fmt,
                         int width, int height, int align) {
  PELMORA_FORWARD(g_avutil, av_image_fill_arrays, AVERROR(ENOSYS), dst_data, dst_linesize, src, pix_fmt, width, height,
                  align);
}
const AVPixFmtDescriptor* av_pix_fmt_desc_get(enum AVPixelFormat pix_fmt) {
  PELMORA_FORWARD(g_avutil, av_pix_fmt_desc_get, nullptr, pix_fmt);
}
int av_opt_set(void* obj, const char* name, const char* val, int search_flags) {
  PELMORA_FORWARD(g_avutil, av_opt_set, AVERROR(ENOSYS), obj, name, val, search_flags);
}
int av_opt_set_int(void* obj, const char* name, int64_t val, int search_flags) {
  PELMORA_FORWARD(g_avutil, av_opt_set_int, AVERROR(ENOSYS), obj, name, val, search_flags);
}
void av_log_set_callback(void (*callback)(void*, int, const char*, va_list)) {
  PELMORA_FORWARD(g_avutil, av_log_set_callback, , callback);
}
int av_log_format_line2(void* ptr, int level, const char* fmt, va_list vl, char* line, int line_size,
                        int* print_prefix) {
  PELMORA_FORWARD(g_avutil, av_log_format_line2, AVERROR(ENOSYS), ptr, level, fmt, vl, line, line_size, print_prefix);
}

// libswscale
struct SwsContext* sws_getCachedContext(struct SwsContext* context, int srcW, int srcH, enum AVPixelFormat srcFormat,
                                        int dstW, int dstH, enum AVPixelFormat dstFormat, int flags,
                                        SwsFilter* srcFilter, SwsFilter* dstFilter, const double* param) {
  PELMORA_FORWARD(g_swscale, sws_getCachedContext, nullptr, context, srcW, srcH, srcFormat, dstW, dstH, dstFormat,
                  flags, srcFilter, dstFilter, param);
}
struct SwsContext* sws_getContext(int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH,
                                  enum AVPixelFormat dstFormat, int flags, SwsFilter* srcFilter, SwsFilter* dstFilter,
                                  const double* param) {
  PELMORA_FORWARD(g_swscale, sws_getContext, nullptr, srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter,
                  dstFilter, param);
}
void sws_freeContext(struct SwsContext* swsContext) { PELMORA_FORWARD(g_swscale, sws_freeContext, , swsContext); }
int sws_scale(struct SwsContext* c, const uint8_t* const srcSlice[], const int srcStride[], int srcSliceY,
              int srcSliceH, uint8_t* const dst[], const int dstStride[]) {
  PELMORA_FORWARD(g_swscale, sws_scale, AVERROR(ENOSYS), c, srcSlice, srcStride, srcSliceY, srcSliceH, dst,
                  dstStride);
}

}  // extern "C"

#undef PELMORA_FORWARD
