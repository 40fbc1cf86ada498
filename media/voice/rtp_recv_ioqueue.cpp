/*
 * Implements the receive queue of one incoming voice talk: Push admits a packet, folds it into the
 * receive statistics under stats_mu_ and hands it to the jitter buffer, which feeds the base
 * queue. An end packet's SSRC is remembered, so that after the queue closes Accept still admits
 * that talk's stragglers and Push releases them instead of leaving them to the caller. Pop raises
 * a flag that OnTick consumes to count ticks following pops. UpdateStats freezes a few figures
 * into snapshots, which FillStats copies out with the rest.
 */
#include "media/voice/rtp_recv_ioqueue.h"

#include <optional>

#include "media/transport/media_clock.h"
#include "media/transport/payload_types.h"
#include "media/transport/recv_router.h"
#include "media/transport/rtpobject.h"
#include "media/transport/talk_extension.h"

namespace media {

// The endpoint fetches this much of a queue ahead of its push.
static_assert(sizeof(RTPRecvIOQueue) <= kQueueWarmBytes);

// ResetStats builds the jitter buffer here; Push and UpdateStats use jitter_ without a null check,
// so it must exist before the first packet.
RTPRecvIOQueue::RTPRecvIOQueue(int32_t channel, const sockaddr_in& peer) : IOQueue(channel, peer) { ResetStats(); }

RTPRecvIOQueue::~RTPRecvIOQueue() { jitter_.reset(); }

void RTPRecvIOQueue::ResetStats() {
  // Assigning replaces any earlier buffer, which is destroyed with whatever it still holds.
  jitter_ = std::make_unique<JitterBuffer>(this, JitterBuffer::kUnsetHold);
  payload_type_.store(0);
  popped_.store(0);
  ticks_after_pops_.store(0);
  std::lock_guard<std::mutex> hold(stats_mu_);
  received_ = 0;
  largest_transit_ = 0;
  transit_sum_ = 0;
  last_timestamp_ = 0;
  last_arrival_ = 0;
  first_arrival_ = 0;
  snapshot_largest_ = snapshot_sum_ = 0;
  seen_sequence_ = false;
  highest_sequence_ = 0;
  first_ssrc_ = talker_id_ = second_word_ = spare_ = 0;
  flag_byte_ = duration_snapshot_ = 0;
  ended_snapshot_ = loss_snapshot_ = kind_ = sub_kind_ = 0;
}

Transmittable* RTPRecvIOQueue::Pop() {
  Transmittable* item = IOQueue::Pop();
  if (item != nullptr) popped_.store(1);
  return item;
}

void RTPRecvIOQueue::OnTick() {
  if (jitter_) jitter_->Tick();
  // exchange clears the flag, so one tick counts once however many pops came before it: three pops
  // then two ticks add 1. The count stops at 0xFFFF instead of wrapping.
  if (popped_.exchange(0) == 1) {
    const uint16_t ticks = ticks_after_pops_.load();
    if (ticks != 0xFFFF) ticks_after_pops_.store(ticks + 1);
  }
}

bool RTPRecvIOQueue::IsOfEndedTalk(Transmittable* item) const {
  const auto* rtp = item != nullptr ? AsRtp(item->Packet()) : nullptr;
  return rtp != nullptr && rtp->ProtocolId() == kRtpProtocolId && has_ended_ssrc_.load() &&
         rtp->Ssrc() == ended_ssrc_.load() && SentBy(*item, Channel(), *PeerAddress());
}

int RTPRecvIOQueue::Accept(Transmittable* item) {
  if (IOQueue::Accept(item) == 1) return 1;
  // A refusal by the base test is overridden only when the queue is closed and the packet belongs
  // to the talk an end packet ended.
  return IsOpen() == 0 && IsOfEndedTalk(item) ? 1 : 0;
}

int RTPRecvIOQueue::Push(Transmittable* item) {
  if (item == nullptr || Accept(item) != 1) return -1;
  // Reached on a closed queue only through the ended-talk admission; returning 0 tells the caller
  // the item is taken.
  if (IsOpen() == 0) {
    ReleaseItem(item);  // absorbed: a packet of the talk that already ended
    absorbed_.fetch_add(1);
    return 0;
  }
  last_activity_ms_.store(MonotonicMs());
  // The endpoint's receive time is preferred, so time spent waiting in the backlog is included.
  if (first_packet_ms_.load() == 0) first_packet_ms_.store(item->ReceivedMs() != 0 ? item->ReceivedMs() : MonotonicMs());
  if (auto* rtp = AsRtp(item->Packet())) {
    const int64_t now = WallClockMs64();
    if (IsVoicePayloadType(rtp->PayloadType())) payload_type_.store(rtp->PayloadType());
    if (rtp->ProtocolId() == kRtpProtocolId && EndsTalk(*rtp)) {
      ended_ssrc_.store(rtp->Ssrc());
      has_ended_ssrc_.store(true);
    }
    std::lock_guard<std::mutex> hold(stats_mu_);
    if (received_ != 0xFFFFFFFFu) ++received_;
    // A transit difference needs a previous packet; the first one only sets the last timestamp and
    // arrival.
    if (received_ > 1) {
      const int64_t d = transit::Difference(now, last_arrival_, rtp->Timestamp(), last_timestamp_);
      const int32_t v = transit::ClampToInt32(d);
      // Magnitudes are compared in 64 bits so negating the lowest int32 cannot overflow; the sign
      // is kept: with -5 held, 3 leaves it and -7 replaces it.
      if ((v < 0 ? -static_cast<int64_t>(v) : v) >
          (largest_transit_ < 0 ? -static_cast<int64_t>(largest_transit_) : largest_transit_)) {
        largest_transit_ = v;
      }
      transit_sum_ = transit::SaturatingAdd(transit_sum_, d);
    }
    last_timestamp_ = rtp->Timestamp();
    last_arrival_ = now;
    // first_arrival_ of 0 means no packet yet, so the extension is read only once.
    if (first_arrival_ == 0) {
      first_arrival_ = now;
      first_ssrc_ = rtp->Ssrc();
      // A field the extension does not hold reads 0.
      if (const std::optional<TalkExtension> talk = TalkExtension::Read(*rtp)) {
        talker_id_ = talk->talker_id;
        flag_byte_ = talk->group_flag;
        // The figures call the talk kind nibble the sub-kind, the one above it
        // the kind.
        kind_ = talk->upper_kind;
        sub_kind_ = talk->talk_kind;
        second_word_ = flag_byte_ != 0 ? talk->peer_id : 0;
      }
    }
    transit::ObserveSequence(rtp->SequenceNumber(), &seen_sequence_, &highest_sequence_);
  }
  jitter_->OnPacket(item);
  return 0;
}

void RTPRecvIOQueue::EndStream() {
  // Released before the queue closes: a closed queue takes nothing.
  if (jitter_) jitter_->End();
  Close();
  SetStreamState(kStreamEnded);
  NotifyAll();
}

bool RTPRecvIOQueue::HoldReached() { return jitter_ && jitter_->HasReleased() && !Empty(); }

bool RTPRecvIOQueue::TimestampsAdvance() const { return jitter_ && jitter_->TimestampsAdvance(); }

uint32_t RTPRecvIOQueue::EstimateWait() { return jitter_ ? jitter_->EstimateWait() : 0; }

void RTPRecvIOQueue::UpdateStats() {
  std::lock_guard<std::mutex> hold(stats_mu_);
  if (duration_snapshot_ == 0) {
    const int32_t d = jitter_->Duration();
    // Taken once and clamped to 0..65535 (70000 gives 65535); a 0 is retried next call.
    duration_snapshot_ = static_cast<uint16_t>(d < 0 ? 0 : d > 0xFFFF ? 0xFFFF : d);
  }
  snapshot_largest_ = largest_transit_;
  snapshot_sum_ = transit::ClampToInt32(transit_sum_);
  loss_snapshot_ = static_cast<uint8_t>(jitter_->LossPercent());
  ended_snapshot_ = static_cast<uint8_t>(jitter_->Ended());
}

void RTPRecvIOQueue::FillStats(StreamStats* stats) {
  if (stats == nullptr) return;
  // UpdateStats takes stats_mu_ itself and the mutex is not recursive, so the lock is taken again
  // afterwards.
  UpdateStats();
  std::lock_guard<std::mutex> hold(stats_mu_);
  stats->first_arrival = first_arrival_;
  stats->largest_transit = snapshot_largest_;
  stats->transit_sum = snapshot_sum_;
  stats->highest_sequence = highest_sequence_;
  stats->first_ssrc = first_ssrc_;
  stats->talker_id = talker_id_;
  stats->second_word = second_word_;
  stats->spare = spare_;
  stats->flag_byte = flag_byte_;
  stats->duration = duration_snapshot_;
  stats->ticks_after_pops = ticks_after_pops_.load();
  stats->ended = ended_snapshot_;
  stats->loss_percent = loss_snapshot_;
  stats->kind = kind_;
  stats->sub_kind = sub_kind_;
}

uint32_t RTPRecvIOQueue::Received() const {
  std::lock_guard<std::mutex> hold(stats_mu_);
  return received_;
}

uint32_t RTPRecvIOQueue::HighestSequence() const {
  std::lock_guard<std::mutex> hold(stats_mu_);
  return highest_sequence_;
}

}  // namespace media
