// OutgoingTransaction: one talk sent to a media server.
//
// The session builds it (Session::CreateOutgoing) and hands it to the stream
// scheduler (StreamScheduler::SetRecordSource), which then owns it, walks it
// through its states and deletes it once its send queue has ended:
//   0 created -> 1 initialised -> 2 started (Start: send queue on the
//   endpoint) -> 3 recording (Record: capture on the audio device) ->
//   4 paused (Pause: the talk was released; capture drains) -> 5 stopped
//   (Stop: two end packets with the marker, queue closing).
// A talk whose session ends is cut (Cut): from any state straight to 5, its
// queue ended unsent, so that its tail never holds up the next talk.
// A creator whose transaction the scheduler refused deletes it itself.
//
// Captured PCM arrives on the sound card's capture thread through the
// TransactionPCMComsumer, which encodes it (SILK, 8000 Hz) and pushes one RTP
// packet per encode unit onto the send queue; the endpoint's send thread
// sends them. Closing the queue stops new pushes but lets the send thread
// send everything queued, end packets included; the queue ends when it has
// been popped empty (or, when nothing pops it, after kDrainLimitMs), and only
// then is the transaction finished.
//
// With a recording directory every pushed packet is also written into
// "<directory>/<ssrc>.sil" and one entry is added to "json.json" beside it,
// both when the talk starts (a refused talk records nothing). The file is a
// new one: while its name is taken by an earlier recording, the talk draws
// its SSRC again before it sends anything, a few times, and then records as
// "<ssrc>-<count>" (ClaimRecording); so Ssrc() may differ from the SSRC it
// was built with once it has started.
//
// Threads: Start on the StartTalk caller, Pause on the StopTalk caller, Cut
// on the thread that closes the session, Record, Stop, IsIdle, IsQueueDone
// and the destructor on the scheduler's worker, all under the scheduler's
// state lock; Consume on the capture thread; OnQueueEvent on whatever thread
// changes the queue (it only wakes the scheduler). The end packets are built
// only after capture has stopped, so the sequence counter has one user at a
// time.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/voice/audio_encoder.h"
#include "media/transport/ioqueue.h"
#include "media/transport/ioqueue_roles.h"
#include "media/transport/memorypool.h"
#include "media/voice/pcm_consumer.h"
#include "media/record/record_filter.h"
#include "media/voice/stream_sources.h"
#include "media/voice/talk_config.h"

namespace media {

class UdpEndPoint;

// Result codes.
inline constexpr int kTalkNoQueue = -18201;     // Start/Record: no send queue or encoder
inline constexpr int kTalkNoSendQueue = -18202; // SendEndAndClose without a send queue
inline constexpr int kTalkNoEndpoint = -18205;  // Start without an endpoint

// Transaction states.
inline constexpr int kTalkCreated = 0;
inline constexpr int kTalkInitialised = 1;
inline constexpr int kTalkStarted = 2;
inline constexpr int kTalkRecording = 3;
inline constexpr int kTalkPaused = 4;
inline constexpr int kTalkStopped = 5;

// Bytes of zero payload in each end-of-talk packet.
inline constexpr uint32_t kEndPacketPayload = 100;
// Recording directories of this many characters or more record nothing.
inline constexpr size_t kMaxRecordingDirChars = 200;

// How the talk's packets are laid out; shared by the transaction and its
// consumer.
struct VoicePacketLayout {
  int32_t header_length = 0;   // RtpHeaderLength: 28 with the talk extension, 12 without
  int32_t payload_offset = 0;  // = header_length
  int32_t max_payload = 0;     // AudioEncoder::MaxPayloadSize
  uint32_t ssrc = 0;
  uint16_t sequence = 0;       // next sequence number; starts at 0, wraps
  uint16_t extension_profile = 0;
  int32_t extension_words = 0;
  std::vector<uint8_t> extension;  // owned copy (extension_words * 4 bytes), empty = none
};

// The talk of ssrc failed with code (a device error), or (code 0) started
// well; TalkFailure answers the code of the last failed talk for its SSRC, 0
// for any other. Any thread.
void NoteTalkFailure(uint32_t ssrc, int code);
int TalkFailure(uint32_t ssrc);

// Builds one RTP packet in buffer (payload already written at
// layout.payload_offset, payload_length bytes) and pushes it onto queue; on
// refusal the packet is released. The sequence number is taken either way.
// 1 pushed, 0 not.
int PushVoicePacket(IOQueue* queue, MemoryPool* pool, VoicePacketLayout* layout, uint8_t* buffer,
                    uint32_t capacity, uint8_t payload_type, uint32_t timestamp, uint32_t payload_length,
                    int32_t marker);

// The capture sink of a talk: encodes and sends. Borrows everything.
class TransactionPCMComsumer : public PCMConsumer {
 public:
  TransactionPCMComsumer(AudioEncoder* encoder, IOQueue* queue, MemoryPool* pool, VoicePacketLayout* layout)
      : encoder_(encoder), queue_(queue), pool_(pool), layout_(layout) {}
  // Capture thread. -1 when the encoder is missing or refuses the input; 0.
  int Consume(const PcmFormat& format, const uint8_t* pcm, uint32_t samples) override;

 private:
  AudioEncoder* encoder_;
  IOQueue* queue_;
  MemoryPool* pool_;
  VoicePacketLayout* layout_;
};

class OutgoingTransaction : public StreamRecordSource {
 public:
  // How long a stopped talk waits for its queue to be sent before it ends it
  // by force (the endpoint went away, say); measured on MonotonicMs.
  static constexpr int64_t kDrainLimitMs = 2000;

  // recording_dir empty: no recording. called: the called-party text of the
  // index entry (UTF-8). endpoint and pool are borrowed.
  OutgoingTransaction(const sockaddr_in& peer, UdpEndPoint* endpoint, MemoryPool* pool,
                      const std::wstring& recording_dir, const TalkConfig& config, int32_t own_user_id,
                      const std::string& called);
  // Extension form: config {ssrc, -1, -1, 8, 0, 1, 1, extension, length, profile},
  // own user id 0, empty called-party text.
  OutgoingTransaction(const sockaddr_in& peer, UdpEndPoint* endpoint, MemoryPool* pool,
                      const std::wstring& recording_dir, uint32_t ssrc, const uint8_t* extension,
                      uint32_t extension_length, uint16_t extension_profile);
  // Stops capture when it still runs, takes the send queue off the endpoint
  // (waiting for a send in progress), then releases queue, consumer, encoder
  // and record filter.
  ~OutgoingTransaction() override;
  OutgoingTransaction(const OutgoingTransaction&) = delete;
  OutgoingTransaction& operator=(const OutgoingTransaction&) = delete;

  // StreamRecordSource.
  // 0, kTalkNoEndpoint, kTalkNoQueue, or the audio device's code when the
  // capture device cannot be opened (nothing recorded then).
  int Start() override;
  bool IsStarted() override;         // state 2
  // 0 or the audio device's code: with kDeviceNoGrant the state stays 2 and
  // the next pass tries again; any other failure ends the talk (state 4).
  int Record() override;
  int Pause(int mode) override;      // state 4; kDeviceBadHandle without recorder
  bool IsQueueDone() override;       // IsFinished (after the drain limit: ends the queue)
  // State 4 and the device no longer records; also (the talk failing) when
  // capture has stalled in state 3 or 4.
  bool IsIdle() override;
  void Stop() override;              // capture stopped, end packets, queue closing
  // The talk's session ended, and with it the way to its server: capture
  // stops at once (the sound card is free for the next talk), no end packets
  // are built, and the queue, whatever it still holds, ends unsent (close
  // state 3), so that the talk is done at once (state 5).
  void Cut();
  int GetState() override { return state_.load(); }

  // Told of every event of the send queue; once the queue has ended, wakes
  // the scheduler.
  void OnQueueEvent();
  IOQObserver* QueueObserver() { return &observer_; }

  // 1 when the send queue exists and has ended (close state 2 or 3).
  int IsFinished() const;
  // Pushes a control packet (marker 1: payload type of the encoder and 100
  // zero bytes; marker 0: type 0, no payload); 1 built, 0 without open queue.
  int SendControlPacket(int32_t marker);
  // Two end packets, then the queue stops taking packets and ends once the
  // send thread has sent what it holds. kTalkNoSendQueue without queue; 0.
  int SendEndAndClose(uint32_t close_delay_ms);

  uint32_t Ssrc() const { return layout_.ssrc; }
  // The device error that ended or refused the talk; 0 while none.
  int Failure() const { return failure_.load(); }
  // Empty when the talk is not recorded; once started, the file it records into.
  const std::string& RecordingPath() const { return recording_path_; }
  IOQueue* SendQueue() const { return queue_.get(); }
  AudioEncoder* Encoder() const { return encoder_.get(); }
  const VoicePacketLayout& Layout() const { return layout_; }

 private:
  void Init(const sockaddr_in& peer, UdpEndPoint* endpoint, const std::wstring& recording_dir,
            const TalkConfig& config, int32_t own_user_id, const std::string& called);
  void Reset();
  // Claims the recording's file, drawing the SSRC again while its name is
  // taken in the recording folder, and adds the index entry.
  void StartRecording();
  int StopCapture();
  // Ends the talk with the device's error: paused, so that it is stopped next.
  void Fail(int code);

  MemoryPool* pool_;
  VoicePacketLayout layout_;
  std::unique_ptr<AudioEncoder> encoder_;
  uint32_t recorder_handle_ = 0;
  std::unique_ptr<TransactionPCMComsumer> consumer_;
  UdpEndPoint* endpoint_ = nullptr;
  std::unique_ptr<IOQueue> queue_;
  std::string recording_dir_;  // UTF-8; empty: the talk is not recorded
  std::string recording_path_;
  std::string index_path_;
  int32_t own_user_id_ = 0;
  std::string called_;
  std::unique_ptr<RecordFilter> record_filter_;
  std::atomic<int> state_{kTalkCreated};
  std::atomic<int> failure_{0};
  int64_t stopped_at_ms_ = 0;

  // The transaction's observer face on its send queue (a member, since the
  // observer's Start/Stop are not the record source's).
  class Observer : public IOQObserver {
   public:
    explicit Observer(OutgoingTransaction* owner) : owner_(owner) {}
    void OnQueueEvent() override { owner_->OnQueueEvent(); }

   private:
    OutgoingTransaction* owner_;
  };
  Observer observer_{this};
};

}  // namespace media
