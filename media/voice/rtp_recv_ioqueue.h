// RTPRecvIOQueue: the receive queue of one incoming voice transaction. The
// endpoint's receive thread offers it voice packets; one it admits is counted
// in the receive statistics and handed to the queue's JitterBuffer, which
// releases it into the queue proper (IOQueue::Push) in sequence order. The
// transaction's feeder pops from it on the playback callback thread.
//
// The talk header extension (TalkExtension) is read from the first admitted
// packet only, and each word only when the extension holds it.
//
// Threads: Push on the endpoint's receive thread; Pop and OnTick on the
// playback callback thread; EstimateWait, PayloadType and FillStats on the
// stream scheduler's thread. The statistics have their own lock; the payload
// type and the tick counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "media/transport/ioqueue.h"
#include "media/voice/jitter_buffer.h"

namespace media {

// The figures of one received talk, as the transaction reports them when it
// is reaped (after one flag byte, see IncomingTransaction::GetStats).
struct StreamStats {
  int64_t first_arrival = 0;    // WallClockMs64 of the first admitted packet
  int64_t start_time = 0;       // filled by the transaction: when playback started
  int32_t largest_transit = 0;  // transit difference of largest magnitude
  int32_t transit_sum = 0;      // sum of the transit differences, held in range
  uint32_t highest_sequence = 0;
  uint32_t first_ssrc = 0;
  uint32_t talker_id = 0;
  uint32_t second_word = 0;
  uint32_t spare = 0;
  uint16_t flag_byte = 0;
  uint16_t duration = 0;  // ms of audio per packet
  uint16_t ticks_after_pops = 0;
  uint8_t ended = 0;
  uint8_t loss_percent = 0;
  uint8_t kind = 0;
  uint8_t unused = 0;
  uint8_t sub_kind = 0;
};

class RTPRecvIOQueue : public IOQueue {
 public:
  // channel 1 and the session's peer address.
  RTPRecvIOQueue(int32_t channel, const sockaddr_in& peer);
  // Deletes the jitter buffer (releasing what it holds), then the queue goes.
  ~RTPRecvIOQueue() override;

  // The base pop; notes that something was popped.
  Transmittable* Pop() override;
  // Lets the jitter buffer recompute a hold count of 0; counts ticks that
  // followed pops.
  void OnTick() override;
  // The base admission test; once an end packet has closed the queue, also
  // every later packet of the talk it ended (see Push).
  int Accept(Transmittable* item) override;
  // -1 when the admission test refuses item (the caller keeps it). A packet
  // of the ended talk after the queue closed is released (absorbed): the
  // second end packet, a duplicate or a late one must not reach the endpoint's
  // backlog, where it would be reported as a new talker and stop the talk
  // still playing out. Else the statistics are updated, the jitter buffer
  // takes the item, and 0.
  int Push(Transmittable* item) override;

  // Ends the talk without an end packet: what the jitter buffer holds is
  // released, then the queue closes and its stream is over, as if a marker
  // had come. Any thread.
  void EndStream();
  // Monotonic ms of the last admitted packet, or of the last NoteActivity.
  int64_t LastActivityMs() const { return last_activity_ms_.load(); }
  // Monotonic ms the first admitted packet arrived at the endpoint (it may
  // have waited for the queue in the backlog); 0 before the first.
  int64_t FirstPacketMs() const { return first_packet_ms_.load(); }
  void NoteActivity(int64_t monotonic_ms) { last_activity_ms_.store(monotonic_ms); }
  // The jitter buffer held as many packets as its hold count asked for and
  // passed them on, and they wait here.
  bool HoldReached();
  // Some packet's RTP timestamp was later than the one before it.
  bool TimestampsAdvance() const;

  // A fresh jitter buffer (hold count unset) and zeroed statistics.
  void ResetStats();
  // Payload type (96-101) of the last voice packet admitted; 0 before one.
  int32_t PayloadType() const { return payload_type_.load(); }
  uint32_t EstimateWait();
  // Takes the snapshots, then copies the figures into stats.
  void FillStats(StreamStats* stats);

  // Packets of the ended talk absorbed after the queue closed.
  uint32_t Absorbed() const { return absorbed_.load(); }

  JitterBuffer* Jitter() { return jitter_.get(); }
  uint32_t Received() const;
  uint32_t HighestSequence() const;

 private:
  void UpdateStats();

  // The talk of ssrc was ended by an end packet: see Push.
  bool IsOfEndedTalk(Transmittable* item) const;

  std::unique_ptr<JitterBuffer> jitter_;
  std::atomic<int32_t> payload_type_{0};
  std::atomic<bool> has_ended_ssrc_{false};
  std::atomic<uint32_t> ended_ssrc_{0};
  std::atomic<int64_t> last_activity_ms_{0};
  std::atomic<int64_t> first_packet_ms_{0};
  std::atomic<uint32_t> absorbed_{0};
  std::atomic<int32_t> popped_{0};
  std::atomic<uint16_t> ticks_after_pops_{0};

  mutable std::mutex stats_mu_;  // everything below
  uint32_t received_ = 0;
  int32_t largest_transit_ = 0;
  int64_t transit_sum_ = 0;
  uint32_t last_timestamp_ = 0;
  int64_t last_arrival_ = 0;
  int64_t first_arrival_ = 0;
  int32_t snapshot_largest_ = 0;
  int32_t snapshot_sum_ = 0;
  bool seen_sequence_ = false;
  uint32_t highest_sequence_ = 0;
  uint32_t first_ssrc_ = 0;
  uint32_t talker_id_ = 0;
  uint32_t second_word_ = 0;
  uint32_t spare_ = 0;
  uint16_t flag_byte_ = 0;
  uint16_t duration_snapshot_ = 0;
  uint8_t ended_snapshot_ = 0;
  uint8_t loss_snapshot_ = 0;
  uint8_t kind_ = 0;
  uint8_t sub_kind_ = 0;
};

}  // namespace media
