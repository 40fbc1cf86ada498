// The voice-file player: plays one voice file (SILK/EVRC ".sil" records or
// an AMR file) on the sound card, outside the stream scheduler and the audio
// device manager. A player thread decodes the file record by record and
// hands the sound to a playback device of the audio backend in blocks of
// 4608 bytes, keeping at most 20 blocks (5.76 s at 8000 Hz) queued.
//
// One player at a time for the whole process: starting a file stops the
// one playing and waits for its thread before the device, the blocks and the
// previous source are released. A stop ends a thread that waits for a free
// block at once. The device plays at the file's rate (the rate of its first
// record; AMR-NB is 8000 Hz).
//
// Threads: Start and Stop from any thread (the UI thread, the shell's
// download thread), serialised by the player's own lock; the player thread;
// the device's callback thread, which only gives a block back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/record/silk_file_stream_source.h"
#include "platform/audio/block_device.h"

namespace media {

// The sound device could not be opened (also: the blocks could not be had).
inline constexpr int kPlayerNoDevice = -19809;

inline constexpr uint32_t kWaveBlockBytes = 4608;
inline constexpr uint32_t kWaveBlockCount = 20;
// Ring size of a voice file's decoded samples.
inline constexpr uint32_t kPlayerSampleCapacity = 230400;
// Bytes of speech data after each AMR frame header, by frame type (RFC 4867).
extern const uint8_t AmrFrameBytes[16];

class FilePlayer {
 public:
  // The process-wide player on audio::CurrentBackend().
  static FilePlayer& Instance();

  FilePlayer() = default;
  // Stops and joins the thread, closes the device.
  ~FilePlayer();
  FilePlayer(const FilePlayer&) = delete;
  FilePlayer& operator=(const FilePlayer&) = delete;

  // Takes source: stops the file playing (joined, released), opens the
  // device at the source's rate and starts the player thread. 0, or
  // kPlayerNoDevice (nothing plays; source released).
  int Start(std::unique_ptr<SilkFileStreamSource> source);
  // Stops the thread and waits for it, closes the device, frees the blocks
  // and releases the source's ring. Nothing when idle. 0.
  int Stop();

  // The source of the last Start, still held (or null).
  SilkFileStreamSource* CurrentSource() const;
  // True while the player thread has not ended.
  bool ThreadRunning() const { return thread_active_.load(); }
  // Blocks queued to the device and not yet played.
  uint32_t QueuedBlocks() const { return kWaveBlockCount - free_blocks_.load(); }
  // Bytes handed to the device since the last start.
  uint64_t BytesWritten() const { return bytes_written_.load(); }
  // Rate the device was opened at (0 when none is open).
  int32_t DeviceRate() const { return device_rate_.load(); }

 private:
  void StopLocked();
  int OpenWaveOut(int32_t sample_rate);
  void CloseWaveOut();
  void ThreadMain(SilkFileStreamSource* source);
  void PlaySilk(SilkFileStreamSource* source);
  // 0 or 1 (could not open or bad header).
  int PlayAmrFile(const std::string& path);
  // Copies bytes into the blocks; each full block goes to the device. False
  // when a stop was asked while it waited for a free block.
  bool WriteWaveOut(const uint8_t* data, uint32_t bytes);
  // The last, partly filled block at the natural end of a file.
  void FlushWaveOut();
  void OnBlockDone();
  bool Running() const { return running_.load(); }

  mutable std::mutex control_mu_;  // serialises Start and Stop
  std::unique_ptr<SilkFileStreamSource> source_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> thread_active_{false};

  std::unique_ptr<audio::PlaybackDevice> device_;
  std::atomic<int32_t> device_rate_{0};
  std::vector<uint8_t> blocks_;  // kWaveBlockCount blocks of kWaveBlockBytes
  uint32_t block_fill_[kWaveBlockCount] = {};
  uint32_t current_block_ = 0;
  std::atomic<uint32_t> free_blocks_{kWaveBlockCount};
  std::atomic<uint64_t> bytes_written_{0};
  std::mutex block_mu_;  // with block_cv_: a block came back, or a stop
  std::condition_variable block_cv_;
};

// Plain forms of the player's operations: StartFilePlayback takes source
// (format and ring are not consulted), StopFilePlayback stops whatever plays.
int StartFilePlayback(SilkFileStreamSource* source, const PcmFormat* format, UnitCircleBuffer* ring);
int StopFilePlayback(SilkFileStreamSource* source, int ignored);

}  // namespace media
