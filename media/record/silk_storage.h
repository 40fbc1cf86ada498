// SilkStorage: one voice file (".sil"), written by appending records while a
// talk is recorded, or read back record by record for playback.
//
// File layout (big-endian): the 7-byte magic "#!SILK\n" or "#!EVRC\n", then
// records: u16 (rate index << 13 | length, length 1..8191), u32 RTP
// timestamp, length bytes (one SILK packet or one EVRC payload).
//
// Voice files are outside input (recordings are downloaded): reading checks
// every header and never reads past what the file holds. A storage is used by
// one thread at a time; writing blocks on the file, so it is never done under
// a lock of the receive path (see RecordWriter).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace media {

inline constexpr int kVoiceFileError = -18002;
inline constexpr uint32_t kMaxRecordBytes = 0x1FFF;  // 8191

// One record in memory. After ReadRecord, data is a heap block the caller
// frees with delete[].
struct SilRecord {
  int32_t rate_index = 0;
  int32_t length = 0;
  uint32_t timestamp = 0;
  uint8_t* data = nullptr;
};

class SilkStorage {
 public:
  static constexpr int kRead = 0;
  static constexpr int kAppend = 1;

  // kAppend: opens path for appending (created when missing). Otherwise
  // opens it for reading: a file that does not start with one of the two
  // magics is closed again; a good one is positioned at its first record.
  SilkStorage(const std::string& path, int mode);
  virtual ~SilkStorage();
  SilkStorage(const SilkStorage&) = delete;
  SilkStorage& operator=(const SilkStorage&) = delete;

  bool IsReadable() const { return file_ != nullptr && mode_ == kRead; }
  bool IsWritable() const { return file_ != nullptr && mode_ == kAppend; }
  // Append mode, kind 1 or 2 only.
  bool SetCodec(int32_t kind);
  int32_t Codec() const { return codec_; }
  // "#!SILK\n" for 1, "#!EVRC\n" for 2, null otherwise.
  const char* Magic() const;
  // Back to the first record.
  bool Rewind();
  // 0 with record filled, or kVoiceFileError (not readable, short or bad
  // header, rate index above 3, length 0, short data).
  int ReadRecord(SilRecord* record);
  // 0, or kVoiceFileError (not writable, rate index outside 0..3, no data,
  // length 0 or above 8191, codec unknown when the magic is due, short write).
  // The magic goes in front of the first record of an empty file only.
  int WriteRecord(const SilRecord& record);
  // Append mode: hands what the stream buffers to the system; 0 or
  // kVoiceFileError.
  int Flush();

 private:
  FILE* file_ = nullptr;
  int32_t spare_ = 0;
  int32_t codec_ = -1;
  int32_t mode_;
  bool has_content_ = false;  // append mode: the file is known not to be empty
};

}  // namespace media
