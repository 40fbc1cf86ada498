// JitterBuffer: holds the voice packets of one receive queue back in RTP
// sequence order and releases them, lowest sequence first, into the queue
// once more packets are held than the current hold count, or at once after
// the end of the talk (a packet with the marker bit) was seen. It also
// estimates how much playable time is buffered and works out the loss.
//
// Times are wall-clock milliseconds: arrivals from WallClockMs64, RTP
// timestamps the sender's wall-clock milliseconds. The transit difference of
// a packet that follows another is
//   D = (arrival - previous arrival) - (timestamp - previous timestamp),
// kept in 64 bits; sums saturate instead of wrapping.
//
// A voice packet whose sequence number the current talker already sent
// (held or already released) is dropped: a relay that duplicates packets
// would otherwise play the talk twice over. It counts for the loss figure as
// any duplicate does (once), and not for the transit figures. Only the
// numbers of the current SSRC count: another talker in the same queue starts
// afresh however it numbers, and a talker who starts again with numbers far
// from the last plays as a new run (see SequenceTally's window). Video is
// passed on as before: the wall's members share one SSRC, each numbering
// from its own start.
//
// Held packets are ordered by their serial offset from the first packet the
// heap held since it was last empty (RtpSeqAfter), so a talk that crosses
// 65535 is released in the order it was sent (65534, 65535, 0, 1), and the
// highest sequence keeps counting past the wrap.
//
// Threads: OnPacket runs on the endpoint's receive thread, Tick on the
// playback callback thread, EstimateWait and the figures on the stream
// scheduler's thread. One lock guards all of the buffer's state; the
// public calls take it once, and the steps they share (...Locked) run with
// it held. The release pushes into the owner queue with it held. Lock order:
// the jitter buffer's lock, then the owner queue's own locks; the queue never
// calls back into the buffer under its locks.
//
// Ownership: the buffer owns the items it holds until it releases them;
// destroying it releases what it still holds. The owner queue is not owned.
#pragma once

#include <bitset>
#include <cstdint>
#include <mutex>
#include <vector>

namespace media {

class IOQueue;
class RTPObject;
class Transmittable;

// The heap's "greater": true when a comes after b. Each sequence number is
// read as its serial offset from base, (int16)(sequence - base), where base
// is the number of the first packet the heap held since it was last empty.
// Every held packet has one fixed offset, so this is a strict weak order
// whatever numbers are held; comparing two numbers serially is not once they
// span more than half the number space (0 < 20000 < 40000 < 0: the video
// wall's members share an SSRC and each numbers from its own start), and a
// heap built on that is undefined. Items without an RTP packet count as
// sequence 0.
struct RtpSeqAfter {
  uint16_t base;
  bool operator()(const Transmittable* a, const Transmittable* b) const;
};

// The loss figure's count: distinct sequence numbers of a talk against the
// span they cover. A duplicate counts once, and the span runs from the lowest
// to the highest number actually seen (a talk's numbering starts anywhere).
// Duplicates are recognised within the last kWindow numbers, far more than a
// relay reorders; an older stray only counts when it widens the span.
class SequenceTally {
 public:
  static constexpr int64_t kWindow = 1024;
  // False for a number seen before within the window; true otherwise (also
  // for an older stray, which cannot be told from a new one).
  bool Observe(uint16_t sequence);
  // Missing numbers in percent of the span, 0..100; 0 before any.
  int32_t LossPercent() const;

 private:
  bool seen_ = false;
  int64_t lowest_ = 0;   // extended numbers: they count on past 65535
  int64_t highest_ = 0;
  int64_t distinct_ = 0;
  std::bitset<kWindow> window_;  // bit n % kWindow: n seen, for n in (highest - kWindow, highest]
};

class JitterBuffer {
 public:
  static constexpr uint32_t kUnsetHold = 0x7fffffff;  // before the first packet
  static constexpr uint32_t kInitialHold = 5;
  static constexpr uint32_t kMaxHold = 10;
  // EstimateWait's "everything there is can be played".
  static constexpr uint32_t kWaitEverything = 3600000;

  // owner: the queue into which packets are released (its base push).
  JitterBuffer(IOQueue* owner, uint32_t hold_count);
  ~JitterBuffer();
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  // Takes ownership of item: holds it, releases it, or (not an RTP packet;
  // neither payload nor marker) releases it at once.
  void OnPacket(Transmittable* item);
  // Recomputes the hold count (see the .cpp); a hold count of 0 is
  // recomputed only when forced.
  void UpdateHoldCount(bool forced);
  // A forced update while the hold count is 0.
  void Tick();
  // Passes every held item to the owner queue when more are held than the
  // hold count or the talk has ended, without telling the queue's
  // observers: whoever releases tells them once afterwards.
  void Release();
  // The talk ended without its end packet (it fell silent): everything held
  // is released, as after a marker.
  void End();
  // Whether the buffer has passed packets on to its queue: once it has, as
  // many were held as the hold count asked for.
  bool HasReleased() const;
  // Whether a packet's RTP timestamp was later than the one before it. A
  // sender that never advances them makes every packet look later than the
  // last, so the estimate below grows by a fraction of a packet per packet.
  bool TimestampsAdvance() const;
  // Milliseconds of playable audio estimated as buffered (saturating).
  uint32_t EstimateWait();
  // Lost packets in percent of those sent (the span of sequence numbers
  // seen), 0..100.
  int32_t LossPercent();
  // The transit sum, or 2147483647 while fewer than 3 packets were counted.
  int64_t TransitSumOrMax();

  // Milliseconds of audio in one packet: 200 for SILK (96-99), the EVRC
  // payload's length for 100 and 101, 0 otherwise.
  static int32_t PacketDuration(const RTPObject& packet);
  static int32_t EvrcDuration(uint32_t payload_bytes, int32_t payload_type);

  // Figures (locked reads).
  uint32_t HoldCount() const;
  int32_t Ended() const;
  int32_t Duration() const;
  int64_t Count() const;
  int64_t TransitSum() const;
  int32_t LargestTransit() const;
  // Highest sequence seen, counting on past 65535.
  uint32_t HighestSequence() const;
  size_t Held() const;

 private:
  void PushHeap(Transmittable* item);
  Transmittable* PopHeap();
  void UpdateHoldCountLocked(bool forced);
  void ReleaseLocked();
  // Whether rtp is voice whose number the current SSRC already sent; notes
  // the number otherwise.
  bool IsRepeatedVoiceLocked(const RTPObject& rtp);

  IOQueue* owner_;
  mutable std::mutex mu_;
  std::vector<Transmittable*> heap_;
  RtpSeqAfter heap_order_{0};  // its base: set by the first push into an empty heap
  uint32_t hold_count_;
  uint32_t initial_hold_ = kInitialHold;
  int32_t ended_ = 0;
  bool released_ = false;
  bool timestamps_advance_ = false;
  int32_t duration_ = 0;
  int32_t largest_transit_ = 0;
  int64_t count_ = 0;
  int64_t transit_sum_ = 0;
  int64_t last_arrival_ = 0;
  uint32_t last_timestamp_ = 0;
  bool seen_sequence_ = false;
  uint32_t highest_sequence_ = 0;
  SequenceTally tally_;           // the loss figure, across talkers
  bool seen_talker_ = false;
  uint32_t talker_ssrc_ = 0;
  SequenceTally talker_numbers_;  // the current SSRC's numbers: duplicates
};

// Shared arithmetic of the receive queue and the jitter buffer.
namespace transit {
// D of a packet from both arrivals and both timestamps (wrap-aware).
int64_t Difference(int64_t arrival, int64_t last_arrival, uint32_t timestamp, uint32_t last_timestamp);
// a + b, held at the int64 limits.
int64_t SaturatingAdd(int64_t a, int64_t b);
// v held in the int32 range.
int32_t ClampToInt32(int64_t v);
// Folds a 16-bit sequence number into a highest sequence that counts on
// past the wrap; *seen tells whether there was one before.
void ObserveSequence(uint16_t sequence, bool* seen, uint32_t* highest);
}  // namespace transit

}  // namespace media
