/*
 * Runs one video stream: the constructor takes a UDP endpoint and builds the receive transaction
 * and both senders, each under its side's lock, and Start launches the decode pool's workers, the
 * receive thread and the encode thread. On the receive side, Notify counts a wake, ReceiveLoop
 * wakes and calls ReadFrames, which gathers frame parts in receive_buffer_ and passes each
 * complete frame through HandleCompleteFrame and SubmitFrame to the slot's lane of the pool. A
 * worker then runs DecodeAndShow, which decodes the frame, converts it into a pooled picture and
 * hands it to the display. On the send side, PushCameraFrame prepares encoder_picture_ and wakes
 * EncodeLoop, which paces the pictures and sends them through EncodeOnce. The destructor stops
 * everything before it releases the endpoint.
 */
#include "media/video/video_stream_helper.h"

#include <sys/socket.h>

#include <chrono>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

#include "media/transport/endpointpool.h"
#include "media/transport/media_clock.h"
#include "media/transport/peer_address.h"
#include "media/transport/udpendpoint.h"
#include "platform/sys/thread_name.h"

namespace media {

// The pool's callback captures this, so workers reach DecodeAndShow; the pool must be stopped
// before any member that callback uses is destroyed.
VideoStreamHelper::VideoStreamHelper(uint32_t address, uint16_t port, uint32_t ssrc, const uint8_t* extension,
                                     int32_t extension_length, int32_t extension_profile, uint16_t local_port)
    : pictures_(std::make_shared<PanePicturePool>(kPictureSpares)),
      pool_(std::make_unique<VideoDecodePool>(
          kVideoSlotCount, kDecoderInputPadding,
          [this](int slot, const VideoDecodePool::Frame& frame) { return DecodeAndShow(slot, frame); })),
      peer_address_(address),
      peer_port_(port) {
  // PushCameraFrame copies encoder_request_ when it opens an encoder at the camera's size, so this
  // bit rate applies until Configure sets another.
  encoder_request_.bit_rate = kDefaultBitRate;
  // Sizes receive_buffer_ (kReceiveCapacity plus padding) before any read can write into it, and
  // sets the decoder size to 2500 x 1200 until Configure changes it.
  OpenDecoder(kDecoderWidth, kDecoderHeight);
  EndPointPool& pool = EndPointPool::Instance();
  // Port 0: an endpoint of the stream's own. Shared with a voice session to
  // the same media server, the stream's heartbeat would merge into the
  // session's (one per destination and endpoint) and go out only with the
  // next keep-alive, and the server would not learn where the video goes.
  endpoint_ = local_port == 0
                  ? pool.AcquireOwn(&VideoPacketPool, kDefaultBacklogCapacity)
                  : pool.Acquire(local_port, kEndpointKindUdp, &VideoPacketPool, kDefaultBacklogCapacity);
  // A failed acquire leaves endpoint_ null: no RTP channel and no media server are installed, and
  // the transactions get a null endpoint.
  if (endpoint_ != nullptr) {
    pool.InstallRtp(endpoint_, kRtpChannel);
    endpoint_->AddMediaServer(Ipv4Peer(address, port));
    // Room for the key frames of a full wall arriving together (about a
    // megabyte for 16 sources of 720p) while every core decodes; the
    // system's default would drop most of them. Capped by the system.
    if (local_port == 0) {
      const int bytes = kSocketReceiveBuffer;
      setsockopt(endpoint_->SocketHandle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
  }
  {
    std::lock_guard<std::mutex> lock(decoder_mu_);
    // SetSink(this) makes the receiver call Notify; Start sets it again because Stop clears it.
    receiver_ = std::make_unique<RecvVideoTransaction>(address, port, endpoint_, &VideoPacketPool, ssrc);
    receiver_->SetSink(this);
  }
  {
    std::lock_guard<std::mutex> lock(encoder_mu_);
    sender_ = std::make_unique<SendVideoTransaction>(address, port, endpoint_, &VideoPacketPool, ssrc, extension,
                                                     extension_length, extension_profile);
    mobile_sender_ = std::make_unique<AndroidVideoTransaction>(address, port, endpoint_, &VideoPacketPool, ssrc,
                                                               extension, extension_length, extension_profile);
  }
}

// Stop comes first: once it returns, no thread or worker touches the receiver, decoders or encoder
// reset below.
VideoStreamHelper::~VideoStreamHelper() {
  Stop();
  {
    std::lock_guard<std::mutex> lock(decoder_mu_);
    receiver_.reset();
    display_.Close();
    CloseDecoders();
  }
  {
    std::lock_guard<std::mutex> lock(encoder_mu_);
    sender_.reset();
    mobile_sender_.reset();
    encoder_.reset();
    sws_freeContext(camera_scaler_);
    camera_scaler_ = nullptr;
  }
  // Last: nothing of the stream refers to the endpoint any more.
  if (endpoint_ != nullptr) {
    endpoint_->RemoveMediaServer(Ipv4Peer(peer_address_, peer_port_));
    EndPointPool::Instance().Release(endpoint_);
  }
}

// A second call returns false while threads_started_ is set. running_ is set before the threads
// start, so neither loop exits at once; the receiver starts last, when a thread already waits for
// its wakes.
bool VideoStreamHelper::Start() {
  if (threads_started_.load()) return false;
  running_.store(true);
  threads_started_.store(true);
  pool_->Start(VideoDecodeThreads());
  receive_thread_ = std::thread([this] { ReceiveLoop(); });
  encode_thread_ = std::thread([this] { EncodeLoop(); });
  std::lock_guard<std::mutex> lock(decoder_mu_);
  if (receiver_) {
    receiver_->SetSink(this);
    receiver_->Start();
  }
  return true;
}

// running_ is cleared under wake_mu_, so ReceiveLoop cannot test its predicate, miss the change
// and then sleep forever.
void VideoStreamHelper::Stop() {
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    running_.store(false);
  }
  // Without started threads there is nothing to join, but running_ stays false, so Notify ignores
  // wakes until Start.
  if (!threads_started_.load()) return;
  {
    std::lock_guard<std::mutex> lock(decoder_mu_);
    if (receiver_) {
      receiver_->Stop();
      receiver_->SetSink(nullptr);
    }
  }
  wake_cv_.notify_all();
  {
    // Taking and dropping the lock means the encode thread is either already waiting or will see
    // running_ false when it checks its predicate, so the notify below cannot fall between its
    // check and its wait.
    std::lock_guard<std::mutex> lock(encoder_mu_);
  }
  encoder_cv_.notify_all();
  // The receive thread is joined before the pool stops, so no frame is submitted to a stopping
  // pool.
  if (receive_thread_.joinable()) receive_thread_.join();
  pool_->Stop();
  if (encode_thread_.joinable()) encode_thread_.join();
  threads_started_.store(false);
}

// Any count above 0 triggers one pass of ReceiveLoop, which clears the count, so a burst of Notify
// calls costs one pass.
void VideoStreamHelper::Notify() {
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    if (!running_.load()) return;
    ++pending_wakes_;
  }
  wake_cv_.notify_one();
}

uint16_t VideoStreamHelper::LocalPort() const { return endpoint_ != nullptr ? endpoint_->BoundPort() : 0; }

void VideoStreamHelper::SetDisplay(post::WindowId owner, std::shared_ptr<gfx::PaneBoard> board) {
  std::lock_guard<std::mutex> lock(decoder_mu_);
  display_.SetTarget(owner, std::move(board));
}

// Width high, height low: 1280 x 720 packs to 0x00000500000002D0; unpacking splits the same two
// halves.
uint64_t VideoStreamHelper::PackDisplaySize(DisplaySize size) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(size.width)) << 32) | static_cast<uint32_t>(size.height);
}

VideoStreamHelper::DisplaySize VideoStreamHelper::UnpackDisplaySize(uint64_t packed) {
  return DisplaySize{static_cast<int>(static_cast<uint32_t>(packed >> 32)), static_cast<int>(static_cast<uint32_t>(packed))};
}

// Sizes of 0 or below are ignored; readers load the packed word without the lock.
void VideoStreamHelper::SetDisplaySize(int width, int height) {
  if (width <= 0 || height <= 0) return;
  std::lock_guard<std::mutex> lock(decoder_mu_);
  display_size_.store(PackDisplaySize(DisplaySize{width, height}));
}

void VideoStreamHelper::SetRawMode(int32_t value_a, int32_t value_b) {
  send_value_a_.store(value_a);
  send_value_b_.store(value_b);
}

void VideoStreamHelper::Configure(int width, int height, int bit_rate, const std::string& preset,
                                  const std::string& tune) {
  // The product is taken in 64 bits; 1920 x 1080 (2,073,600) passes, and 2500 x 1200 (exactly
  // 3,000,000) passes too.
  if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > kMaxConfiguredPixels) return;
  {
    std::lock_guard<std::mutex> lock(decoder_mu_);
    // Only the pixel count is compared: 720 x 1280 after 1280 x 720 keeps the decoders; they are
    // also reopened when H.264 decoding was found missing.
    if (!decoder_available_.load() || static_cast<int64_t>(width) * height !=
                                           static_cast<int64_t>(decoder_width_.load()) * decoder_height_.load()) {
      // The workers own the decoders while they run: they stop for the change.
      const bool started = threads_started_.load();
      if (started) pool_->Stop();
      OpenDecoder(width, height);
      if (started) pool_->Start(VideoDecodeThreads());
    }
  }
  std::lock_guard<std::mutex> lock(encoder_mu_);
  const EncoderSettings wanted{width, height, bit_rate, preset, tune};
  encoder_request_ = wanted;
  // encoder_request_ is stored even when the encoder is kept, so a later camera reopen uses the
  // latest bit rate, preset and tune.
  if (!encoder_ || !(encoder_->Settings() == wanted)) OpenEncoder(wanted);
}

// ---- receive side -------------------------------------------------------

int VideoStreamHelper::OpenDecoder(int width, int height) {
  // Drops every slot's decoder (DecodeAndShow reopens each at the new size on its next frame) and,
  // through receive_fill_ = 0, any partly gathered frame.
  CloseDecoders();
  decoder_width_.store(width);
  decoder_height_.store(height);
  receive_buffer_.assign(static_cast<size_t>(kReceiveCapacity) + kDecoderInputPadding, 0);
  // Each slot opens its own context on its first frame; here only whether
  // FFmpeg can decode H.264 at all.
  decoder_available_.store(avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr);
  return decoder_available_.load() ? 0 : -1;
}

// With the pool's workers stopped (or never started).
void VideoStreamHelper::CloseDecoders() {
  for (Source& source : sources_) source.decoder.reset();
  receive_fill_ = 0;
}

// Wakes are cleared before reading, so a Notify during ReadFrames causes another pass; when
// ReadFrames reports more, the loop raises its own wake without notifying, being the only waiter.
void VideoStreamHelper::ReceiveLoop() {
  sys::NameThisThread("video-recv");
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wake_mu_);
      wake_cv_.wait(lock, [this] { return pending_wakes_ > 0 || !running_.load(); });
      if (!running_.load()) return;
      pending_wakes_ = 0;
    }
    bool more = false;
    {
      std::lock_guard<std::mutex> lock(decoder_mu_);
      if (running_.load() && receiver_) more = ReadFrames();
    }
    if (more) {
      std::lock_guard<std::mutex> lock(wake_mu_);
      ++pending_wakes_;
    }
  }
}

// Each read appends at receive_fill_: a kPart of 1200 bytes, then a kFrame of 800, gives a
// 2000-byte frame, handled at once and then dropped from the buffer by resetting the fill.
bool VideoStreamHelper::ReadFrames() {
  for (int i = 0; i < kReadsPerWake; ++i) {
    if (!running_.load()) return false;
    int64_t timestamp = -1;
    int32_t value_a = -1;
    int32_t value_b = -1;
    const int32_t room = kReceiveCapacity - receive_fill_;
    int32_t bytes = 0;
    const FrameRead read = receiver_->ReadFrame(receive_buffer_.data() + receive_fill_, room, &bytes, &timestamp,
                                                &value_a, &value_b);
    const bool delivered = read == FrameRead::kPart || read == FrameRead::kFrame;
    // A read that wrote nothing ends this wake's reads.
    if (read == FrameRead::kNothing || (delivered && bytes == 0)) return false;
    // A broken read or a stop discards the partly gathered frame; only a broken read is counted.
    if (!delivered || !running_.load()) {
      if (!delivered) frames_broken_.fetch_add(1);
      receive_fill_ = 0;
      continue;
    }
    receive_fill_ += bytes;
    // Within 4 bytes of the capacity (a fill of 9,001,020 or more) the gathered bytes are
    // discarded, so a read never gets less than that room.
    if (receive_fill_ + 4 >= kReceiveCapacity) receive_fill_ = 0;
    if (read == FrameRead::kPart) continue;  // the rest of the frame is still on its way
    frames_received_.fetch_add(1);
    HandleCompleteFrame(static_cast<uint32_t>(timestamp));
    last_frame_stamp_.store(static_cast<uint32_t>(timestamp));
    receive_fill_ = 0;
    TimeOfDay now;
    LocalTimeOfDay(&now);
    last_frame_time_.store(now.seconds);
  }
  return true;
}

// Runs under decoder_mu_ from ReadFrames. A source without a slot (SlotOf below 0) is dropped
// here.
void VideoStreamHelper::HandleCompleteFrame(uint32_t stamp) {
  // Raw delivery: frames are not decoded while send value B is set.
  if (send_value_b_.load() != 0) return;
  VideoSlotTable& slots = VideoSlots();
  slots.NoteCaptionSource(receiver_->CurrentSlot(), receiver_->CurrentSource());
  slots.RebuildIfReassigned();
  const int32_t slot = slots.SlotOf(receiver_->CurrentSource());
  if (slot >= 0) SubmitFrame(slot, stamp);
}

// A display smaller than 2 pixels either way, a stop or no decoder answers 0 without submitting;
// fewer than 3 gathered bytes answer -1. HandleCompleteFrame ignores the result.
int VideoStreamHelper::SubmitFrame(int32_t slot, uint32_t stamp) {
  const DisplaySize display = LoadDisplaySize();
  if (!running_.load() || !decoder_available_.load() || display.width < 2 || display.height < 2) return 0;
  if (receive_fill_ < 3) return -1;
  // A slot past the last pane of any wall is never shown.
  if (slot < 0 || slot >= kVideoSlotCount) return 0;
  pool_->Submit(slot, receive_buffer_.data(), receive_fill_, stamp);
  return 0;
}

// Runs on a pool worker without any helper lock. A failed Open leaves the decoder null, so the
// slot's next frame tries again.
VideoDecodePool::Picture VideoStreamHelper::DecodeAndShow(int32_t slot, const VideoDecodePool::Frame& frame) {
  using Picture = VideoDecodePool::Picture;
  if (!running_.load()) return Picture::kNone;
  Source& source = sources_[static_cast<size_t>(slot)];
  if (!source.decoder) {
    source.decoder = std::make_unique<H264Decoder>();
    if (source.decoder->Open(decoder_width_.load(), decoder_height_.load()) != 0) {
      source.decoder.reset();
      return Picture::kNone;
    }
  }
  const AVFrame* picture = source.decoder->Decode(frame.buffer.get(), frame.length);
  if (picture == nullptr) {
    decode_failures_.fetch_add(1);
    return Picture::kNone;
  }
  // Made at the size the pane shows it: the painter only copies it. A pane
  // too small to show anything still decodes, for the pictures after. Not
  // the picture the pane shows or a paint holds: the pool hands out only
  // pictures nobody holds.
  const DisplaySize display = LoadDisplaySize();
  const int draw_width = VideoDisplay::DrawWidth(display.width);
  const int draw_height = VideoDisplay::DrawHeight(display.height);
  if (draw_width < 1 || draw_height < 1) return Picture::kUnshown;
  std::shared_ptr<gfx::PanePicture> ready = pictures_->Take(draw_width, draw_height);
  // A missing pooled picture or a failed conversion counts as a decode failure, and the frame goes
  // unshown.
  if (!ready || !source.decoder->ConvertToPanePicture(picture, draw_width, draw_height, ready.get())) {
    decode_failures_.fetch_add(1);
    return Picture::kUnshown;
  }
  ready->stamp = frame.stamp;
  // Not shown also when the wall has no pane for the slot (more members
  // send than it has panes).
  if (!running_.load() || !display_.Show(slot, std::move(ready), display.width, display.height)) {
    return Picture::kUnshown;
  }
  pictures_shown_.fetch_add(1);
  return Picture::kShown;
}

// ---- send side ----------------------------------------------------------

int VideoStreamHelper::OpenEncoder(const EncoderSettings& settings) {
  // The old encoder goes first; both buffers take 2·w·h + 1024 bytes (640 x 480: 615,424). When
  // Open fails, encoder_ stays null, the buffers keep the new size and -1 is returned.
  encoder_.reset();
  const int64_t size = 2LL * settings.width * settings.height + 1024;
  encoder_picture_.assign(static_cast<size_t>(size), 0);
  camera_buffer_.assign(static_cast<size_t>(size), 0);
  auto encoder = std::make_unique<H264Encoder>();
  if (encoder->Open(settings) != 0) return -1;
  encoder_ = std::move(encoder);
  frames_in_window_ = 0;
  frames_per_second_.store(0);
  window_start_ms_ = -1;
  return 0;
}

// Holds encoder_mu_ except while waiting. The first wait paces (1000 ms by default: at most one
// picture per second) and rereads the interval each pass; the second waits for a pushed picture.
void VideoStreamHelper::EncodeLoop() {
  sys::NameThisThread("video-encode");
  std::unique_lock<std::mutex> lock(encoder_mu_);
  while (running_.load()) {
    // At most one picture per interval; a stop ends the wait at once.
    encoder_cv_.wait_for(lock, std::chrono::milliseconds(encode_interval_ms_.load()),
                         [this] { return !running_.load(); });
    if (!running_.load()) break;
    encoder_cv_.wait(lock, [this] { return !running_.load() || pending_picture_ > 0; });
    if (!running_.load()) break;
    EncodeOnce();
    // Pushes need the lock held through EncodeOnce, so a newer push overwrites encoder_picture_
    // and only the latest picture is encoded.
    pending_picture_ = 0;
  }
}

int VideoStreamHelper::EncodeOnce() {
  if (!sender_ || !encoder_) return -1;
  const int64_t now = MonotonicMs();
  if (window_start_ms_ < 0) window_start_ms_ = now;
  // The presentation time steps 50 per picture (picture 3: 150); the index advances even when the
  // encoder yields nothing.
  const std::vector<uint8_t> frame = encoder_->Encode(encoder_picture_.data(), frame_index_ * 1000 / 20);
  ++frame_index_;
  if (frame.empty()) return -1;
  const uint32_t timestamp = WallClockMs();
  const int32_t a = send_value_a_.load();
  const int32_t b = send_value_b_.load();
  if (sender_->SendFrame(frame.data(), static_cast<int32_t>(frame.size()), &timestamp, &a, &b) != 0) return -1;
  ++frames_in_window_;
  // The count is published once more than 999 ms passed since the window's first send: started at
  // 10,000, a send at 11,000 publishes it, and the next send starts a new window.
  if (now - window_start_ms_ > 999) {
    frames_per_second_.store(frames_in_window_);
    frames_in_window_ = 0;
    window_start_ms_ = -1;
  }
  return 0;
}

// Dropped when disabled, stopped, null or not positive in size. A camera size unlike the encoder's
// reopens it at that size with the requested rate, preset and tune; odd sizes are dropped only
// after that reopen.
void VideoStreamHelper::PushCameraFrame(const uint8_t* nv21, int width, int height, int rotation) {
  if (nv21 == nullptr || !enabled_.load() || !running_.load() || width <= 0 || height <= 0) return;
  std::lock_guard<std::mutex> lock(encoder_mu_);
  if (camera_buffer_.empty() || !running_.load()) return;
  if (!encoder_ || encoder_->Settings().width != width || encoder_->Settings().height != height) {
    EncoderSettings settings = encoder_request_;
    settings.width = width;
    settings.height = height;
    OpenEncoder(settings);
  }
  if (!encoder_) return;
  const int64_t bytes = Yuv420Bytes(width, height);
  if (bytes > static_cast<int64_t>(camera_buffer_.size()) || (width % 2) != 0 || (height % 2) != 0) return;
  RotateNv21(nv21, width, height, rotation, camera_buffer_.data());
  // Rotations 1 and 2 swap the sides: a 640 x 480 frame turned by 1 enters the scaler as 480 x 640
  // and is scaled to the encoder's size.
  const bool turned = rotation == 1 || rotation == 2;
  const int in_w = turned ? height : width;
  const int in_h = turned ? width : height;
  const EncoderSettings& target = encoder_->Settings();
  if (!Nv21ToYuv420(&camera_scaler_, camera_buffer_.data(), in_w, in_h, encoder_picture_.data(), target.width,
                    target.height)) {
    return;
  }
  // Only whether this is above 0 matters to EncodeLoop.
  pending_picture_ = bytes;
  encoder_cv_.notify_all();
}

// Needs encoder_picture_ sized (by OpenEncoder or BeginChunkedFrame) and a chunk over 2 bytes; the
// current send values go with it and the send's result is ignored.
void VideoStreamHelper::SendChunk(const uint8_t* chunk, int32_t length, uint32_t timestamp) {
  std::lock_guard<std::mutex> lock(encoder_mu_);
  if (encoder_picture_.empty() || !mobile_sender_ || !enabled_.load() || length <= 2) return;
  const int32_t a = send_value_a_.load();
  const int32_t b = send_value_b_.load();
  mobile_sender_->SendFrame(chunk, length, &timestamp, &a, &b);
}

// Resizes encoder_picture_ to 2·w·h + 1024 when its size differs, which lets SendChunk pass, then
// calls the mobile sender with no data and null pointers.
void VideoStreamHelper::BeginChunkedFrame(int width, int height) {
  std::lock_guard<std::mutex> lock(encoder_mu_);
  const int64_t size = 2LL * width * height + 1024;
  if (width > 0 && height > 0 && static_cast<int64_t>(encoder_picture_.size()) != size) {
    encoder_picture_.assign(static_cast<size_t>(size), 0);
  }
  if (mobile_sender_) mobile_sender_->SendFrame(nullptr, 0, nullptr, nullptr, nullptr);
}

}  // namespace media
