#include "media/voice/outgoing_transaction.h"

#include <cstring>
#include <mutex>

#include "media/voice/audio_device_manager.h"
#include "media/record/call_record_index.h"
#include "media/record/recording_claim.h"
#include "media/voice/codec_factory.h"
#include "media/transport/endpointpool.h"
#include "media/voice/frame_list.h"
#include "media/transport/media_clock.h"
#include "media/transport/rtpobject.h"
#include "media/transport/rtpprotocol.h"
#include "media/voice/stream_scheduler.h"
#include "media/transport/transmittable.h"
#include "media/transport/udpendpoint.h"
#include "platform/sys/log.h"
#include "platform/sys/random_id.h"
#include "platform/sys/text_convert.h"

namespace media {

namespace {

// The last talk that failed, so that CheckTalk can answer for it after the
// scheduler has deleted it.
std::mutex g_failure_mu;
uint32_t g_failed_ssrc = 0;
int g_failure = 0;

// A talk's recording is named by its SSRC as signed decimal.
std::string SsrcText(uint32_t ssrc) { return std::to_string(static_cast<int32_t>(ssrc)); }

}  // namespace

void NoteTalkFailure(uint32_t ssrc, int code) {
  std::lock_guard<std::mutex> hold(g_failure_mu);
  if (code != 0) {
    g_failed_ssrc = ssrc;
    g_failure = code;
  } else if (g_failed_ssrc == ssrc) {
    g_failed_ssrc = 0;
    g_failure = 0;
  }
}

int TalkFailure(uint32_t ssrc) {
  std::lock_guard<std::mutex> hold(g_failure_mu);
  return g_failure != 0 && g_failed_ssrc == ssrc ? g_failure : 0;
}

int PushVoicePacket(IOQueue* queue, MemoryPool* pool, VoicePacketLayout* layout, uint8_t* buffer,
                    uint32_t capacity, uint8_t payload_type, uint32_t timestamp, uint32_t payload_length,
                    int32_t marker) {
  auto* packet = new BuiltRtpObject(buffer, capacity, pool);
  packet->SetPayloadType(payload_type);
  packet->SetSsrc(layout->ssrc);
  packet->SetSequenceNumber(layout->sequence++);
  packet->SetTimestamp(timestamp);
  packet->SetPayload(static_cast<uint32_t>(layout->payload_offset), payload_length);
  if (layout->extension_words > 0 && !layout->extension.empty()) {
    packet->SetExtension(layout->extension_profile, static_cast<uint16_t>(layout->extension_words),
                         layout->extension.data());
  }
  packet->SetMarker(marker);
  packet->SetProtocolId(kRtpProtocolId);
  auto* item = new Transmittable(kRtpChannel, queue->PeerAddress(), packet);
  if (queue->Push(item) == 0) return 1;
  ReleaseItem(item);  // the packet gives its buffer back to the pool, once
  return 0;
}

int TransactionPCMComsumer::Consume(const PcmFormat& format, const uint8_t* pcm, uint32_t samples) {
  if (encoder_ == nullptr) return -1;
  const uint32_t bytes = static_cast<uint32_t>(format.bits_per_sample / 8) * samples;
  if (!encoder_->Input(pcm, bytes)) return -1;
  const int32_t payload_type = AudioPayloadType(encoder_->Kind(), encoder_->SampleRate());
  const uint32_t capacity = static_cast<uint32_t>(layout_->payload_offset + layout_->max_payload);
  while (encoder_->HasFrame()) {
    uint8_t* buffer = pool_->Alloc(capacity);
    if (buffer == nullptr) break;
    auto* list = new FrameList(buffer, capacity, static_cast<uint32_t>(layout_->header_length), nullptr, 1);
    if (list->Valid() != 1) {
      pool_->Free(buffer);
      delete list;
      break;
    }
    list->SetTimestamp(WallClockMs());
    if (encoder_->Encode(list) != 0) {
      pool_->Free(buffer);
      delete list;
      break;
    }
    PushVoicePacket(queue_, pool_, layout_, buffer, capacity, static_cast<uint8_t>(payload_type),
                    static_cast<uint32_t>(list->Timestamp()), list->PayloadLength(), 0);
    delete list;
  }
  return 0;
}

OutgoingTransaction::OutgoingTransaction(const sockaddr_in& peer, UdpEndPoint* endpoint, MemoryPool* pool,
                                         const std::wstring& recording_dir, const TalkConfig& config,
                                         int32_t own_user_id, const std::string& called)
    : pool_(pool) {
  Init(peer, endpoint, recording_dir, config, own_user_id, called);
}

OutgoingTransaction::OutgoingTransaction(const sockaddr_in& peer, UdpEndPoint* endpoint, MemoryPool* pool,
                                         const std::wstring& recording_dir, uint32_t ssrc,
                                         const uint8_t* extension, uint32_t extension_length,
                                         uint16_t extension_profile)
    : pool_(pool) {
  TalkConfig config;
  config.ssrc = ssrc;
  config.codec_kind = -1;
  config.codec_class = -1;
  config.quality = 8;
  config.extension = extension;
  config.extension_length = extension_length;
  config.extension_profile = extension_profile;
  Init(peer, endpoint, recording_dir, config, 0, std::string());
}

void OutgoingTransaction::Reset() {
  layout_ = VoicePacketLayout{};
  recorder_handle_ = 0;
  encoder_.reset();
  consumer_.reset();
  queue_.reset();
  state_.store(kTalkCreated);
}

void OutgoingTransaction::Init(const sockaddr_in& peer, UdpEndPoint* endpoint, const std::wstring& recording_dir,
                               const TalkConfig& given, int32_t own_user_id, const std::string& called) {
  Reset();
  TalkConfig config = given;
  config.codec_kind = 1;
  AudioCodecParams params{};
  params.sample_rate = 8000;
  params.bit_rate = (config.codec_class == 2 || config.codec_class == 3) ? 15000 : 12000;
  params.samples_per_encode = 1600;
  encoder_ = CreateEncoder(1, params);
  if (!encoder_) return;

  endpoint_ = endpoint;
  queue_ = std::make_unique<IOQueue>(kRtpChannel, peer);
  recording_dir_.clear();
  recording_path_.clear();
  record_filter_.reset();

  // The path is built to its real length; a directory of 200 characters or
  // more is refused rather than cut.
  if (!recording_dir.empty() && recording_dir.size() < kMaxRecordingDirChars) {
    recording_dir_ = sys::WideToUtf8(recording_dir);
    // The name the talk wants; when it is taken at the start, the talk
    // records under the name it then claims.
    recording_path_ = recording_dir_ + "/" + SsrcText(config.ssrc) + ".sil";
    // The file and the index entry are made when the talk starts: a talk the
    // scheduler refuses leaves neither an empty file nor an entry behind.
    index_path_ = recording_path_.substr(0, recording_path_.rfind('/') + 1) + "json.json";
    own_user_id_ = own_user_id;
    called_ = called;
  }

  if (config.extension != nullptr && config.extension_length > 0) {
    sys::Log(sys::LogLevel::Debug, "voice", "RTP header extension of %d bytes",
             static_cast<int>(config.extension_length));
    // The RTP length field counts 16-bit words of 32 bits; a longer extension
    // cannot be carried and is left out.
    const uint32_t words = (config.extension_length + 3) / 4;
    if (words <= 0xFFFF) {
      layout_.extension_words = static_cast<int32_t>(words);
      layout_.extension_profile = config.extension_profile;
      layout_.extension.assign(words * 4, 0);
      std::memcpy(layout_.extension.data(), config.extension, config.extension_length);
    }
  }

  layout_.ssrc = config.ssrc;
  layout_.sequence = 0;
  RtpHeaderLayout header{layout_.extension_words, 0};
  layout_.header_length = RtpHeaderLength(&header);
  layout_.payload_offset = layout_.header_length;
  layout_.max_payload = static_cast<int32_t>(encoder_->MaxPayloadSize());

  consumer_ = std::make_unique<TransactionPCMComsumer>(encoder_.get(), queue_.get(), pool_, &layout_);
  queue_->Subscribe(&observer_);
  state_.store(kTalkInitialised);
}

OutgoingTransaction::~OutgoingTransaction() {
  // Capture first: the consumer must not be called once it is gone.
  if (recorder_handle_ != 0) StopCapture();
  if (queue_) {
    // Waits for a send of this queue in progress; afterwards no endpoint
    // thread touches the queue, its packets or the extension they borrow.
    if (endpoint_ != nullptr) EndPointPool::Instance().RemoveSendQueue(endpoint_, queue_.get());
    queue_->Unsubscribe(&observer_);
    queue_.reset();
  }
  consumer_.reset();
  encoder_.reset();
  record_filter_.reset();
}

int OutgoingTransaction::Start() {
  if (endpoint_ == nullptr) return kTalkNoEndpoint;
  if (!queue_) return kTalkNoQueue;
  // A talk that could capture nothing is refused here, before it records
  // anything, so that StartTalk tells its caller.
  if (const int device = AudioDeviceManager::Instance().PrepareCapture(); device != 0) {
    failure_.store(device);
    NoteTalkFailure(layout_.ssrc, device);
    return device;
  }
  if (!recording_dir_.empty() && !record_filter_) StartRecording();
  // After the recording, which may have changed the SSRC that StartTalk
  // answers and CheckTalk is then asked about.
  NoteTalkFailure(layout_.ssrc, 0);
  EndPointPool::Instance().AddSendQueue(endpoint_, queue_.get());
  queue_->Enable();
  state_.store(kTalkStarted);
  return 0;
}

void OutgoingTransaction::StartRecording() {
  // No packet has been built yet, so the SSRC can still change: nothing
  // relies on its value, and every packet of the talk carries the one its
  // recording is named by.
  ClaimedRecording claimed = ClaimRecording(recording_dir_, kOwnTalkPlainNames, [this](int attempt) {
    if (attempt > 0) layout_.ssrc = sys::RandomId();
    return SsrcText(layout_.ssrc);
  });
  if (!claimed.filter) {
    recording_path_.clear();
    return;
  }
  record_filter_ = std::move(claimed.filter);
  recording_path_ = claimed.path;
  queue_->AddFilter(record_filter_.get());
  WriteCallRecordJson(index_path_, claimed.file_name, own_user_id_, called_);
}

bool OutgoingTransaction::IsStarted() { return state_.load() == kTalkStarted; }

int OutgoingTransaction::Record() {
  if (!encoder_) return kTalkNoQueue;
  PcmFormat format;
  encoder_->GetFormat(&format);
  AudioDeviceManager& device = AudioDeviceManager::Instance();
  uint32_t handle = 0;
  int result = device.OpenRecorder(format, consumer_.get(), &handle);
  if (result == 0) result = device.StartRecorder(handle);
  if (result == 0) {
    recorder_handle_ = handle;
    state_.store(kTalkRecording);
    return 0;
  }
  if (handle != 0) device.StopRecorder(handle);
  // The recorder busy with a talk that is still ending: the next pass tries
  // again. Any other failure is the device's: the talk ends (paused, it is
  // stopped at the next pass) rather than try the device at every pass.
  if (result != kDeviceNoGrant) Fail(result);
  return result;
}

void OutgoingTransaction::Fail(int code) {
  failure_.store(code);
  NoteTalkFailure(layout_.ssrc, code);
  state_.store(kTalkPaused);
  StreamScheduler::Instance().Wake();
}

int OutgoingTransaction::Pause(int) {
  state_.store(kTalkPaused);
  if (recorder_handle_ == 0) return kDeviceBadHandle;
  return AudioDeviceManager::Instance().PauseRecorder(recorder_handle_);
}

bool OutgoingTransaction::IsIdle() {
  AudioDeviceManager& device = AudioDeviceManager::Instance();
  const int state = state_.load();
  // A capture device that stopped delivering would hold the talk, and with it
  // every later talk, for ever: the talk ends with an error.
  if ((state == kTalkRecording || state == kTalkPaused) && recorder_handle_ != 0 && device.CaptureStalled()) {
    Fail(kDeviceCaptureStalled);
    return true;
  }
  return state == kTalkPaused && device.IsRecording() == 0;
}

int OutgoingTransaction::StopCapture() {
  if (recorder_handle_ == 0) return kDeviceBadHandle;
  AudioDeviceManager& device = AudioDeviceManager::Instance();
  const int result = failure_.load() == kDeviceCaptureStalled ? device.AbandonRecorder(recorder_handle_)
                                                               : device.StopRecorder(recorder_handle_);
  recorder_handle_ = 0;
  return result;
}

void OutgoingTransaction::Stop() {
  StopCapture();
  state_.store(kTalkStopped);
  stopped_at_ms_ = MonotonicMs();
  if (SendEndAndClose(0) == 0) StreamScheduler::Instance().Wake();
}

void OutgoingTransaction::Cut() {
  // The capture thread pushes no packet once this returns.
  StopCapture();
  state_.store(kTalkStopped);
  if (queue_) queue_->SetCloseState(kCloseTimedOut);
}

bool OutgoingTransaction::IsQueueDone() {
  if (IsFinished() == 1) return true;
  // A queue nobody pops (its endpoint went away) would hold the talk, and
  // with it every later talk, for ever.
  if (queue_ && state_.load() == kTalkStopped && MonotonicMs() - stopped_at_ms_ >= kDrainLimitMs) {
    queue_->SetCloseState(kCloseTimedOut);
    return true;
  }
  return false;
}

void OutgoingTransaction::OnQueueEvent() {
  if (IsFinished() == 1) StreamScheduler::Instance().Wake();
}

int OutgoingTransaction::IsFinished() const {
  if (!queue_) return 0;
  const int state = queue_->CloseState();
  return (state == kCloseClosed || state == kCloseTimedOut) ? 1 : 0;
}

int OutgoingTransaction::SendControlPacket(int32_t marker) {
  if (!queue_ || queue_->IsOpen() == 0) return 0;
  const uint32_t extra = marker == 1 ? kEndPacketPayload : 0;
  const uint32_t capacity = static_cast<uint32_t>(layout_.payload_offset + layout_.max_payload) + extra;
  uint8_t* buffer = pool_->Alloc(capacity);
  if (buffer == nullptr) return 0;
  std::memset(buffer, 0, capacity);
  const int32_t type = marker == 1 && encoder_ ? AudioPayloadType(encoder_->Kind(), encoder_->SampleRate()) : 0;
  PushVoicePacket(queue_.get(), pool_, &layout_, buffer, capacity, static_cast<uint8_t>(type < 0 ? 0 : type),
                  WallClockMs(), extra, marker);
  return 1;
}

int OutgoingTransaction::SendEndAndClose(uint32_t close_delay_ms) {
  if (!queue_) return kTalkNoSendQueue;
  SendControlPacket(1);
  SendControlPacket(1);
  // The queue takes nothing more, but what it holds, the end packets above
  // included, is still sent: popping it empty ends it (IOQueue::Pop). A queue
  // already empty ends here.
  queue_->Close();
  if (close_delay_ms != 0) return queue_->StartCloseTimer(close_delay_ms) != 0 ? kErrQueueClosing : 0;
  if (queue_->Empty() && queue_->CloseState() == kCloseRunning) queue_->SetCloseState(kCloseClosed);
  return 0;
}

}  // namespace media
