// VideoStreamHelper: one H.264 video stream of the console. It holds a
// UDP endpoint of the endpoint pool (for local port 0 one of its own, never
// shared with a voice session, so its heartbeat has its own source), the
// stream's receive transaction and its two senders, one H.264 decoder per
// source slot, an H.264 encoder, a decode pool (video_decode_pool.h) and two
// threads:
// - the receive thread wakes when packets arrive (Notify), reads frames from
//   the receiver and hands each complete frame to its source's lane of the
//   decode pool; it never decodes;
// - the pool's workers decode each frame with its source's decoder, convert
//   it in one scaler pass to the pane's pixel format into a picture of the
//   stream's picture pool (pane_picture_pool.h, pictures used again once
//   shown and painted) and put it into that slot's pane of the video wall by
//   reference (VideoDisplay); a source that falls behind skips to its next
//   key frame;
// - the encode thread encodes at most one pending camera picture per encode
//   interval and sends it.
//
// Threads: the UI thread constructs, starts, configures, stops and destroys
// the helper (video_stream.h). The endpoint's receive thread calls Notify,
// which counts a pending wake under the wake lock (a leaf lock), so no wake
// is lost and the endpoint never waits for decoding. The decoder lock guards
// the receive side (receiver, receive buffer, decoder settings); a worker
// owns its source's decoder and picture while it decodes one of its frames
// and takes no lock of the helper's: the workers share nothing but the
// picture pool and the display, each locked briefly inside; the display
// size, which may change while they decode, is one atomic pair. The encoder
// lock guards the send side; no path holds both. Nothing here waits for the
// UI thread: pictures go to locked pane buffers and repaints are posted.
//
// Teardown: the destructor stops and joins the threads and the pool's
// workers, destroys the transactions (detaching their queues) and only then
// releases the endpoint.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/video/h264_decoder.h"
#include "media/video/h264_encoder.h"
#include "media/video/pane_picture_pool.h"
#include "media/video/recv_video_transaction.h"
#include "media/video/video_decode_pool.h"
#include "media/video/send_video_transaction.h"
#include "media/video/video_display.h"
#include "media/video/video_slots.h"

struct SwsContext;

namespace media {

class UdpEndPoint;

class VideoStreamHelper : public SubscribeEvent {
 public:
  // Pictures up to this size are decoded.
  static constexpr int kDecoderWidth = 2500;
  static constexpr int kDecoderHeight = 1200;
  // The receive buffer holds one Annex B frame (2500 x 1200 x 3 + 1024).
  static constexpr int32_t kReceiveCapacity = 9001024;
  static constexpr int kReadsPerWake = 9;
  static constexpr int kDefaultBitRate = 400000;
  static constexpr int64_t kMaxConfiguredPixels = 3000000;
  // The receive buffer asked for the socket of the stream's own endpoint.
  static constexpr int kSocketReceiveBuffer = 4 * 1024 * 1024;
  // Pictures kept for later frames: one being made, one being painted and
  // one shown per pane churn through the pool.
  static constexpr size_t kPictureSpares = 2 * kVideoSlotCount;

  // address and port of the media server in host byte order; ssrc: the
  // stream's key; extension: the configured header-extension bytes (may be
  // null); local_port 0 lets the system choose.
  VideoStreamHelper(uint32_t address, uint16_t port, uint32_t ssrc, const uint8_t* extension,
                    int32_t extension_length, int32_t extension_profile, uint16_t local_port);
  ~VideoStreamHelper() override;
  VideoStreamHelper(const VideoStreamHelper&) = delete;
  VideoStreamHelper& operator=(const VideoStreamHelper&) = delete;

  // Starts both threads and re-attaches the receiver; false when they run.
  bool Start();
  // Ends both threads (joined) and detaches the receiver; idempotent.
  void Stop();

  void SetEnabled(bool enabled) { enabled_.store(enabled); }
  bool Enabled() const { return enabled_.load(); }
  // A null board detaches the stream from its wall.
  void SetDisplay(post::WindowId owner, std::shared_ptr<gfx::PaneBoard> board);
  void SetDisplaySize(int width, int height);
  // Send values written into extension words 3 and 4; value B other than 0
  // also stops decoding (frames are delivered raw, and nothing consumes them).
  void SetRawMode(int32_t value_a, int32_t value_b);
  // Reopens the decoders for a new size and the encoder when its settings
  // change. Nothing when a size is 0 or below or the picture has more than
  // kMaxConfiguredPixels.
  void Configure(int width, int height, int bit_rate, const std::string& preset, const std::string& tune);

  // Seconds since 1970 of the last complete frame; 0 before the first.
  int32_t LastFrameTime() const { return last_frame_time_.load(); }
  // Pictures per second the encode side sent in its last measuring window.
  int32_t SendRate() const { return frames_per_second_.load(); }

  // Sending entry points (nothing in the console calls them).
  void PushCameraFrame(const uint8_t* nv21, int width, int height, int rotation);
  void SendChunk(const uint8_t* chunk, int32_t length, uint32_t timestamp);
  void BeginChunkedFrame(int width, int height);

  // Counts one pending wake of the receive thread (endpoint's receive thread).
  void Notify() override;

  // The stream's endpoint (held until the destructor ends) and the port it
  // is bound to (0 before it is bound).
  UdpEndPoint* Endpoint() const { return endpoint_; }
  uint16_t LocalPort() const;
  // The media server the stream was opened with (host byte order).
  uint32_t PeerAddress() const { return peer_address_; }
  uint16_t PeerPort() const { return peer_port_; }
  // The milliseconds the encode thread waits between two pictures.
  void SetEncodeIntervalMs(int32_t ms) { encode_interval_ms_.store(ms); }
  // Frames that failed to decode or convert so far.
  uint64_t DecodeFailures() const { return decode_failures_.load(); }
  // Frames dropped because their source's decoding was behind.
  uint64_t FramesSkipped() const { return pool_->Skipped(); }
  // The RTP timestamp of the last complete frame taken from the receiver.
  uint32_t LastFrameStamp() const { return last_frame_stamp_.load(); }
  // Complete frames taken from the receiver, frames it gave up as broken,
  // and pictures put into a pane, so far.
  uint64_t FramesReceived() const { return frames_received_.load(); }
  uint64_t FramesBroken() const { return frames_broken_.load(); }
  uint64_t PicturesShown() const { return pictures_shown_.load(); }
  // What the decode pool did with the frames handed over.
  VideoDecodePool::Counts DecodeCounts() const { return pool_->Counted(); }
  // True while no frame handed over waits for its decoder or is decoded.
  bool DecodeIdle() const { return pool_->Idle(); }

 private:
  void ReceiveLoop();
  // Up to kReadsPerWake reads; true when the queue may hold more.
  bool ReadFrames();
  // stamp: the frame's RTP timestamp, kept with its picture.
  void HandleCompleteFrame(uint32_t stamp);
  // Hands the frame in the receive buffer to the slot's lane; 0, or -1 when
  // it is too short to be a frame.
  int SubmitFrame(int32_t slot, uint32_t stamp);
  // A decode worker: decodes one frame of the slot's source and shows it in
  // the slot's pane, when the wall has one it can draw in.
  VideoDecodePool::Picture DecodeAndShow(int32_t slot, const VideoDecodePool::Frame& frame);
  int OpenDecoder(int width, int height);
  void CloseDecoders();

  void EncodeLoop();
  int EncodeOnce();
  int OpenEncoder(const EncoderSettings& settings);

  std::atomic<bool> running_{true};
  std::atomic<bool> enabled_{true};
  std::atomic<bool> threads_started_{false};
  std::atomic<int32_t> send_value_a_{0};
  std::atomic<int32_t> send_value_b_{0};
  std::atomic<int32_t> last_frame_time_{0};
  std::atomic<int32_t> frames_per_second_{0};
  std::atomic<uint64_t> decode_failures_{0};
  std::atomic<uint64_t> frames_received_{0};
  std::atomic<uint64_t> frames_broken_{0};
  std::atomic<uint64_t> pictures_shown_{0};
  std::atomic<uint32_t> last_frame_stamp_{0};
  std::atomic<int32_t> encode_interval_ms_{1000};

  std::thread receive_thread_;
  std::thread encode_thread_;

  // Wakes of the receive thread.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  int pending_wakes_ = 0;

  // Receive side, under decoder_mu_ (sizes written under it, read anywhere).
  std::mutex decoder_mu_;
  // Width and height together: a picture is never made with the width of
  // one size and the height of another. Kept as one 64-bit word (width high,
  // height low), which every compiler makes lock-free without libatomic; an
  // atomic of the struct itself needs libatomic under clang.
  struct DisplaySize {
    int width = 0;
    int height = 0;
  };
  static uint64_t PackDisplaySize(DisplaySize size);
  static DisplaySize UnpackDisplaySize(uint64_t packed);
  DisplaySize LoadDisplaySize() const { return UnpackDisplaySize(display_size_.load()); }
  static_assert(std::atomic<uint64_t>::is_always_lock_free);
  std::atomic<uint64_t> display_size_{0};
  std::atomic<int> decoder_width_{0};
  std::atomic<int> decoder_height_{0};
  std::atomic<bool> decoder_available_{false};
  int32_t receive_fill_ = 0;
  std::vector<uint8_t> receive_buffer_;  // kReceiveCapacity + the decoder's input padding
  std::unique_ptr<RecvVideoTransaction> receiver_;

  // One source's decoding: used by one decode worker at a time (the pool
  // runs a lane's frames one after another).
  struct Source {
    std::unique_ptr<H264Decoder> decoder;
  };
  std::array<Source, kVideoSlotCount> sources_;
  VideoDisplay display_;
  // The pictures made for the panes, used again once shown and painted.
  const std::shared_ptr<PanePicturePool> pictures_;
  std::unique_ptr<VideoDecodePool> pool_;

  // Send side, under encoder_mu_.
  std::mutex encoder_mu_;
  std::condition_variable encoder_cv_;
  EncoderSettings encoder_request_;
  std::unique_ptr<H264Encoder> encoder_;
  std::vector<uint8_t> encoder_picture_;
  std::vector<uint8_t> camera_buffer_;
  SwsContext* camera_scaler_ = nullptr;
  int64_t pending_picture_ = 0;
  int64_t frame_index_ = 0;
  int32_t frames_in_window_ = 0;
  int64_t window_start_ms_ = -1;
  std::unique_ptr<SendVideoTransaction> sender_;
  std::unique_ptr<AndroidVideoTransaction> mobile_sender_;

  const uint32_t peer_address_;
  const uint16_t peer_port_;
  UdpEndPoint* endpoint_ = nullptr;
};

}  // namespace media
