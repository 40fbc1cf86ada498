// Block audio devices: the sound card as the media engine uses it.
//
// Playback: open with a format and a done callback, write one block at a time;
// each block gets exactly one done callback once it has been played, in the
// order written, on the device's own thread. A callback may write the next
// block. Capture: open with a format, a block size and a data callback; after
// Start the device captures in real time and fills one block per QueueBlock,
// handing each full block to the callback on its thread; what is captured
// while no block is queued is lost, as with a sound card.
//
// Reset, Stop and Close return only when no callback runs and none will
// follow (called from the device's own callback they cannot wait for it; they
// then only make sure no further callback comes).
//
// Backends (ALSA, null, file) are chosen at start-up; see backend.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace audio {

inline constexpr int kOk = 0;
inline constexpr int kBadFormat = -2;   // format not supported
inline constexpr int kNoDevice = -3;    // the device cannot be opened
inline constexpr int kIoError = -4;     // reading or writing failed
inline constexpr int kClosed = -5;      // the device was closed

struct BlockFormat {
  int32_t sample_rate = 8000;  // Hz
  int32_t channels = 1;
  int32_t bits_per_sample = 16;  // only 16-bit signed little-endian
  int32_t BytesPerFrame() const { return channels * bits_per_sample / 8; }
  bool operator==(const BlockFormat&) const = default;
};

// 16-bit PCM, 1 or 2 channels, 8000 to 192000 Hz.
bool IsSupportedFormat(const BlockFormat& format);

using PlaybackDone = std::function<void()>;
using CaptureData = std::function<void(const uint8_t* data, uint32_t bytes)>;

class PlaybackDevice {
 public:
  virtual ~PlaybackDevice() = default;
  // Queues one block (copied; a whole number of sample frames). kClosed after
  // Close.
  virtual int Write(const uint8_t* data, uint32_t bytes) = 0;
  // Drops every block not yet played; they get no callback.
  virtual void Reset() = 0;
  // Reset, then release the device. Also done by the destructor.
  virtual void Close() = 0;
};

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual int Start() = 0;
  // Lets the device fill and deliver one more block.
  virtual int QueueBlock() = 0;
  // Stops capturing and forgets queued blocks.
  virtual int Stop() = 0;
  virtual void Close() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual const char* Name() const = 0;
  // Whether a playback device of this format can be opened.
  virtual bool QueryPlaybackFormat(const BlockFormat& format) = 0;
  virtual int OpenPlayback(const BlockFormat& format, PlaybackDone done, std::unique_ptr<PlaybackDevice>* out) = 0;
  virtual int OpenCapture(const BlockFormat& format, uint32_t block_bytes, CaptureData data,
                          std::unique_ptr<CaptureDevice>* out) = 0;
};

}  // namespace audio
