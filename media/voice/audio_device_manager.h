// AudioDeviceManager: the one owner of the sound card. It plays incoming
// voice and captures the user's voice in blocks of 1600 samples (3200 bytes),
// granting the player and the recorder to one user at a time by handle.
//
// Threads:
//  - grants, start and stop: the stream scheduler's thread; PauseRecorder:
//    the thread that ends a talk. Grants only try their lock and refuse at once.
//  - OnPlaybackDone (feeding and decoding through the PCMFeeder) runs on the
//    playback device's thread, OnCaptureData (encoding through the
//    PCMConsumer) on the capture device's thread; they take no lock.
//  - StopPlayer and StopRecorder return only when no callback of the stopped
//    device runs or will follow, so the feeder and consumer may go at once.
//  - Lock order: whatever the caller holds (the stream scheduler's state
//    lock, an incoming talk's lock) -> the player lock or the recorder lock,
//    never both; each is taken once per call. Under the player lock the
//    first block is fed (the feeder and its decoder take no lock of this
//    object); talk reports are told before it is taken.
//
// Playback opens at the sample rate of the stream (the player format). When
// the player starts and stops, the talk it plays is reported talking and
// stopped through the talk's TalkReport (media/talk_reports.h), or, for a
// player opened without one, WM_TALK_STATUS (CurrentTalkerId, -1 / 0) is
// posted to the main window.
//
// A sound card that fails is told to the shell once (SoundDeviceFailed and
// one warning line in the log) until it works again, and is not hammered:
// capture is opened again only when a new talk asks for it (PrepareCapture), playback
// only after kPlaybackRetryMs. A capture device that stops delivering blocks
// (unplugged) counts as failed once kCaptureStallMs pass without a block; the
// talk then ends and the next one opens the device afresh. Both times are on
// the monotonic media clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "media/voice/pcm_consumer.h"
#include "media/voice/pcm_feeder.h"
#include "media/voice/pcm_format.h"
#include "media/voice/unitcirclebuffer.h"
#include "platform/audio/block_device.h"

namespace media {

class TalkReport;

inline constexpr int kDeviceNoConsumer = -19804;
inline constexpr int kDeviceNotOpen = -19809;
inline constexpr int kDeviceNoGrant = -19811;
inline constexpr int kDeviceBadHandle = -19812;
// Capture delivered no block for AudioDeviceManager::kCaptureStallMs.
inline constexpr int kDeviceCaptureStalled = -19813;

class AudioDeviceManager {
 public:
  static constexpr uint32_t kBlockBytes = 3200;
  static constexpr uint32_t kBlockSamples = kBlockBytes / 2;
  // Size given to a player's source ring that has no storage yet.
  static constexpr uint32_t kPlaybackRingSamples = 3200 * 5000;
  // Pause stamp meaning "no pause asked": long before any start.
  static constexpr int64_t kNoPause = -1;
  // Ten blocks without one: the capture device has stalled.
  static constexpr int64_t kCaptureStallMs = 2000;
  // How long playback is not tried again after it failed to open. A card
  // plugged in later is found within this time, and a missing one costs one
  // failed open per period instead of one per scheduler pass.
  static constexpr int64_t kPlaybackRetryMs = 30000;

  // The process-wide instance on CurrentBackend(), made on first use (thread-safe)
  // and kept for the process (the console never resets it).
  static AudioDeviceManager& Instance();
  // For tests, which install a sound card of their own: destroys the
  // process-wide instance, if made, so that the next Instance() makes a new
  // one on the backend installed then. Only while nothing uses or holds the
  // instance: no talk or listen open, the stream scheduler's worker stopped.
  static void ResetInstanceForTests();

  // A manager of its own on backend (tests); opens the capture device.
  explicit AudioDeviceManager(audio::AudioBackend* backend);
  virtual ~AudioDeviceManager();
  AudioDeviceManager(const AudioDeviceManager&) = delete;
  AudioDeviceManager& operator=(const AudioDeviceManager&) = delete;

  // Player.
  uint32_t AcquirePlayer();
  // report: the talk that the player plays, told when it starts and stops;
  // borrowed until ReleasePlayer. Null: CurrentTalkerId is posted.
  int OpenPlayer(const PcmFormat& format, PCMFeeder* feeder, uint32_t* handle, UnitCircleBuffer* source,
                 TalkReport* report = nullptr);
  int StartPlayer(uint32_t handle);
  int StopPlayer(uint32_t handle);
  int ReleasePlayer(uint32_t handle);

  // Recorder.
  uint32_t AcquireRecorder();
  int OpenRecorder(const PcmFormat& format, PCMConsumer* consumer, uint32_t* handle);
  int StartRecorder(uint32_t handle);
  int PauseRecorder(uint32_t handle);
  int StopRecorder(uint32_t handle);
  int IsRecording() const { return recording_.load(); }
  // Opens the capture device when it is not open (a talk is about to start):
  // 0, or the device's error (told to the shell as above).
  int PrepareCapture();
  // True while recording when no captured block arrived for kCaptureStallMs.
  bool CaptureStalled() const;
  // StopRecorder for a capture that stalled: also closes the device, so that
  // the next talk opens it afresh, and tells the shell.
  int AbandonRecorder(uint32_t handle);

  int IsOpen() const { return open_; }
  int IsPlaying() const { return playing_.load(); }

 protected:
  // Device callbacks.
  void OnPlaybackDone(PCMFeeder* feeder, UnitCircleBuffer* source, const PcmFormat& format);
  void OnCaptureData(const uint8_t* data, uint32_t bytes);
  bool CaptureDone() const;
  void ResetCaptureTiming();
  // Opens the capture device (recorder lock held, or in the constructor).
  int OpenCaptureDevice();
  // The sound card failed with code / worked: the shell hears of a failure
  // once until the card works again.
  void DeviceFailed(int code);
  void DeviceWorks() { device_failed_.store(false); }
  // Takes the next block from source (after feeding it) and queues it.
  void PlayNextBlock(PCMFeeder* feeder, UnitCircleBuffer* source, const PcmFormat& format);

  audio::AudioBackend* backend_;
  int32_t open_ = 0;

  // Player side.
  std::atomic<int32_t> playing_{0};
  std::mutex player_lock_;
  std::atomic<uint32_t> player_handle_{0};  // checked without the lock
  std::atomic<TalkReport*> player_report_{nullptr};  // the held player's talk
  int32_t player_in_use_ = 0;
  PcmFormat player_format_{8000, 160, 1, 16, 0};
  PCMFeeder* feeder_ = nullptr;
  UnitCircleBuffer* source_ = nullptr;
  std::unique_ptr<audio::PlaybackDevice> playback_;
  int64_t playback_failed_at_ = 0;  // MonotonicMs of the last failed open; 0 none
  bool playback_has_failed_ = false;
  std::atomic<bool> device_failed_{false};

  // Recorder side.
  std::mutex recorder_lock_;
  std::atomic<uint32_t> recorder_handle_{0};
  int32_t recorder_in_use_ = 0;
  std::atomic<int32_t> recording_{0};
  std::atomic<PCMConsumer*> consumer_{nullptr};
  std::atomic<int32_t> recorder_rate_{8000};
  std::atomic<int32_t> recorder_frame_{160};
  std::atomic<int32_t> recorder_channels_{1};
  std::atomic<int32_t> recorder_bits_{16};
  std::atomic<int64_t> capture_start_{0};
  std::atomic<int64_t> pause_stamp_{kNoPause};
  std::atomic<uint32_t> delivered_ms_{0};
  std::atomic<int64_t> last_block_ms_{0};  // MonotonicMs of the start or last block
  std::unique_ptr<audio::CaptureDevice> capture_;
};

}  // namespace media
