/*
 * Owns the sound card for voice: it hands out a player grant and a recorder grant by handle, opens
 * the backend's playback and capture devices, and moves samples between them and the talk code.
 * The stream scheduler acquires, opens, starts, stops and releases each grant in that order. Once
 * started, the devices' callbacks keep the data moving: each finished playback block queues the
 * next one from the source ring, and each captured block goes to the consumer until the held talk
 * time has been delivered. Failures go to the shell through DeviceFailed, once per run of
 * failures, and DeviceWorks re-arms that report.
 */
#include "media/voice/audio_device_manager.h"

#include <cstdio>
#include <cstring>

#include "media/transport/media_clock.h"
#include "media/shell_hooks.h"
#include "media/talk_reports.h"
#include "media/voice/stream_scheduler.h"
#include "platform/audio/backend.h"
#include "platform/post/poster.h"
#include "platform/post/window_messages.h"
#include "platform/sys/log.h"

namespace media {
namespace {

// Capture always runs at 8000 Hz mono 16-bit, so one 3200-byte block is 1600 samples, or 200 ms.
constexpr audio::BlockFormat kCaptureFormat{8000, 1, 16};

// The next grant number: counts up and skips 0 when it wraps.
uint32_t NextHandle(uint32_t h) { return h + 1 == 0 ? 1 : h + 1; }

// The process-wide instance: made once under the lock, read without it.
std::atomic<AudioDeviceManager*> g_device_manager{nullptr};
std::mutex g_device_manager_mu;

void PostTalkStatus(intptr_t status) {
  post::PostToMainWindow(post::WM_TALK_STATUS, static_cast<intptr_t>(CurrentTalkerId.load()), status);
}

}  // namespace

AudioDeviceManager& AudioDeviceManager::Instance() {
  // Fast path after the first call: the acquire load pairs with the release store below, so the
  // object is seen fully built.
  if (AudioDeviceManager* made = g_device_manager.load(std::memory_order_acquire)) return *made;
  std::lock_guard<std::mutex> hold(g_device_manager_mu);
  // A relaxed load is enough here because the mutex already orders this load against the store
  // made by whichever thread built the instance.
  AudioDeviceManager* made = g_device_manager.load(std::memory_order_relaxed);
  if (made == nullptr) {
    made = new AudioDeviceManager(&audio::CurrentBackend());
    g_device_manager.store(made, std::memory_order_release);
  }
  return *made;
}

void AudioDeviceManager::ResetInstanceForTests() {
  std::lock_guard<std::mutex> hold(g_device_manager_mu);
  delete g_device_manager.exchange(nullptr);
}

AudioDeviceManager::AudioDeviceManager(audio::AudioBackend* backend) : backend_(backend) {
  open_ = 1;
  // A capture device that cannot be opened leaves the object open; the shell
  // is told, and the next talk tries the device again.
  const int code = OpenCaptureDevice();
  // open_ is set before this call, so the grants work even without a capture device.
  if (code != audio::kOk) DeviceFailed(code);
}

int AudioDeviceManager::OpenCaptureDevice() {
  if (capture_) return audio::kOk;
  const int code = backend_->OpenCapture(kCaptureFormat, kBlockBytes,
                                         [this](const uint8_t* data, uint32_t bytes) {
                                           // Blocks that arrive while not recording are dropped,
                                           // and no further block is queued for them.
                                           if (recording_.load() == 0) return;
                                           OnCaptureData(data, bytes);
                                           // A block is queued again only while still recording,
                                           // so once OnCaptureData ends the talk, the capture
                                           // chain runs dry.
                                           if (recording_.load() == 1 && capture_) capture_->QueueBlock();
                                         },
                                         &capture_);
  // With capture_ cleared, the next PrepareCapture or OpenCaptureDevice call tries the device
  // again.
  if (code != audio::kOk) capture_.reset();
  return code;
}

void AudioDeviceManager::DeviceFailed(int code) {
  // Only the first failure since the last DeviceWorks reaches the log and the shell.
  if (device_failed_.exchange(true)) return;
  sys::Log(sys::LogLevel::Warning, "voice",
           "the sound device (%s) failed (error %d); talks and listens stay silent until it works", backend_->Name(),
           code);
  SoundDeviceFailed(code);
}

int AudioDeviceManager::PrepareCapture() {
  // Held because OpenCaptureDevice may only run under the recorder lock.
  std::lock_guard<std::mutex> hold(recorder_lock_);
  const int code = OpenCaptureDevice();
  if (code != audio::kOk) {
    DeviceFailed(code);
    return code;
  }
  DeviceWorks();
  return 0;
}

bool AudioDeviceManager::CaptureStalled() const {
  return recording_.load() == 1 && MonotonicMs() - last_block_ms_.load() >= kCaptureStallMs;
}

int AudioDeviceManager::AbandonRecorder(uint32_t handle) {
  if (handle != recorder_handle_) return kDeviceBadHandle;
  StopRecorder(handle);
  {
    std::lock_guard<std::mutex> hold(recorder_lock_);
    // Closed under the recorder lock, so it cannot race PrepareCapture reopening the device.
    if (capture_) capture_->Close();  // no callback after this
    capture_.reset();
  }
  DeviceFailed(kDeviceCaptureStalled);
  return 0;
}

AudioDeviceManager::~AudioDeviceManager() {
  if (capture_) capture_->Close();
  std::lock_guard<std::mutex> hold(player_lock_);
  if (playback_) playback_->Close();
}

// ---- player ----

uint32_t AudioDeviceManager::AcquirePlayer() {
  // Only a try: a busy lock or a grant already held both give 0 at once.
  std::unique_lock<std::mutex> hold(player_lock_, std::try_to_lock);
  if (!hold.owns_lock() || player_in_use_) return 0;
  player_handle_ = NextHandle(player_handle_.load());
  player_in_use_ = 1;
  return player_handle_;
}

int AudioDeviceManager::OpenPlayer(const PcmFormat& format, PCMFeeder* feeder, uint32_t* handle,
                                   UnitCircleBuffer* source, TalkReport* report) {
  *handle = 0;
  if (!open_) return kDeviceNotOpen;
  const uint32_t granted = AcquirePlayer();
  if (granted == 0) return kDeviceNoGrant;
  std::lock_guard<std::mutex> hold(player_lock_);
  player_format_ = format;
  player_report_.store(report);
  feeder_ = feeder;
  source_ = source;
  // A ring that already has storage keeps it; only an empty ring gets kPlaybackRingSamples.
  if (source != nullptr && source->Capacity() == 0) source->Allocate(kPlaybackRingSamples);
  *handle = granted;
  return 0;
}

int AudioDeviceManager::StartPlayer(uint32_t handle) {
  // The talk is told before the player lock is taken, and a handle that is not the current one
  // always falls through to the posted status.
  if (TalkReport* report = handle == player_handle_ ? player_report_.load() : nullptr) {
    report->Talking();
  } else {
    PostTalkStatus(post::kTalkerTalking);
  }
  std::lock_guard<std::mutex> hold(player_lock_);
  if (handle != player_handle_) return kDeviceBadHandle;
  // The device plays at the stream's own rate, so that 12, 16 and 24 kHz
  // voice is not slowed down.
  const audio::BlockFormat format{player_format_.sample_rate, 1, 16};
  // Any earlier device is closed so that the new one opens at the current stream's rate.
  if (playback_) {
    playback_->Close();
    playback_.reset();
  }
  // After a failed open the device is left alone for a while: the scheduler
  // asks again at every pass.
  if (playback_has_failed_ && MonotonicMs() - playback_failed_at_ < kPlaybackRetryMs) return kDeviceBadHandle;
  // The callback gets copies, so its later blocks do not depend on these members, which the next
  // OpenPlayer may overwrite.
  PCMFeeder* feeder = feeder_;
  UnitCircleBuffer* source = source_;
  const PcmFormat stream = player_format_;
  // When the format query fails, the open is skipped and the shell hears kBadFormat.
  int code = audio::kBadFormat;
  if (!backend_->QueryPlaybackFormat(format) ||
      (code = backend_->OpenPlayback(
           format, [this, feeder, source, stream] { OnPlaybackDone(feeder, source, stream); }, &playback_)) !=
          audio::kOk) {
    playback_.reset();
    playback_has_failed_ = true;
    playback_failed_at_ = MonotonicMs();
    DeviceFailed(code);
    return kDeviceBadHandle;
  }
  playback_has_failed_ = false;
  DeviceWorks();
  // Only the change from not playing to playing queues the first block here; after that, each
  // finished block's callback queues the next one.
  if (playing_.load() == 1) return 0;
  playing_.store(1);
  PlayNextBlock(feeder, source, stream);
  return 0;
}

int AudioDeviceManager::StopPlayer(uint32_t handle) {
  if (TalkReport* report = handle == player_handle_ ? player_report_.load() : nullptr) {
    report->Stopped();
  } else {
    PostTalkStatus(post::kTalkerStopped);
  }
  if (handle != player_handle_) return kDeviceBadHandle;
  std::lock_guard<std::mutex> hold(player_lock_);
  // Cleared before Close, so a callback already running stops its chain at OnPlaybackDone.
  playing_.store(0);
  if (playback_) {
    playback_->Close();  // no callback after this
    playback_.reset();
  }
  return 0;
}

int AudioDeviceManager::ReleasePlayer(uint32_t handle) {
  if (handle != player_handle_) return kDeviceBadHandle;
  std::lock_guard<std::mutex> hold(player_lock_);
  player_in_use_ = 0;
  // After release, a start or stop with this handle finds no report and posts WM_TALK_STATUS
  // instead.
  player_report_.store(nullptr);
  return 0;
}

void AudioDeviceManager::OnPlaybackDone(PCMFeeder* feeder, UnitCircleBuffer* source, const PcmFormat& format) {
  if (playing_.load() != 1) return;
  PlayNextBlock(feeder, source, format);
}

void AudioDeviceManager::PlayNextBlock(PCMFeeder* feeder, UnitCircleBuffer* source, const PcmFormat& format) {
  // Zeroed, so whatever the source cannot fill is played as silence.
  int16_t block[kBlockSamples] = {};
  if (source != nullptr) {
    if (feeder != nullptr) feeder->Feed(format, source);
    // Copying reads: the samples may wrap round the end of the ring.
    if (source->Read(block, kBlockSamples) != 0) {
      // For example, if the stream has closed with 1000 samples left, the block plays those 1000
      // samples and then 600 zero samples.
      const uint32_t held = source->FillCount();
      // The stream's last samples, then silence; while it is open and short,
      // silence, and the samples wait for the next block.
      if (held != 0 && held < kBlockSamples && !source->IsOpen()) source->Read(block, held);
    }
  }
  // The device always gets a whole 3200-byte block, silent or not, which keeps the callback chain
  // going.
  if (playback_) playback_->Write(reinterpret_cast<const uint8_t*>(block), kBlockBytes);
}

// ---- recorder ----

uint32_t AudioDeviceManager::AcquireRecorder() {
  std::unique_lock<std::mutex> hold(recorder_lock_, std::try_to_lock);
  if (!hold.owns_lock() || recorder_in_use_) return 0;
  recorder_handle_ = NextHandle(recorder_handle_.load());
  recorder_in_use_ = 1;
  return recorder_handle_;
}

int AudioDeviceManager::OpenRecorder(const PcmFormat& format, PCMConsumer* consumer, uint32_t* handle) {
  *handle = 0;
  if (!open_) return kDeviceNotOpen;
  const uint32_t granted = AcquireRecorder();
  if (granted == 0) return kDeviceNoGrant;
  // Each field is a separate atomic so the capture thread can read the format without the lock.
  recorder_rate_.store(format.sample_rate);
  recorder_frame_.store(format.samples_per_frame);
  recorder_channels_.store(format.channels);
  recorder_bits_.store(format.bits_per_sample);
  consumer_.store(consumer);
  *handle = granted;
  return 0;
}

int AudioDeviceManager::StartRecorder(uint32_t handle) {
  if (handle != recorder_handle_ || recording_.load() == 1) return kDeviceBadHandle;
  if (consumer_.load() == nullptr) return kDeviceNoConsumer;
  std::lock_guard<std::mutex> hold(recorder_lock_);
  // Checked again under the lock: another start may have got in between the unlocked check and
  // this one.
  if (recording_.load() == 1) return 0;
  // The timing and the flag are set before the first block can arrive.
  ResetCaptureTiming();
  recording_.store(1);
  // A block is queued before Start so the device has a buffer to fill; if either call fails,
  // recording is undone and the flag is cleared again.
  if (!capture_ || capture_->QueueBlock() != audio::kOk || capture_->Start() != audio::kOk) {
    recording_.store(0);
    DeviceFailed(capture_ ? audio::kIoError : audio::kNoDevice);
    return -1;
  }
  return 0;
}

int AudioDeviceManager::PauseRecorder(uint32_t handle) {
  if (handle != recorder_handle_) return kDeviceBadHandle;
  // Records when the talk button was let go; capture keeps running until delivered audio covers
  // that time.
  pause_stamp_.store(MonotonicMs());
  return 0;
}

int AudioDeviceManager::StopRecorder(uint32_t handle) {
  if (handle != recorder_handle_) return kDeviceBadHandle;
  // recording_ is cleared only when Stop succeeds.
  if (capture_ && capture_->Stop() == audio::kOk) recording_.store(0);  // no callback after Stop
  std::lock_guard<std::mutex> hold(recorder_lock_);
  if (handle == recorder_handle_) recorder_in_use_ = 0;
  return 0;
}

// Capture start and release are taken on the monotonic clock: the audio to
// send is the time the talk button was held, and a wall-clock step (NTP, the
// user setting the time) during a talk must neither stretch nor cut it.
void AudioDeviceManager::ResetCaptureTiming() {
  capture_start_.store(MonotonicMs());
  pause_stamp_.store(kNoPause);
  delivered_ms_.store(0);
  last_block_ms_.store(MonotonicMs());
}

bool AudioDeviceManager::CaptureDone() const {
  const int64_t start = capture_start_.load();
  // A start of 0 means no timed capture is running, which counts as done.
  if (start == 0) return true;
  // While no pause has been asked, kNoPause gives a negative length, so the capture is never done.
  // For example, start 1000 and pause 4000 give 3000 ms, which is fifteen 200 ms blocks.
  const int64_t wanted = pause_stamp_.load() - start;
  // The upper bound keeps the comparison within the range of the 32-bit delivered_ms_.
  return wanted >= 0 && wanted <= 0xFFFFFFFFLL && delivered_ms_.load() >= wanted;
}

void AudioDeviceManager::OnCaptureData(const uint8_t* data, uint32_t bytes) {
  if (recording_.load() != 1) return;
  last_block_ms_.store(MonotonicMs());
  if (PCMConsumer* consumer = consumer_.load()) {
    const PcmFormat format{recorder_rate_.load(), recorder_frame_.load(), recorder_channels_.load(),
                           recorder_bits_.load(), 0};
    // A 3200-byte block at 16 bits gives 1600 samples, which at 8000 Hz adds 200 ms.
    const uint32_t samples = format.bits_per_sample > 0 ? bytes * 8 / format.bits_per_sample : 0;
    if (format.sample_rate > 0) delivered_ms_.fetch_add(samples * 1000 / format.sample_rate);
    consumer->Consume(format, data, samples);
  }
  if (CaptureDone()) {
    capture_start_.store(0);
    delivered_ms_.store(0);
    int32_t was = 1;
    // The compare-exchange lets only the path that actually ends recording wake the scheduler, and
    // the capture callback then queues no further block.
    if (recording_.compare_exchange_strong(was, 0)) StreamScheduler::Instance().Wake();
  }
}

}  // namespace media
