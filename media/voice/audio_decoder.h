// AudioDecoder: decodes voice payloads straight into a sample ring.
//
// A decoder runs on one thread at a time: the sound card's playback callback
// thread (incoming voice) or the voice-file player's thread. Decode and the
// SILK settings try the decoder's lock and refuse at once when it is held.
// Lock order: the decoder's lock is the last taken; nothing under it takes
// another lock or calls out of the decoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "media/voice/frame_list.h"
#include "media/voice/pcm_format.h"
#include "media/voice/unitcirclebuffer.h"

namespace media {

class AudioDecoder {
 public:
  AudioDecoder(int32_t kind, const AudioDecoderParams& params);
  virtual ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Decodes list into out; 0 or a negative code.
  virtual int Decode(FrameList* list, UnitCircleBuffer* out) = 0;
  // -1 before ready; else rate, 20-ms frame, 1 channel, 16 bits; 0.
  virtual int GetFormat(PcmFormat* format) const;
  // Records a new sample rate (a codec that depends on it follows it).
  virtual void SetRate(int32_t sample_rate);
  virtual int SetOption(int32_t value);
  virtual int ApplySettings() = 0;

  int32_t Kind() const { return kind_; }
  int32_t SampleRate() const { return sample_rate_.load(std::memory_order_acquire); }
  int32_t Option() const { return option_; }
  int32_t Ready() const { return ready_.load(std::memory_order_acquire); }

 protected:
  int32_t kind_;
  std::atomic<int32_t> sample_rate_;
  int32_t option_ = 0;
  int32_t bytes_per_sample_ = 2;
  std::mutex lock_;
  std::atomic<int32_t> ready_{0};
};

// Writes n samples for a decoder into out: *dst is the storage to fill, either
// reserved in place or the scratch (then CommitScratch copies it in, wrapping
// round the end of the ring). Answers false when out has no room for n.
class RingWriter {
 public:
  RingWriter(UnitCircleBuffer* out, int16_t* scratch) : out_(out), scratch_(scratch) {}
  bool Begin(uint32_t n, int16_t** dst);
  // Finishes the n samples of the last Begin (only needed for the scratch).
  void Commit(uint32_t n);

 private:
  UnitCircleBuffer* out_;
  int16_t* scratch_;
  bool in_scratch_ = false;
};

}  // namespace media
