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
//
// Writing keeps the file whole on a full, read-only or failing disk: each
// record goes to the system in one unbuffered append, and a record the disk
// took only part of is cut off again, so the file always reads back as whole
// records up to the last one written. A record that could not be written is
// left out; the next one is tried as usual, so recording resumes once space
// returns. The first failure of a file (to open it or to write it) is logged
// with its path and the system's reason; the caller goes on either way.
//
// A file opened for writing is always a new one: a recording's bytes belong
// to its own talk for good, so a name that is already a file is never opened
// for writing (the check and the creation are one step of the system, whoever
// else creates files in the folder at the same moment). The storage then
// answers NameTaken and every write is refused; the caller picks another
// name (ClaimRecording).
#pragma once

#include <sys/types.h>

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

// The system calls through which voice files are written; tests put in calls
// that fail as a full or broken disk does. Each answers as the system call of
// its name (-1 with errno set on failure).
class VoiceFileCalls {
 public:
  virtual ~VoiceFileCalls() = default;
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual ssize_t Write(int fd, const void* data, size_t size);
  virtual int Truncate(int fd, off_t length);
};

// Installs the calls used by voice files opened for appending from now on
// (null: the system's); answers the ones replaced. Borrowed: they must outlive
// every storage opened with them.
VoiceFileCalls* SetVoiceFileCalls(VoiceFileCalls* calls);

class SilkStorage {
 public:
  static constexpr int kRead = 0;
  static constexpr int kAppend = 1;

  // kAppend: creates path as a new file, appended to from then on; when
  // path exists already it is left alone and nothing can be written
  // (NameTaken). Otherwise opens it for reading: a file that does not start
  // with one of the two magics is closed again; a good one is positioned at
  // its first record.
  SilkStorage(const std::string& path, int mode);
  virtual ~SilkStorage();
  SilkStorage(const SilkStorage&) = delete;
  SilkStorage& operator=(const SilkStorage&) = delete;

  bool IsReadable() const { return file_ != nullptr && mode_ == kRead; }
  bool IsWritable() const { return fd_ >= 0 && mode_ == kAppend && !broken_; }
  // Append mode: the path was a file already, so it was not opened.
  bool NameTaken() const { return name_taken_; }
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
  // length 0 or above 8191, codec unknown when the magic is due, the disk
  // did not take the record). The magic goes in front of the first record of
  // an empty file only, in the same append.
  int WriteRecord(const SilRecord& record);

 private:
  // Appends bytes whole or not at all; false (logged once) when the disk
  // refused them.
  bool AppendWhole(const uint8_t* bytes, size_t size);
  // Logs the first failure of this file, with the system's reason.
  void NoteFailure(const char* what, int error);

  FILE* file_ = nullptr;  // read mode
  int fd_ = -1;           // append mode
  VoiceFileCalls* calls_ = nullptr;
  std::string path_;
  int32_t codec_ = -1;
  int32_t mode_;
  bool has_content_ = false;  // append mode: the file is known not to be empty
  bool name_taken_ = false;
  bool broken_ = false;       // a part record could not be cut off: no more appends
  bool failure_logged_ = false;
};

}  // namespace media
