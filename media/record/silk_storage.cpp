/*
 * Reads and appends voice files made of a 7-byte magic followed by records, each a 6-byte header
 * and its payload. Append mode creates the file exclusively and writes each record through the
 * installed calls in one append. Read mode checks the magic and hands out heap-allocated records.
 */
#include "media/record/silk_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "media/transport/byte_order.h"
#include "platform/sys/log.h"

namespace media {
namespace {

constexpr char kSilkMagic[] = "#!SILK\n";
constexpr char kEvrcMagic[] = "#!EVRC\n";
// The magic's length without its terminating NUL.
constexpr size_t kMagicBytes = 7;
// A u16 that holds the rate index and the length, followed by a u32 timestamp.
constexpr size_t kRecordHeadBytes = 6;

// Used whenever no calls are installed.
VoiceFileCalls g_system_calls;
std::atomic<VoiceFileCalls*> g_calls{nullptr};

}  // namespace

int VoiceFileCalls::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t VoiceFileCalls::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int VoiceFileCalls::Truncate(int fd, off_t length) { return ::ftruncate(fd, length); }

VoiceFileCalls* SetVoiceFileCalls(VoiceFileCalls* calls) { return g_calls.exchange(calls); }

SilkStorage::SilkStorage(const std::string& path, int mode) : path_(path), mode_(mode) {
  if (mode == kAppend) {
    // The calls are fixed per storage when it is built, so a later SetVoiceFileCalls does not
    // affect a file that is already open.
    VoiceFileCalls* calls = g_calls.load();
    calls_ = calls != nullptr ? calls : &g_system_calls;
    // O_EXCL makes the existence check and the creation one step, so an existing file is never
    // appended to.
    fd_ = calls_->Open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ >= 0) return;
    // A taken name is no failure: the caller records under another one.
    if (errno == EEXIST) {
      name_taken_ = true;
    } else {
      NoteFailure("cannot be opened for recording", errno);
    }
    return;
  }
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) return;
  char head[20] = {};
  // Up to 20 bytes are read, although only the first 7 are compared.
  const size_t n = std::fread(head, 1, sizeof(head), file_);
  if (n >= kMagicBytes && std::memcmp(head, kSilkMagic, kMagicBytes) == 0) {
    codec_ = 1;
  } else if (n >= kMagicBytes && std::memcmp(head, kEvrcMagic, kMagicBytes) == 0) {
    codec_ = 2;
  } else {
    std::fclose(file_);
    file_ = nullptr;
    return;
  }
  // The read above may have consumed bytes past the magic, so the position is set back to the
  // first record.
  std::fseek(file_, static_cast<long>(kMagicBytes), SEEK_SET);
}

SilkStorage::~SilkStorage() {
  if (file_ != nullptr) std::fclose(file_);
  if (fd_ >= 0) ::close(fd_);
}

bool SilkStorage::SetCodec(int32_t kind) {
  // In read mode the codec comes from the magic and cannot be changed.
  if (mode_ != kAppend || (kind != 1 && kind != 2)) return false;
  codec_ = kind;
  return true;
}

const char* SilkStorage::Magic() const {
  if (codec_ == 1) return kSilkMagic;
  if (codec_ == 2) return kEvrcMagic;
  return nullptr;
}

bool SilkStorage::Rewind() {
  // In append mode the codec stays -1 until SetCodec is called.
  if (codec_ != 1 && codec_ != 2) return false;
  if (IsReadable()) return std::fseek(file_, static_cast<long>(kMagicBytes), SEEK_SET) == 0;
  // Appends go to the end whatever the position; kept for the interface.
  return IsWritable() && ::lseek(fd_, static_cast<off_t>(kMagicBytes), SEEK_SET) >= 0;
}

int SilkStorage::ReadRecord(SilRecord* record) {
  if (!IsReadable() || record == nullptr) return kVoiceFileError;
  uint8_t h[kRecordHeadBytes];
  if (std::fread(h, 1, sizeof(h), file_) != sizeof(h)) return kVoiceFileError;
  const uint16_t word = LoadBe16(h);
  const int32_t rate_index = word >> 13;
  // For example, the word 0x4050 gives rate index 2 and length 80.
  const int32_t length = word & kMaxRecordBytes;
  // Three bits allow rate indexes up to 7; anything from 4 up is rejected.
  if (rate_index >= 4 || length == 0) return kVoiceFileError;
  // On a short read the buffer is freed here, and the record is left untouched.
  std::unique_ptr<uint8_t[]> data(new uint8_t[static_cast<size_t>(length)]);
  if (std::fread(data.get(), 1, static_cast<size_t>(length), file_) != static_cast<size_t>(length))
    return kVoiceFileError;
  record->rate_index = rate_index;
  record->length = length;
  record->timestamp = LoadBe32(h + 2);
  record->data = data.release();
  return 0;
}

void SilkStorage::NoteFailure(const char* what, int error) {
  // Only the first failure of a file is logged; every later one is silent.
  if (std::exchange(failure_logged_, true)) return;
  sys::Log(sys::LogLevel::Error, "record", "voice file %s %s: %s", path_.c_str(), what, std::strerror(error));
}

bool SilkStorage::AppendWhole(const uint8_t* bytes, size_t size) {
  size_t done = 0;
  int error = 0;
  while (done < size) {
    const ssize_t n = calls_->Write(fd_, bytes + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that returns 0 carries no errno, so it is reported as a full disk.
      error = n < 0 ? errno : ENOSPC;
      break;
    }
  }
  if (done == size) return true;
  // The disk took part of the record: cut it off, or every record after it
  // would be read from the wrong place. When that fails too, the part stays
  // at the end and nothing more is appended: the file still reads back whole
  // up to it.
  struct stat st;
  // For example, with 30 bytes of a 50-byte record taken, a 1030-byte file is cut back to 1000.
  // The size check keeps the new length from going negative.
  if (done > 0 && (::fstat(fd_, &st) != 0 || st.st_size < static_cast<off_t>(done) ||
                   calls_->Truncate(fd_, st.st_size - static_cast<off_t>(done)) != 0)) {
    // Once this is set, IsWritable is false and every later write is refused.
    broken_ = true;
  }
  NoteFailure(broken_ ? "could not take a record, nor drop the part it took; recording of it ends"
                      : "could not take a record",
              error);
  return false;
}

int SilkStorage::WriteRecord(const SilRecord& r) {
  if (!IsWritable() || r.rate_index < 0 || r.rate_index > 3 || r.data == nullptr || r.length <= 0)
    return kVoiceFileError;
  // The length has 13 bits: a longer record would be cut and corrupt the file.
  if (static_cast<uint32_t>(r.length) > kMaxRecordBytes) return kVoiceFileError;
  // Whether the file is new is read from its size, until a record went in.
  bool magic_due = false;
  // After the first record has gone in, the file is known not to be empty, so there is no more
  // fstat on every write.
  if (!has_content_) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
      NoteFailure("cannot be examined", errno);
      return kVoiceFileError;
    }
    magic_due = st.st_size == 0;
    // An empty file needs a magic, and without a codec there is none to write.
    if (magic_due && Magic() == nullptr) return kVoiceFileError;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve((magic_due ? kMagicBytes : 0) + kRecordHeadBytes + static_cast<size_t>(r.length));
  // The magic and the first record share one append, so a failure leaves the file empty rather
  // than holding a magic with no record.
  if (magic_due) bytes.insert(bytes.end(), Magic(), Magic() + kMagicBytes);
  uint8_t h[kRecordHeadBytes];
  // For example, rate index 1 with length 40 gives 0x2028.
  StoreBe16(h, static_cast<uint16_t>(r.rate_index << 13 | (r.length & kMaxRecordBytes)));
  StoreBe32(h + 2, r.timestamp);
  bytes.insert(bytes.end(), h, h + kRecordHeadBytes);
  bytes.insert(bytes.end(), r.data, r.data + r.length);
  // On failure has_content_ stays unchanged, so the next write checks the size again and can still
  // put the magic in front.
  if (!AppendWhole(bytes.data(), bytes.size())) return kVoiceFileError;
  has_content_ = true;
  return 0;
}

}  // namespace media
