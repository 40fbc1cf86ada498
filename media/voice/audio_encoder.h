// AudioEncoder: codes captured PCM into voice payloads.
//
// The capture side feeds samples with Input; whoever drives the encoder asks
// HasFrame and then Encode, which codes one encode unit out of the input
// buffer into a FrameList. In the engine all three run on the sound card's
// capture callback thread. Encode and the settings try the encoder's lock and
// refuse at once when another thread holds it; Input, HasFrame and GetFormat
// take no lock. Lock order: the encoder's lock is the last taken; nothing
// under it takes another lock or calls out of the encoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "media/voice/frame_list.h"
#include "media/voice/pcm_format.h"
#include "media/voice/unitcirclebuffer.h"

namespace media {

class AudioEncoder {
 public:
  AudioEncoder(int32_t kind, const AudioCodecParams& params);
  virtual ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // Payload bytes one Encode may need.
  virtual uint32_t MaxPayloadSize() const = 0;
  // Queues bytes / 2 samples; false when not ready or there is no room.
  virtual bool Input(const uint8_t* pcm, uint32_t bytes);
  // Ready and at least one encode unit buffered.
  virtual bool HasFrame() const;
  // Codes one encode unit into list; 0 or a negative code.
  virtual int Encode(FrameList* list) = 0;
  // -1 before ready; else fills rate, 20-ms frame, 1 channel, 16 bits; 0.
  virtual int GetFormat(PcmFormat* format) const;
  virtual int SetDtx(int32_t value);
  virtual int SetSpareOption(int32_t value);
  virtual int SetFec(int32_t value);
  virtual int ApplySettings() = 0;

  int32_t Kind() const { return kind_; }
  int32_t SampleRate() const { return sample_rate_; }
  int32_t BitRate() const { return bit_rate_; }
  uint32_t SamplesPerEncode() const { return samples_per_encode_; }
  int32_t Ready() const { return ready_.load(std::memory_order_acquire); }
  int32_t DtxOption() const { return dtx_; }
  int32_t FecOption() const { return fec_; }
  UnitCircleBuffer* InputBuffer() { return &input_; }

 protected:
  int32_t kind_;
  int32_t fec_ = 0;
  int32_t dtx_ = 0;
  int32_t spare_ = 0;
  int32_t sample_rate_;
  int32_t bit_rate_;
  int32_t bytes_per_sample_ = 2;
  uint32_t samples_per_encode_;
  UnitCircleBuffer input_;
  std::mutex lock_;
  std::atomic<int32_t> ready_{0};
};

}  // namespace media
