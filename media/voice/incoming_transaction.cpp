#include "media/voice/incoming_transaction.h"

#include <cstring>
#include <utility>

#include "media/voice/audio_device_manager.h"
#include "media/record/call_record_index.h"
#include "media/record/recording_claim.h"
#include "media/voice/codec_factory.h"
#include "media/transport/endpointpool.h"
#include "media/voice/evrc_decoder.h"
#include "media/voice/frame_list.h"
#include "media/transport/media_clock.h"
#include "media/transport/payload_types.h"
#include "media/transport/rtpobject.h"
#include "media/shell_hooks.h"
#include "media/voice/stream_scheduler.h"
#include "media/transport/transmittable.h"
#include "media/transport/udpendpoint.h"
#include "platform/sys/text_convert.h"

namespace media {
namespace {

// Free samples the feeder wants before it decodes another packet (a 200-ms
// packet at the highest rate decodes to 4800).
constexpr uint32_t kFeedMinFreeSamples = 16000;

bool StreamOver(int stream_state) { return stream_state == kStreamEnded || stream_state == kStreamIdleTwice; }

// Whether what the ring holds already plays for longer than the stale
// bound: a packet decoded behind it would be heard that much later, and a
// talk heard that late is no use (the bound a waiting talk is dropped at).
// Audio never piles up faster than it plays but for a server that sends
// faster than real time (a storm of one-packet talks, each taken into the
// talk listened to): without this bound it kept every later talker behind
// minutes of audio.
bool RingPlaysTooLong(const PcmFormat& format, const UnitCircleBuffer& ring) {
  if (format.sample_rate <= 0) return false;
  return static_cast<int64_t>(ring.FillCount()) * 1000 / format.sample_rate > kIncomingStaleWaitMs;
}

}  // namespace

int SSRCMatcher::Match(Transmittable* item) {
  const auto* rtp = item != nullptr ? AsRtp(item->Packet()) : nullptr;
  return rtp != nullptr && rtp->Ssrc() == ssrc_ ? 1 : 0;
}

int LastPacket::Judge(Transmittable* item) {
  const auto* rtp = item != nullptr ? AsRtp(item->Packet()) : nullptr;
  return (rtp != nullptr && rtp->ProtocolId() == kRtpProtocolId && EndsTalk(*rtp)) ? 1 : 0;
}

// ---- feeder ----

TransactionPCMFeeder::~TransactionPCMFeeder() { ReleaseItem(held_); }

int TransactionPCMFeeder::Feed(const PcmFormat& format, UnitCircleBuffer* buffer) {
  if (buffer == nullptr || queue_ == nullptr) return 0;
  while (buffer->FreeSpace() >= kFeedMinFreeSamples) {
    Transmittable* item = held_ != nullptr ? std::exchange(held_, nullptr) : queue_->Pop();
    if (item == nullptr) break;
    if (RingPlaysTooLong(format, *buffer)) {
      ReleaseItem(item);  // dropped unheard
      continue;
    }
    auto* rtp = AsRtp(item->Packet());
    if (rtp != nullptr && rtp->ProtocolId() == kRtpProtocolId && rtp->Payload() != nullptr &&
        rtp->PayloadLength() != 0) {
      const int32_t type = rtp->PayloadType();
      decoder_ = owner_ != nullptr ? owner_->GetDecoder(type) : nullptr;
      if (decoder_ != nullptr && decoder_->SampleRate() != format.sample_rate) {
        // Samples of another rate would play at the wrong speed: this packet
        // and the rest wait until the player runs at the decoder's rate.
        held_ = item;
        break;
      }
      FrameList view(rtp->Payload(), rtp->PayloadLength(), 0, nullptr, 1);
      view.SetCodecKind(PayloadTypeCodec(type));
      view.SetTimestamp(rtp->Timestamp());
      if (decoder_ != nullptr && (type == kPayloadEvrc8k || type == kPayloadEvrc16k)) {
        if (auto* evrc = dynamic_cast<EvrcDecoder*>(decoder_)) {
          if (rtp->PayloadLength() == 200) evrc->SetRateIndex(4);
          if (rtp->PayloadLength() == 100) evrc->SetRateIndex(3);
        }
      }
      // A frame that does not decode leaves the block with what the ring holds.
      if (decoder_ != nullptr) decoder_->Decode(&view, buffer);
    }
    ReleaseItem(item);
  }
  if (held_ != nullptr) {
    // What the player holds at the old rate plays out first.
    if (buffer->IsEmpty() && owner_ != nullptr) owner_->RequestPlayerRestart();
    return 0;
  }
  if (queue_->IsEnabled() == 0 && buffer->IsOpen()) buffer->Close();
  if (!buffer->IsEmpty()) return 0;
  if (queue_->IsEnabled() != 0) {
    queue_->OnTick();
  } else if (owner_ != nullptr) {
    owner_->MarkDrained();
  }
  return 0;
}

// ---- transaction ----

IncomingTransaction::IncomingTransaction(const sockaddr_in& peer, UdpEndPoint* endpoint, MemoryPool* pool,
                                         const std::wstring& recording_dir, uint32_t ssrc, int owner_key,
                                         uint32_t talker_id, const std::string& called,
                                         std::shared_ptr<IncomingTable> table)
    : StreamPlaySource(owner_key), table_(std::move(table)), ssrc_(ssrc), pool_(pool), matcher_(ssrc) {
  Init(peer, endpoint, recording_dir, talker_id, called);
  if (table_) table_->live.insert(this);  // the caller holds the table's lock
}

void IncomingTransaction::Init(const sockaddr_in& peer, UdpEndPoint* endpoint, const std::wstring& recording_dir,
                               uint32_t talker_id, const std::string& called) {
  talker_id_ = talker_id;
  endpoint_.store(endpoint);
  // The shell told the main window of this talker before listening, unless
  // a video call runs: then it told the video wall.
  report_ = std::make_unique<TalkReport>(talker_id, !VideoCallFlag.load());
  queue_ = std::make_unique<RTPRecvIOQueue>(kRtpChannel, peer);
  queue_->SetTalkerListener(report_.get());

  // The path is built to its real length; a directory of 200 characters or
  // more is refused rather than cut.
  if (!recording_dir.empty() && !called.empty() && recording_dir.size() < kMaxIncomingRecordingDirChars) {
    const std::string dir = sys::WideToUtf8(recording_dir);
    // The sender chose the SSRC, so it cannot be drawn again: while its name
    // is taken by an earlier recording, the talk records under the SSRC
    // digits with a drawn count ("12345-80235911").
    const std::string digits = std::to_string(static_cast<int32_t>(ssrc_));
    ClaimedRecording claimed = ClaimRecording(dir, 1, [&digits](int) { return digits; });
    if (claimed.filter) {
      record_filter_ = std::move(claimed.filter);
      recording_path_ = claimed.path;
      queue_->AddFilter(record_filter_.get());
      const std::string folder = recording_path_.substr(0, recording_path_.rfind('/') + 1);
      WriteCallRecordJson(folder + "json.json", claimed.file_name, talker_id, called);
    }
  }

  pcm_ = std::make_unique<UnitCircleBuffer>(0);
  spare_ = 0;
  feeder_ = std::make_unique<TransactionPCMFeeder>(queue_.get(), pool_, &spare_, this);
  queue_->Subscribe(&observer_);
}

IncomingTransaction::~IncomingTransaction() {
  // The session's table first: once out of it, no session can find this
  // transaction; the lock stays held until the queue is off the endpoint, so
  // that a session going away meanwhile cannot release the endpoint between.
  std::unique_lock<std::mutex> hold;
  if (table_) {
    hold = std::unique_lock<std::mutex>(table_->mu);
    table_->live.erase(this);
    auto it = table_->by_ssrc.find(ssrc_);
    if (it != table_->by_ssrc.end() && it->second == this) table_->by_ssrc.erase(it);
  }
  StopPlayback(0);
  // A talk that goes without having been closed (the scheduler refused it)
  // was shown talking all the same.
  report_->Close(ssrc_);
  if (UdpEndPoint* endpoint = endpoint_.exchange(nullptr)) EndPointPool::Instance().RemoveRecvQueue(endpoint, queue_.get());
  if (hold.owns_lock()) hold.unlock();
  // No player callback and no receive thread can reach the parts now.
  decoder_.reset();
  feeder_.reset();
  queue_.reset();
  record_filter_.reset();
  pcm_.reset();
  report_.reset();  // last: the queue and the player borrowed it
}

int IncomingTransaction::Open() {
  std::lock_guard<std::mutex> hold(lock_);
  UdpEndPoint* endpoint = endpoint_.load();
  if (!queue_ || endpoint == nullptr) return kIncomingNotReady;
  // Of the backlog this talk's packets only, chosen under the endpoint's
  // router lock as the queue goes in; everything the server sends after
  // that is the talk's, whatever its SSRC.
  queue_->SetBacklogMatcher(&matcher_);
  queue_->SetEofJudge(&end_judge_);
  queue_->Enable();
  queue_->NoteActivity(MonotonicMs());
  EndPointPool::Instance().AddRecvQueue(endpoint, queue_.get());
  opened_ms_.store(MonotonicMs());
  state_.store(kIncomingOpened);
  return 0;
}

int IncomingTransaction::Start() {
  std::lock_guard<std::mutex> hold(lock_);
  // A pass for other news may reach a talk whose wait ran out before any
  // pass polled it; once dropped it is closed, and does not start.
  DropIfStaleLocked();
  const int result = StartPlaybackLocked();
  if (result == 0 && start_time_.load() == 0) start_time_.store(WallClockMs64());
  return result;
}

int IncomingTransaction::Pause() { return StopPlayback(1); }

int IncomingTransaction::Resume() { return StartPlayback(); }

int IncomingTransaction::Close() {
  // Closed for good, also when pre-empted while it plays (a listen to
  // another talk): whatever the server sends next is not this talk's.
  KeepOnlyOwnPackets();
  // The talk's talker as shown (by now CurrentTalkerId may name the next
  // one), once: the player's stop that follows has nothing more to report.
  report_->Close(ssrc_);
  return StopPlayback(0);
}

int IncomingTransaction::Finish() {
  if (!queue_) return kIncomingNoQueue;
  return queue_->StartCloseTimer(0) != 0 ? kErrQueueClosing : 0;
}

int IncomingTransaction::IsReady() {
  return DecideWaitingTalk(Snapshot()) == WaitingTalkVerdict::kStart ? 1 : 0;
}

WaitingTalkSnapshot IncomingTransaction::Snapshot() {
  WaitingTalkSnapshot talk;
  talk.waiting = state_.load() == kIncomingOpened && queue_ != nullptr;
  if (!talk.waiting) return talk;
  talk.estimate_ms = queue_->EstimateWait();
  talk.timestamps_advance = queue_->TimestampsAdvance();
  talk.hold_reached = queue_->HoldReached();
  talk.waiting_since_ms = WaitingSinceMs();
  talk.now_ms = MonotonicMs();
  return talk;
}

int64_t IncomingTransaction::WaitingSinceMs() const {
  const int64_t opened = opened_ms_.load();
  const int64_t first = queue_ ? queue_->FirstPacketMs() : 0;
  return first != 0 && first < opened ? first : opened;
}

int IncomingTransaction::IsFinished() {
  if (!queue_) return state_.load() == kIncomingClosed ? 1 : 0;
  const int stream = queue_->StreamState();
  // A talk that ended before any voice arrived.
  if (queue_->PayloadType() == 0 && StreamOver(stream)) Stop();
  return (state_.load() == kIncomingClosed && StreamOver(stream)) ? 1 : 0;
}

void IncomingTransaction::GetStats(StreamPlayStats* stats) {
  if (stats == nullptr) return;
  StreamStats figures;
  if (queue_) queue_->FillStats(&figures);
  figures.start_time = start_time_.load();
  stats->bytes[0] = 0;
  static_assert(sizeof(StreamStats) + 1 <= sizeof(stats->bytes));
  std::memcpy(stats->bytes + 1, &figures, sizeof(figures));
}

void IncomingTransaction::SetState(int state) {
  std::lock_guard<std::mutex> hold(lock_);
  // Closed is final: a stop-current-play that comes after a detach must not
  // bring the transaction back to a state in which it is never reaped.
  if (state_.load() != kIncomingClosed) state_.store(state);
}

int IncomingTransaction::Stop() {
  std::lock_guard<std::mutex> hold(lock_);
  return StopLocked();
}

int IncomingTransaction::StopLocked() {
  if (queue_) queue_->Disable();
  state_.store(kIncomingClosed);
  // Stopped for good (pre-empted, silenced while it waited, ended before
  // any voice, detached, given up): nothing of the talk plays any more, and
  // the scheduler reaps it without closing it. Its talker shown talking is
  // told it stopped here.
  KeepOnlyOwnPackets();
  report_->Close(ssrc_);
  return 0;
}

void IncomingTransaction::Poll() {
  EndIfSilent();
  {
    std::lock_guard<std::mutex> hold(lock_);
    DropIfStaleLocked();
  }
  RestartPlayerIfAsked();
}

void IncomingTransaction::EndIfSilent() {
  if (!queue_ || queue_->IsOpen() == 0) return;
  if (MonotonicMs() - queue_->LastActivityMs() < kIncomingSilenceEndMs) return;
  // What is buffered still plays; the feeder then finds the queue over and
  // the talk drains and closes as after its end packets.
  queue_->EndStream();
}

void IncomingTransaction::DropIfStaleLocked() {
  // Opened is the state of a talk that has never played: one that played
  // (and was paused, drained or pre-empted since) is not stale.
  if (DecideWaitingTalk(Snapshot()) != WaitingTalkVerdict::kDrop) return;
  DropUnplayedLocked();
}

void IncomingTransaction::DropUnplayed() {
  std::lock_guard<std::mutex> hold(lock_);
  if (state_.load() == kIncomingOpened) DropUnplayedLocked();
}

void IncomingTransaction::DropUnplayedLocked() {
  // The talk closes for the page now, as a played one does when it closes:
  // the talker shown is told it stopped, and nothing of the talk follows.
  // The talk the shell names as talking now may be another one.
  report_->Close(ssrc_);
  StopLocked();
  // Reaped once its talk has ended: by the pass this wake brings when it has
  // ended already, else by the pass after its end (a periodic one, as its
  // disabled queue tells no one of its end packets; or the one a silence
  // end brings).
  StreamScheduler::Instance().WakeFor(this);
}

void IncomingTransaction::KeepOnlyOwnPackets() {
  // Its queue takes every packet of the server while it is on the endpoint;
  // a talk that will never play again keeps only its own, so that the next
  // talker is named and heard instead of swallowed by a talk nobody hears.
  if (queue_) queue_->SetPeerMatcher(&matcher_);
}

void IncomingTransaction::RestartPlayerIfAsked() {
  if (!restart_player_.exchange(false)) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (state_.load() != kIncomingPlaying) return;
  // Stopped as for a pause, then started again: the player opens at the
  // decoder's rate, and the feeder's held packet is the first it decodes.
  StopPlaybackLocked(1);
  StartPlaybackLocked();
}

void IncomingTransaction::RequestPlayerRestart() {
  restart_player_.store(true);
  StreamScheduler::Instance().WakeFor(this);
}

void IncomingTransaction::OnQueueEvent() {
  StreamScheduler& scheduler = StreamScheduler::Instance();
  // A packet of a talk that goes on changes nothing the scheduler decides
  // while the talk plays, waits paused for a talk, has drained or was closed
  // (each of those moves comes with its own wake), nor while it waits behind
  // another that plays (closing that one is followed by another pass). The
  // end of the stream, and news of a talk that could start now, always wake.
  const int state = state_.load();
  const bool goes_on = queue_ && queue_->IsOpen() != 0 && queue_->StreamState() == kStreamStreaming;
  if (goes_on && state != kIncomingCreated && (state != kIncomingOpened || !scheduler.MayStartWaiting())) return;
  scheduler.WakeFor(this);
}

int IncomingTransaction::StartPlayback() {
  std::lock_guard<std::mutex> hold(lock_);
  return StartPlaybackLocked();
}

int IncomingTransaction::StartPlaybackLocked() {
  const int state = state_.load();
  if (state != kIncomingOpened && state != kIncomingPaused) return kIncomingNotReady;
  if (!decoder_ && queue_ && IsVoicePayloadType(queue_->PayloadType())) decoder_ = CreateDecoderForPayloadType(queue_->PayloadType());
  if (!decoder_) return kIncomingNotReady;

  PcmFormat format;
  decoder_->GetFormat(&format);
  AudioDeviceManager& device = AudioDeviceManager::Instance();
  uint32_t handle = 0;
  int result = device.OpenPlayer(format, feeder_.get(), &handle, pcm_.get(), report_.get());
  if (result == 0) {
    player_handle_.store(handle);
    result = device.StartPlayer(handle);
  }
  if (result == 0) {
    state_.store(kIncomingPlaying);
    queue_->StartWriteTimer(2500, 60000);
    return 0;
  }
  if (uint32_t granted = player_handle_.exchange(0)) device.ReleasePlayer(granted);
  return result;
}

int IncomingTransaction::StopPlayback(int mode) {
  std::lock_guard<std::mutex> hold(lock_);
  return StopPlaybackLocked(mode);
}

int IncomingTransaction::StopPlaybackLocked(int mode) {
  const uint32_t handle = player_handle_.exchange(0);
  if (handle == 0) return 0;
  AudioDeviceManager& device = AudioDeviceManager::Instance();
  device.StopPlayer(handle);
  device.ReleasePlayer(handle);
  state_.store(mode == 1 ? kIncomingPaused : kIncomingClosed);
  return 0;
}

AudioDecoder* IncomingTransaction::GetDecoder(int32_t payload_type) {
  const int32_t kind = PayloadTypeCodec(payload_type);
  if (decoder_ && decoder_->Kind() == kind) {
    const int32_t rate = PayloadTypeSampleRate(payload_type);
    if (rate != decoder_->SampleRate()) decoder_->SetRate(rate);
  } else if (decoder_) {
    decoder_.reset();
  }
  if (!decoder_) decoder_ = CreateDecoderForPayloadType(payload_type);
  return decoder_.get();
}

void IncomingTransaction::MarkDrained() {
  int state = state_.load();
  while (state != kIncomingClosed && !state_.compare_exchange_weak(state, kIncomingDrained)) {
  }
  StreamScheduler::Instance().WakeFor(this);
}

void IncomingTransaction::Detach() {
  std::lock_guard<std::mutex> hold(lock_);
  StopPlaybackLocked(0);
  if (UdpEndPoint* endpoint = endpoint_.exchange(nullptr)) EndPointPool::Instance().RemoveRecvQueue(endpoint, queue_.get());
  if (queue_) {
    // Nothing reaches the queue any more: its stream is over, so the
    // scheduler finds the transaction finished and reaps it.
    queue_->Close();
    queue_->SetStreamState(kStreamEnded);
  }
  StopLocked();
  StreamScheduler::Instance().WakeFor(this);
}

}  // namespace media
