#include "media/record/silk_storage.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "media/transport/byte_order.h"

namespace media {
namespace {

constexpr char kSilkMagic[] = "#!SILK\n";
constexpr char kEvrcMagic[] = "#!EVRC\n";
constexpr size_t kMagicBytes = 7;

}  // namespace

SilkStorage::SilkStorage(const std::string& path, int mode) : mode_(mode) {
  if (mode == kAppend) {
    file_ = std::fopen(path.c_str(), "ab+");
    return;
  }
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) return;
  char head[20] = {};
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
  std::fseek(file_, static_cast<long>(kMagicBytes), SEEK_SET);
}

SilkStorage::~SilkStorage() {
  if (file_ == nullptr) return;
  if (mode_ == kAppend) std::fflush(file_);
  std::fclose(file_);
}

bool SilkStorage::SetCodec(int32_t kind) {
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
  if ((codec_ != 1 && codec_ != 2) || !(IsReadable() || IsWritable())) return false;
  return std::fseek(file_, static_cast<long>(kMagicBytes), SEEK_SET) == 0;
}

int SilkStorage::ReadRecord(SilRecord* record) {
  if (!IsReadable() || record == nullptr) return kVoiceFileError;
  uint8_t h[6];
  if (std::fread(h, 1, sizeof(h), file_) != sizeof(h)) return kVoiceFileError;
  const uint16_t word = LoadBe16(h);
  const int32_t rate_index = word >> 13;
  const int32_t length = word & kMaxRecordBytes;
  if (rate_index >= 4 || length == 0) return kVoiceFileError;
  std::unique_ptr<uint8_t[]> data(new uint8_t[static_cast<size_t>(length)]);
  if (std::fread(data.get(), 1, static_cast<size_t>(length), file_) != static_cast<size_t>(length))
    return kVoiceFileError;
  record->rate_index = rate_index;
  record->length = length;
  record->timestamp = LoadBe32(h + 2);
  record->data = data.release();
  return 0;
}

int SilkStorage::Flush() {
  if (!IsWritable()) return kVoiceFileError;
  return std::fflush(file_) == 0 ? 0 : kVoiceFileError;
}

int SilkStorage::WriteRecord(const SilRecord& r) {
  if (!IsWritable() || r.rate_index < 0 || r.rate_index > 3 || r.data == nullptr || r.length <= 0)
    return kVoiceFileError;
  // The length has 13 bits: a longer record would be cut and corrupt the file.
  if (static_cast<uint32_t>(r.length) > kMaxRecordBytes) return kVoiceFileError;
  // Whether the file is new is read from its size: in append mode the
  // position right after opening says nothing about what the file holds.
  // Asked once: after a record went in, the file is not new.
  if (!has_content_) {
    struct stat st;
    if (std::fflush(file_) != 0 || ::fstat(::fileno(file_), &st) != 0) return kVoiceFileError;
    if (st.st_size == 0) {
      const char* magic = Magic();
      if (magic == nullptr || std::fwrite(magic, 1, kMagicBytes, file_) != kMagicBytes) return kVoiceFileError;
    }
    has_content_ = true;
  }
  const uint16_t word = static_cast<uint16_t>(r.rate_index << 13 | (r.length & kMaxRecordBytes));
  uint8_t h[6];
  StoreBe16(h, word);
  StoreBe32(h + 2, r.timestamp);
  if (std::fwrite(h, 1, sizeof(h), file_) != sizeof(h)) return kVoiceFileError;
  if (std::fwrite(r.data, 1, static_cast<size_t>(r.length), file_) != static_cast<size_t>(r.length))
    return kVoiceFileError;
  return 0;
}

}  // namespace media
