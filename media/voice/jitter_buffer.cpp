/*
 * Holds incoming RTP items in a min-heap ordered by each sequence number's serial offset, and
 * hands them lowest first to the owner queue once more are held than the hold count or the talk
 * has ended. Under one mutex, each accepted packet updates the transit sum, the largest transit
 * and the extended highest sequence, plus two SequenceTally counts: one for loss across all
 * talkers and one per SSRC to drop repeated voice. A release sets the hold count to 0, and a
 * non-forced update leaves 0 alone, so only Tick's forced update recomputes it. EstimateWait and
 * the figure getters read the same state under the same lock.
 */
#include "media/voice/jitter_buffer.h"

#include <algorithm>
#include <limits>

#include "media/transport/ioqueue.h"
#include "media/transport/media_clock.h"
#include "media/transport/payload_types.h"
#include "media/transport/rtpobject.h"
#include "media/transport/transmittable.h"

namespace media {

namespace transit {

// An overflow needs both operands to share a sign, so b's sign tells which limit was passed, and
// the result stays at that limit.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Example: arrivals 800 then 1000 give arrived 200; timestamps 4294967056 then 5 give sent 245
// across the wrap, so D is 200 - 245 = -45.
int64_t Difference(int64_t arrival, int64_t last_arrival, uint32_t timestamp, uint32_t last_timestamp) {
  int64_t arrived = 0;
  if (__builtin_sub_overflow(arrival, last_arrival, &arrived)) {
    arrived = arrival > last_arrival ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  // The sender's timestamps wrap with its 32-bit millisecond clock.
  const int64_t sent = static_cast<int32_t>(timestamp - last_timestamp);
  // sent lies in the int32 range, so negating it cannot overflow; only the final sum can saturate.
  return SaturatingAdd(arrived, -sent);
}

void ObserveSequence(uint16_t sequence, bool* seen, uint32_t* highest) {
  if (!*seen) {
    *seen = true;
    *highest = sequence;
    return;
  }
  // Worked wrap: highest 65535 and sequence 2 give ahead (int16)(2 - 65535) = 3, so highest
  // becomes 65538; a number behind the highest leaves it unchanged.
  const int16_t ahead = static_cast<int16_t>(sequence - static_cast<uint16_t>(*highest));
  if (ahead > 0) {
    const uint64_t next = static_cast<uint64_t>(*highest) + static_cast<uint64_t>(ahead);
    *highest = static_cast<uint32_t>(std::min<uint64_t>(next, std::numeric_limits<uint32_t>::max()));
  }
}

}  // namespace transit

namespace {

// Items with no RTP packet read as sequence 0, both here and in the heap order.
uint16_t SequenceOf(const Transmittable* item) {
  const auto* rtp = item != nullptr ? AsRtp(item->Packet()) : nullptr;
  return rtp != nullptr ? rtp->SequenceNumber() : 0;
}

// Keeps the larger magnitude; a tie keeps the earlier one.
void KeepLargest(int32_t* largest, int64_t d) {
  // Clamping first and measuring magnitudes in 64 bits keeps negating INT32_MIN from overflowing.
  const int32_t v = transit::ClampToInt32(d);
  const int64_t mag_new = v < 0 ? -static_cast<int64_t>(v) : v;
  const int64_t mag_old = *largest < 0 ? -static_cast<int64_t>(*largest) : *largest;
  if (mag_new > mag_old) *largest = v;
}

}  // namespace

bool SequenceTally::Observe(uint16_t sequence) {
  if (!seen_) {
    seen_ = true;
    lowest_ = highest_ = sequence;
    distinct_ = 1;
    window_.reset();
    window_.set(static_cast<size_t>(sequence % kWindow));
    return true;
  }
  // Extends the 16-bit number around the current highest: highest 0 and sequence 65535 give n =
  // -1, so numbers may go below zero.
  const int64_t n = highest_ + static_cast<int16_t>(sequence - static_cast<uint16_t>(highest_));
  if (n > highest_) {
    // A jump of kWindow or more leaves no earlier number inside the window, so every bit is
    // cleared; a shorter jump clears only the bits of the newly covered numbers.
    if (n - highest_ >= kWindow) {
      window_.reset();
    } else {
      for (int64_t k = highest_ + 1; k <= n; ++k) window_.reset(static_cast<size_t>(k % kWindow));
    }
    highest_ = n;
  } else if (n <= highest_ - kWindow) {
    // Too old to tell from a duplicate: counted only when it widens the span.
    if (n < lowest_) {
      lowest_ = n;
      ++distinct_;
    }
    return true;
  }
  // The double modulo maps negative n into range: n = -1 uses bit 1023.
  const size_t bit = static_cast<size_t>(((n % kWindow) + kWindow) % kWindow);
  if (window_.test(bit)) return false;  // a duplicate
  window_.set(bit);
  ++distinct_;
  if (n < lowest_) lowest_ = n;
  return true;
}

int32_t SequenceTally::LossPercent() const {
  if (!seen_) return 0;
  const int64_t span = highest_ - lowest_ + 1;
  // Example: lowest 100, highest 199 and 95 distinct give span 100, lost 5, so 5 percent; the
  // result is truncated and never below 0.
  const int64_t lost = std::max<int64_t>(0, span - distinct_);
  return static_cast<int32_t>(lost * 100 / span);
}

bool RtpSeqAfter::operator()(const Transmittable* a, const Transmittable* b) const {
  // Used as "greater" by the std heap functions, so the heap's top is the held item with the
  // smallest offset from base.
  return static_cast<int16_t>(SequenceOf(a) - base) > static_cast<int16_t>(SequenceOf(b) - base);
}

JitterBuffer::JitterBuffer(IOQueue* owner, uint32_t hold_count) : owner_(owner), hold_count_(hold_count) {}

JitterBuffer::~JitterBuffer() {
  std::lock_guard<std::mutex> hold(mu_);
  // Every held item is owned here, so each is released before the heap is cleared.
  for (Transmittable* item : heap_) ReleaseItem(item);
  heap_.clear();
}

void JitterBuffer::PushHeap(Transmittable* item) {
  // The base is reset only on an empty heap, so every held item keeps the offset it was pushed
  // with.
  if (heap_.empty()) heap_order_.base = SequenceOf(item);
  heap_.push_back(item);
  std::push_heap(heap_.begin(), heap_.end(), heap_order_);
}

Transmittable* JitterBuffer::PopHeap() {
  // Requires a non-empty heap; ReleaseLocked calls it only while items remain.
  std::pop_heap(heap_.begin(), heap_.end(), heap_order_);
  Transmittable* top = heap_.back();
  heap_.pop_back();
  return top;
}

int32_t JitterBuffer::EvrcDuration(uint32_t payload_bytes, int32_t payload_type) {
  const int64_t rate = payload_type == kPayloadEvrc8k ? 8000 : payload_type == kPayloadEvrc16k ? 16000 : 0;
  if (rate == 0) return 0;
  // Example: 40 bytes at the 8 kHz type give 40*16*1000/8000 = 80 ms, 40 ms at 16 kHz; any other
  // type gives 0. The product is formed in 64 bits, so it cannot overflow.
  return transit::ClampToInt32(static_cast<int64_t>(payload_bytes) * 16 * 1000 / rate);
}

int32_t JitterBuffer::PacketDuration(const RTPObject& packet) {
  const int32_t type = packet.PayloadType();
  if (type >= kPayloadSilk8k && type <= kPayloadSilk24k) return 200;
  if (type == kPayloadEvrc8k || type == kPayloadEvrc16k) return EvrcDuration(packet.PayloadLength(), type);
  return 0;
}

void JitterBuffer::OnPacket(Transmittable* item) {
  if (item == nullptr) return;
  auto* rtp = AsRtp(item->Packet());
  if (rtp == nullptr) {
    // The buffer owns every item it was handed: one it cannot use is released.
    ReleaseItem(item);
    return;
  }
  // Marked for every RTP object, including ones dropped below.
  if (owner_ != nullptr) owner_->MarkWritten();
  if (rtp->ProtocolId() != kRtpProtocolId) {
    // Not parsed: nothing to order it by.
    ReleaseItem(item);
    return;
  }
  const int64_t now = WallClockMs64();
  {
    std::lock_guard<std::mutex> hold(mu_);
    // The loss tally is fed before the repeat check, so a repeated number still reaches it, where
    // SequenceTally counts it once.
    tally_.Observe(rtp->SequenceNumber());
    if (IsRepeatedVoiceLocked(*rtp)) {
      ReleaseItem(item);  // held or played already
      return;
    }
    // Set once from the first non-video packet that yields a non-zero duration; until then it
    // stays 0, and hold updates and EstimateWait give up early.
    if (duration_ == 0 && !IsVideoPayloadType(rtp->PayloadType())) duration_ = PacketDuration(*rtp);
    if (count_ > 0 && static_cast<int32_t>(rtp->Timestamp() - last_timestamp_) > 0) timestamps_advance_ = true;
    // A previous timestamp of 0 is treated as unset, so no transit difference is taken from it.
    if (count_ > 0 && last_timestamp_ != 0) {
      const int64_t d = transit::Difference(now, last_arrival_, rtp->Timestamp(), last_timestamp_);
      KeepLargest(&largest_transit_, d);
      transit_sum_ = transit::SaturatingAdd(transit_sum_, d);
    }
    transit::ObserveSequence(rtp->SequenceNumber(), &seen_sequence_, &highest_sequence_);
    last_timestamp_ = rtp->Timestamp();
    last_arrival_ = now;
    if (count_ < std::numeric_limits<int64_t>::max()) ++count_;

    const bool marker = EndsTalk(*rtp);
    // An empty packet without the marker carries nothing to play and is released here.
    if (rtp->PayloadLength() != 0 || marker) {
      PushHeap(item);
    } else {
      ReleaseItem(item);
    }
    if (marker) ended_ = 1;
    UpdateHoldCountLocked(false);
    ReleaseLocked();
  }
  // Observers are told after the lock is dropped, once per packet, whether or not anything was
  // released.
  if (owner_ != nullptr) owner_->NotifyAll();
}

bool JitterBuffer::IsRepeatedVoiceLocked(const RTPObject& rtp) {
  // The video wall's members share one SSRC and number their packets each
  // from its own start, so only voice can be told apart by its number.
  if (!IsVoicePayloadType(rtp.PayloadType())) return false;
  // A new SSRC starts a fresh tally, so another talker's numbers are never taken as repeats.
  if (!seen_talker_ || rtp.Ssrc() != talker_ssrc_) {
    seen_talker_ = true;
    talker_ssrc_ = rtp.Ssrc();
    talker_numbers_ = SequenceTally();
  }
  return !talker_numbers_.Observe(rtp.SequenceNumber());
}

void JitterBuffer::UpdateHoldCount(bool forced) {
  std::lock_guard<std::mutex> hold(mu_);
  UpdateHoldCountLocked(forced);
}

void JitterBuffer::UpdateHoldCountLocked(bool forced) {
  if (count_ <= 0) return;
  // A hold count of 0, once reached, is recomputed only by a forced update.
  if (!forced && hold_count_ == 0) return;
  // While fewer than initial_hold_ packets have been counted, the hold count is pinned at
  // initial_hold_.
  if (count_ < initial_hold_ && hold_count_ != initial_hold_) {
    hold_count_ = initial_hold_;
    return;
  }
  if (duration_ <= 0) return;
  const int64_t mean = transit_sum_ / count_;
  const int state = owner_ != nullptr ? owner_->StreamState() : kStreamStreaming;
  uint32_t next = 0;
  // Example: mean 30 and duration 200 give 300000 / (230*200) = 6; mean 100 gives 16, capped to
  // kMaxHold. An ended or idle stream, or a mean of 20 or less, gives 0.
  if (ended_ == 0 && state != kStreamIdleOnce && state != kStreamIdleTwice && mean > 20) {
    // mean * 10000 / ((mean + duration) * duration), never above 10; wide
    // enough that no mean can overflow it.
    const __int128 num = static_cast<__int128>(mean) * 10000;
    const __int128 den = (static_cast<__int128>(mean) + duration_) * duration_;
    const __int128 q = num / den;
    next = static_cast<uint32_t>(q > kMaxHold ? kMaxHold : q);
  }
  hold_count_ = next;
}

void JitterBuffer::Tick() {
  std::lock_guard<std::mutex> hold(mu_);
  if (hold_count_ == 0) UpdateHoldCountLocked(true);
}

void JitterBuffer::Release() {
  std::lock_guard<std::mutex> hold(mu_);
  ReleaseLocked();
}

void JitterBuffer::ReleaseLocked() {
  // With a hold count of 0 any held item triggers a release; while ended_ is 1 every call empties
  // the heap.
  if (!(heap_.size() > hold_count_ || ended_ == 1)) return;
  // Each release leaves the hold count at 0 until a forced update recomputes it.
  if (hold_count_ > 0) hold_count_ = 0;
  if (!heap_.empty()) released_ = true;
  while (!heap_.empty()) {
    Transmittable* item = PopHeap();
    // Its observers are told once, after the whole release (OnPacket, and
    // the owner's EndStream after End).
    if (owner_ == nullptr || owner_->PushQuietly(item) != 0) ReleaseItem(item);
  }
}

void JitterBuffer::End() {
  std::lock_guard<std::mutex> hold(mu_);
  ended_ = 1;
  ReleaseLocked();
}

bool JitterBuffer::HasReleased() const {
  std::lock_guard<std::mutex> hold(mu_);
  return released_;
}

bool JitterBuffer::TimestampsAdvance() const {
  std::lock_guard<std::mutex> hold(mu_);
  return timestamps_advance_;
}

uint32_t JitterBuffer::EstimateWait() {
  std::lock_guard<std::mutex> hold(mu_);
  // Counts both what the owner queue already holds and what is still held here.
  const uint64_t pending = (owner_ != nullptr ? owner_->Size() : 0) + heap_.size();
  if (duration_ == 0) return 0;
  const int state = owner_ != nullptr ? owner_->StreamState() : kStreamStreaming;
  if (pending > 0 && (ended_ == 1 || state == kStreamIdleOnce || state == kStreamIdleTwice)) return kWaitEverything;
  if (count_ < initial_hold_ || count_ <= 0 || pending == 0 || duration_ <= 0) return 0;
  const int64_t mean = transit_sum_ / count_;
  if (mean <= 0) return kWaitEverything;
  // Example: 3 pending, duration 200, mean 50 give 3*200*250/50 = 3000 ms; 128-bit arithmetic
  // keeps the product exact before saturating to uint32.
  const unsigned __int128 wait = static_cast<unsigned __int128>(pending) * static_cast<uint64_t>(duration_) *
                                 (static_cast<uint64_t>(duration_) + static_cast<uint64_t>(mean)) /
                                 static_cast<uint64_t>(mean);
  return wait > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : static_cast<uint32_t>(wait);
}

int32_t JitterBuffer::LossPercent() {
  std::lock_guard<std::mutex> hold(mu_);
  return tally_.LossPercent();
}

int64_t JitterBuffer::TransitSumOrMax() {
  std::lock_guard<std::mutex> hold(mu_);
  // Fewer than 3 packets yield at most 2 differences, and the maximum is reported instead.
  return count_ < 3 ? 2147483647 : transit_sum_;
}

// Each getter takes the lock, so it never sees a field half-updated by OnPacket.
uint32_t JitterBuffer::HoldCount() const {
  std::lock_guard<std::mutex> hold(mu_);
  return hold_count_;
}
int32_t JitterBuffer::Ended() const {
  std::lock_guard<std::mutex> hold(mu_);
  return ended_;
}
int32_t JitterBuffer::Duration() const {
  std::lock_guard<std::mutex> hold(mu_);
  return duration_;
}
int64_t JitterBuffer::Count() const {
  std::lock_guard<std::mutex> hold(mu_);
  return count_;
}
int64_t JitterBuffer::TransitSum() const {
  std::lock_guard<std::mutex> hold(mu_);
  return transit_sum_;
}
int32_t JitterBuffer::LargestTransit() const {
  std::lock_guard<std::mutex> hold(mu_);
  return largest_transit_;
}
uint32_t JitterBuffer::HighestSequence() const {
  std::lock_guard<std::mutex> hold(mu_);
  return highest_sequence_;
}
size_t JitterBuffer::Held() const {
  std::lock_guard<std::mutex> hold(mu_);
  return heap_.size();
}

}  // namespace media
