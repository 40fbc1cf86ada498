/*
 * Plays one voice file: the constructor learns the rate from the first record, builds a decoder
 * and rewinds; Feed then decodes records into a ring, moving the state from ready to ended to
 * drained.
 */
#include "media/record/silk_file_stream_source.h"

#include "media/voice/codec_factory.h"
#include "media/voice/frame_list.h"
#include "media/transport/payload_types.h"
#include "media/voice/stream_scheduler.h"

namespace media {

SilkFileStreamSource::SilkFileStreamSource(const std::string& path, int key)
    : StreamPlaySource(0), storage_(path, SilkStorage::kRead), key_(key) {
  if (!storage_.IsReadable()) return;
  SilRecord first;
  // The first record is read only for its rate index, so its data is freed at once.
  if (storage_.ReadRecord(&first) != 0) return;
  delete[] first.data;
  sample_rate_ = RateIndexSampleRate(first.rate_index);
  decoder_ = CreateDecoder(storage_.Codec(), AudioDecoderParams{sample_rate_, 0});
  // Ready needs both the decoder and a successful rewind to the first record; otherwise the state
  // stays 0.
  if (decoder_ && storage_.Rewind()) state_.store(kFileReady);
  if (!ring_) ring_ = std::make_unique<UnitCircleBuffer>(0);
}

SilkFileStreamSource::~SilkFileStreamSource() = default;

int SilkFileStreamSource::Open() { return IsReady() ? 0 : kPlaySourceNotReady; }

int SilkFileStreamSource::IsReady() {
  return storage_.IsReadable() && decoder_ && state_.load() == kFileReady ? 1 : 0;
}

int SilkFileStreamSource::DecodeRecord(const SilRecord& record, UnitCircleBuffer* ring) {
  if (!decoder_ || ring == nullptr || record.data == nullptr || record.length <= 0) return kDecoderRefused;
  // One record is one codec packet, not a frame list.
  FrameList list(record.data, static_cast<uint32_t>(record.length), 0, nullptr, 0);
  list.SetCodecKind(storage_.Codec());
  list.SetTimestamp(record.timestamp);
  return decoder_->Decode(&list, ring);
}

int SilkFileStreamSource::Feed(const PcmFormat&, UnitCircleBuffer* ring) {
  if (ring == nullptr) return 0;
  // At most one record is decoded per call, and only while more than half of the ring is free.
  if (ring->IsOpen() && ring->FreeSpace() > ring->Capacity() / 2) {
    SilRecord record;
    // A failed read covers the end of the file as well as a bad header or short data; either one
    // ends playback.
    if (storage_.ReadRecord(&record) != 0) {
      state_.store(kFileEnded);
      ring->Close();
    } else {
      const int rc = DecodeRecord(record, ring);
      delete[] record.data;
      if (rc != 0) {
        state_.store(kFileEnded);
        ring->Close();
      }
    }
  }
  // Also reached on later calls once the ring is closed: when its audio has been consumed, the
  // state becomes drained and the scheduler is woken.
  if (ring->IsEmpty() && !ring->IsOpen()) {
    state_.store(kFileDrained);
    StreamScheduler::Instance().WakeFor(this);
  }
  return 0;
}

}  // namespace media
