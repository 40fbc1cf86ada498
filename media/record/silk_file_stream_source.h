// SilkFileStreamSource: one voice file to play, as the file player and the
// stream scheduler see it. On construction it opens the file (SilkStorage)
// and reads its first record to learn the codec and the rate, builds the
// decoder for them and goes back to the first record; an AMR file, or one
// that cannot be opened or read, leaves the source not ready (state 0, no
// ring).
//
// As a StreamPlaySource (owner key 0) its operations are the scheduler's, on
// the scheduler's worker; as a PCMFeeder it decodes records into a ring on a
// player's thread. The file player reads records through ReadRecord and
// decodes them with Decoder(); one thread at a time uses the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "media/voice/audio_decoder.h"
#include "media/voice/pcm_feeder.h"
#include "media/record/silk_storage.h"
#include "media/voice/stream_sources.h"
#include "media/voice/unitcirclebuffer.h"

namespace media {

inline constexpr int kPlaySourceNotReady = -18003;

// Source states.
inline constexpr int kFileNotReady = 0;
inline constexpr int kFileReady = 1;
inline constexpr int kFileDrained = 4;
inline constexpr int kFileEnded = 5;

class SilkFileStreamSource : public StreamPlaySource, public PCMFeeder {
 public:
  // path: UTF-8 file name. key: the caller's id.
  SilkFileStreamSource(const std::string& path, int key);
  // Closes the file; releases ring and decoder.
  ~SilkFileStreamSource() override;
  SilkFileStreamSource(const SilkFileStreamSource&) = delete;
  SilkFileStreamSource& operator=(const SilkFileStreamSource&) = delete;

  // StreamPlaySource.
  int Open() override;  // 0 when ready, else kPlaySourceNotReady
  int Start() override { return 0; }
  int Pause() override { return 0; }
  int Resume() override { return Start(); }
  int Close() override { return 0; }
  int Finish() override { return 0; }
  int IsReady() override;
  int IsFinished() override { return state_.load() == kFileEnded ? 1 : 0; }
  int GetKey() override { return key_; }
  int GetState() override { return state_.load(); }
  void SetState(int state) override { state_.store(state); }
  void GetStats(StreamPlayStats*) override {}
  int Stop() override {
    state_.store(kFileEnded);
    return 0;
  }

  // PCMFeeder: while ring is open and more than half free, decodes the next
  // record into it (the end of the file or a failure: state 5, ring closed);
  // an empty closed ring: state 4 and a scheduler wake. 0.
  int Feed(const PcmFormat& format, UnitCircleBuffer* ring) override;
  int OnFeed(const PcmFormat& format, UnitCircleBuffer* ring) { return Feed(format, ring); }

  // Decodes one record into ring: 0, or the decoder's code.
  int DecodeRecord(const SilRecord& record, UnitCircleBuffer* ring);

  SilkStorage& Storage() { return storage_; }
  AudioDecoder* Decoder() const { return decoder_.get(); }
  // Rate of the file's first record (0 when none could be read).
  int32_t SampleRate() const { return sample_rate_; }
  UnitCircleBuffer* Ring() const { return ring_.get(); }
  void SetRing(std::unique_ptr<UnitCircleBuffer> ring) { ring_ = std::move(ring); }
  std::unique_ptr<UnitCircleBuffer> TakeRing() { return std::move(ring_); }

  // "silk", "sil", "amr" or empty; set by the one who plays the file.
  const std::string& Type() const { return type_; }
  void SetType(const std::string& type) { type_ = type; }
  const std::string& AmrPath() const { return amr_path_; }
  void SetAmrPath(const std::string& path) { amr_path_ = path; }

 private:
  std::unique_ptr<UnitCircleBuffer> ring_;
  SilkStorage storage_;
  std::unique_ptr<AudioDecoder> decoder_;
  int key_;
  std::atomic<int> state_{kFileNotReady};
  int32_t sample_rate_ = 0;
  std::string amr_path_;
  std::string type_;
};

}  // namespace media
