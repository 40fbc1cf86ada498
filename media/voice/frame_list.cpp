/*
 * Reads and writes length-prefixed entries in one buffer through a single cursor. Writers call
 * Reserve, fill the entry, Commit its length, and end with Finish; readers step with NextFrame
 * until it answers 0.
 */
#include "media/voice/frame_list.h"

#include <cstring>

namespace media {

FrameList::FrameList(uint8_t* buffer, uint32_t capacity, uint32_t start, MemoryPool* pool, int32_t framed)
    : capacity_(capacity), start_(start), pool_(pool), framed_(framed) {
  // Leaves base null and valid 0, so every reader and writer call below then answers 0, false or
  // null, or does nothing.
  if (capacity <= start) return;
  if (buffer == nullptr) {
    buffer = pool != nullptr ? pool->Alloc(capacity) : HeapAlloc(capacity);
    if (buffer == nullptr) return;
    std::memset(buffer, 0, capacity);
    owns_buffer_ = true;
  }
  base_ = buffer;
  cursor_ = start;
  valid_ = 1;
}

FrameList::~FrameList() {
  valid_ = 0;
  if (owns_buffer_) {
    if (pool_ != nullptr) {
      pool_->Free(base_);
    } else {
      HeapFree(base_);
    }
  }
}

uint16_t FrameList::NextFrame(const uint8_t** out) {
  *out = nullptr;
  if (!valid_) return 0;
  if (cursor_ >= capacity_ || capacity_ - cursor_ < 2) return 0;
  const uint32_t length = base_[cursor_] | (static_cast<uint32_t>(base_[cursor_ + 1]) << 8);
  if (length == 0 || capacity_ - cursor_ - 2 < length) return 0;
  *out = base_ + cursor_ + 2;
  cursor_ += length + 2;
  // Keeps entries at even offsets: cursor 0 with a 5-byte entry reaches 7, then 8.
  if (cursor_ & 1u) ++cursor_;
  return static_cast<uint16_t>(length);
}

uint16_t FrameList::FreeSpace() const {
  if (!valid_) return 0;
  // Signed, so a cursor past capacity minus 2 gives 0 instead of wrapping.
  const int64_t free = static_cast<int64_t>(capacity_) - cursor_ - 2;
  if (free <= 0) return 0;
  return free > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(free);
}

uint32_t FrameList::Reserve(uint8_t** out, uint32_t n) {
  const uint32_t free = FreeSpace();
  if (free == 0 || free < n) return 0;
  *out = base_ + cursor_ + 2;
  return n;
}

void FrameList::Commit(uint16_t length) {
  if (!valid_ || cursor_ >= capacity_ || capacity_ - cursor_ < 2u + length) return;
  base_[cursor_] = static_cast<uint8_t>(length & 0xFF);
  base_[cursor_ + 1] = static_cast<uint8_t>(length >> 8);
  cursor_ += length + 2u;
  if (cursor_ & 1u) ++cursor_;
}

bool FrameList::Finish() {
  // Needs four bytes left, since FreeSpace already keeps back the two it writes.
  if (!valid_ || FreeSpace() < 2) return false;
  base_[cursor_] = 0;
  base_[cursor_ + 1] = 0;
  cursor_ += 2;
  return true;
}

uint8_t* FrameList::ReserveRaw(uint32_t n) {
  if (!valid_ || FreeSpace() < n) return nullptr;
  uint8_t* p = base_ + cursor_;
  cursor_ += n;
  return p;
}

}  // namespace media
