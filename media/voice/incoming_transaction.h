// IncomingTransaction: plays one received talk, the RTP voice that one media
// server sends to the console, starting with the SSRC it was created for.
//
//   endpoint receive thread -> RTPRecvIOQueue (+ JitterBuffer, RecordFilter)
//     -> TransactionPCMFeeder (playback callback: pop, pick decoder, decode)
//     -> UnitCircleBuffer -> AudioDeviceManager's player
//
// The session creates it (Session::CreateIncoming) and hands it to the stream
// scheduler as a StreamPlaySource; the scheduler owns it from then on, opens,
// starts, closes and, once it reports itself finished, deletes it. Its queue
// admits every voice packet from the session's server, of the backlog only
// its own SSRC's (SSRCMatcher), and only those once the talk is closed or
// stopped for good; it ends the stream on a packet with the marker bit
// (LastPacket).
//
// States: 0 created, 1 opened, 2 playing, 3 paused, 4 drained, 5 closed.
//
// Threads: construction and Open on the listening thread (StartListen);
// Start/Pause/Resume/Close/IsReady/IsFinished/Finish/GetStats/Poll and the
// destructor on the scheduler's thread; Detach also on the thread that stops
// listening or destroys the session (serialised with the destructor by the
// session's IncomingTable lock); SetState also on the listening threads
// (the scheduler's stop-current-play); the queue's push, the record filter
// and OnQueueEvent on the endpoint's receive thread; Feed and GetDecoder on
// the playback callback thread (the first block on the thread that starts
// the player). Every change of state that goes with the player (open,
// start, stop, detach, set by the scheduler) is one step under the
// transaction's lock; the playback callback takes no lock (stopping the
// player waits for it) and only moves a live talk to drained. Closed (5) is
// final. The decoder is replaced only inside Feed, or while no player runs.
//
// Lock order: the stream scheduler's state lock -> the session's
// IncomingTable lock (Detach, the destructor) -> the transaction's lock ->
// the audio device's player lock and the endpoint pool's lock. The
// transaction's lock is taken once per call: the steps its public calls
// share run as ...Locked with it held, and nothing called under it calls
// back into the transaction.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "media/voice/audio_decoder.h"
#include "media/voice/incoming_table.h"
#include "media/transport/ioqueue_roles.h"
#include "media/transport/memorypool.h"
#include "media/voice/pcm_feeder.h"
#include "media/record/record_filter.h"
#include "media/voice/rtp_recv_ioqueue.h"
#include "media/voice/stream_sources.h"
#include "media/voice/unitcirclebuffer.h"
#include "media/voice/waiting_talk.h"
#include "media/talk_reports.h"

namespace media {

class UdpEndPoint;
class IncomingTransaction;

// Result codes.
inline constexpr int kIncomingNotReady = -18201;  // no queue/endpoint, wrong state or no decoder
inline constexpr int kIncomingNoQueue = -18202;   // Finish without a queue

// States.
inline constexpr int kIncomingCreated = 0;
inline constexpr int kIncomingOpened = 1;
inline constexpr int kIncomingPlaying = 2;
inline constexpr int kIncomingPaused = 3;
inline constexpr int kIncomingDrained = 4;
inline constexpr int kIncomingClosed = 5;

// An incoming talk with no packet for this long (monotonic ms) has ended even
// though its end packets never came: 15 voice packets of 200 ms. Longer than
// the jitter buffer's deepest hold (10 packets, 2 s), so a late but living
// talk is not cut; short enough that the next talker is not kept waiting
// behind a talk whose sender is gone. The scheduler checks at least every
// 2 s, so such a talk ends 3 to 5 s after its last packet.
inline constexpr int64_t kIncomingSilenceEndMs = 3000;
// Recording directories of this many characters or more record nothing.
inline constexpr size_t kMaxIncomingRecordingDirChars = 200;

// Admits the packets of the SSRC listened to. It picks what the talk takes
// from the endpoint's backlog (IOQueue::SetBacklogMatcher): the backlog holds
// what arrived before this listen, and other talks' packets there, end
// packets above all, are not this talk's. Once the queue is in place it
// takes every packet of the server, so a talker change within it plays on.
class SSRCMatcher : public ExternalMatcher {
 public:
  explicit SSRCMatcher(uint32_t ssrc) : ssrc_(ssrc) {}
  int Match(Transmittable* item) override;
  uint32_t Ssrc() const { return ssrc_; }

 private:
  uint32_t ssrc_;
};

// 1 for a parsed RTP packet with the marker bit: the end of a talk.
class LastPacket : public ExternalJudgeEOF {
 public:
  int Judge(Transmittable* item) override;
};

// What the player pulls decoded sound from. Borrows everything.
class TransactionPCMFeeder : public PCMFeeder {
 public:
  TransactionPCMFeeder(RTPRecvIOQueue* queue, MemoryPool* pool, int32_t* spare, IncomingTransaction* owner)
      : queue_(queue), pool_(pool), spare_(spare), owner_(owner) {}
  // Releases a packet still held back.
  ~TransactionPCMFeeder() override;
  // Drains the queue into buffer; closes buffer when the stream has ended;
  // with buffer empty, ticks the queue, or marks the talk drained. A packet
  // whose sample rate differs from the player's is held back (with all after
  // it) until the player runs at its rate: once buffer has played empty, the
  // owner is asked to restart the player.
  int Feed(const PcmFormat& format, UnitCircleBuffer* buffer) override;

 private:
  Transmittable* held_ = nullptr;    // waits for the player's new rate
  AudioDecoder* decoder_ = nullptr;  // the transaction's, as of the last decode
  RTPRecvIOQueue* queue_;
  MemoryPool* pool_;
  int32_t* spare_;
  IncomingTransaction* owner_;
};

class IncomingTransaction : public StreamPlaySource {
 public:
  // As Session::CreateIncoming passes them. recording_dir empty or called
  // empty: no recording. table: the session's (may be null); with a table,
  // call with its lock held (the session looks a talk up, builds it and
  // enters it under one taking of the lock): the transaction enters the
  // table's live set as it is built.
  IncomingTransaction(const sockaddr_in& peer, UdpEndPoint* endpoint, MemoryPool* pool,
                      const std::wstring& recording_dir, uint32_t ssrc, int owner_key, uint32_t talker_id,
                      const std::string& called, std::shared_ptr<IncomingTable> table = nullptr);
  // Leaves the session's table first, then stops playback, takes the queue
  // off the endpoint and releases decoder, feeder, queue, record filter and
  // the PCM buffer.
  ~IncomingTransaction() override;
  IncomingTransaction(const IncomingTransaction&) = delete;
  IncomingTransaction& operator=(const IncomingTransaction&) = delete;

  // StreamPlaySource.
  int Open() override;       // queue enabled and on the endpoint; state 1; 0 or kIncomingNotReady
  int Start() override;      // StartPlayback (not for a stale talk); the first success stamps the start time
  int Pause() override;      // StopPlayback(1)
  int Resume() override;     // StartPlayback
  int Close() override;      // TalkReport::Close (the talker shown stopped), StopPlayback(0)
  int Finish() override;     // closes the queue at once
  int IsReady() override;    // DecideWaitingTalk says start (media/voice/waiting_talk.h)
  int IsFinished() override;
  int GetKey() override { return static_cast<int>(ssrc_); }
  int GetState() override { return state_.load(); }
  // Under the lock; a closed transaction stays closed.
  void SetState(int state) override;
  // One byte 0, then the queue's StreamStats with the start time.
  void GetStats(StreamPlayStats* stats) override;
  // Queue disabled and taking its own packets only (KeepOnlyOwnPackets);
  // state 5; the talker shown stopped (TalkReport::Close).
  int Stop() override;
  // Ends a talk that fell silent (kIncomingSilenceEndMs), gives up playing
  // a stale one (kIncomingStaleWaitMs), and restarts the player at the rate
  // the feeder asked for.
  void Poll() override;

  // The talk as DecideWaitingTalk sees it now.
  WaitingTalkSnapshot Snapshot();
  // Monotonic ms since which the talk waits: its first packet's arrival, or
  // its open while none has come; 0 before it was opened.
  int64_t WaitingSinceMs() const;
  // Gives a talk that waits to play up (see DropUnplayedLocked); nothing for
  // a talk that plays or has played. The session's table lock may be held.
  void DropUnplayed();

  // Told by the queue (through its observer): wakes the stream scheduler
  // when the news can change what it decides.
  void OnQueueEvent();

  // Decoder, player grant and start; state 2. kIncomingNotReady unless state
  // is 1 or 3 and a decoder can be had; else the audio device's code.
  int StartPlayback();
  // Stops and releases a held player: state 3 (mode 1) or 5; 0 also when
  // none is held.
  int StopPlayback(int mode);
  // The decoder for payload_type (made, re-rated or replaced as needed), or
  // null for a type that is not voice. Playback callback thread.
  AudioDecoder* GetDecoder(int32_t payload_type);
  // The feeder found the stream over: state 4 (unless closed) and the
  // scheduler woken. Playback callback thread: takes no lock.
  void MarkDrained();
  // The feeder holds back samples of another rate and the player has played
  // out: the scheduler's next pass restarts it at the decoder's rate.
  void RequestPlayerRestart();

  // Session going away or listen stopped: playback stopped, the queue off
  // the endpoint, closed and ended, the endpoint forgotten, state 5 for good,
  // the talker shown stopped; the scheduler then reaps the transaction
  // without closing it. Call with the table's lock held.
  void Detach();

  uint32_t Ssrc() const { return ssrc_; }
  RTPRecvIOQueue* Queue() const { return queue_.get(); }
  // Empty when the talk is not recorded.
  const std::string& RecordingPath() const { return recording_path_; }
  uint32_t PlayerHandle() const { return player_handle_.load(); }
  int64_t StartTime() const { return start_time_.load(); }

 private:
  void Init(const sockaddr_in& peer, UdpEndPoint* endpoint, const std::wstring& recording_dir,
            uint32_t talker_id, const std::string& called);
  // With lock_ held.
  int StartPlaybackLocked();
  int StopPlaybackLocked(int mode);
  int StopLocked();
  void EndIfSilent();
  // A talk still waiting to play its first block that DecideWaitingTalk
  // drops (past kIncomingStaleWaitMs since its first packet).
  void DropIfStaleLocked();
  // Its talker reported stopped, and stopped as a silenced talk is (state 5,
  // queue disabled), so it is never started; its queue stays on the
  // endpoint and its record filter keeps recording its own packets until the
  // talk ends, while the server's other talkers pass it by (they are named
  // and listened to anew). With lock_ held.
  void DropUnplayedLocked();
  // From now on the queue takes only this talk's own packets (SSRCMatcher)
  // of those the endpoint offers it; until its talk ends it stays on the
  // endpoint.
  void KeepOnlyOwnPackets();
  void RestartPlayerIfAsked();

  // The transaction's face as the queue's observer (the observer role's
  // Start/Stop would clash with the play source's).
  class QueueObserver : public IOQObserver {
   public:
    explicit QueueObserver(IncomingTransaction* owner) : owner_(owner) {}
    void OnQueueEvent() override { owner_->OnQueueEvent(); }

   private:
    IncomingTransaction* owner_;
  };

  std::shared_ptr<IncomingTable> table_;
  QueueObserver observer_{this};
  int32_t spare_ = 0;
  uint32_t ssrc_;
  uint32_t talker_id_ = 0;  // the talker this talk was opened for
  // Who talks in this talk and whether the page was told so; the queue
  // (for the endpoint) and the player borrow it while the talk lives.
  std::unique_ptr<TalkReport> report_;
  std::unique_ptr<TransactionPCMFeeder> feeder_;
  std::unique_ptr<AudioDecoder> decoder_;
  std::unique_ptr<RTPRecvIOQueue> queue_;
  MemoryPool* pool_;
  std::atomic<UdpEndPoint*> endpoint_{nullptr};
  std::atomic<uint32_t> player_handle_{0};
  SSRCMatcher matcher_;
  LastPacket end_judge_;
  std::string recording_path_;
  std::unique_ptr<RecordFilter> record_filter_;
  std::unique_ptr<UnitCircleBuffer> pcm_;
  // Guards the transitions that go with the player (see the top).
  std::mutex lock_;
  std::atomic<int> state_{kIncomingCreated};
  std::atomic<int64_t> start_time_{0};
  std::atomic<int64_t> opened_ms_{0};  // monotonic ms of Open: the wait starts, unless a packet came before
  std::atomic<bool> restart_player_{false};
};

}  // namespace media
