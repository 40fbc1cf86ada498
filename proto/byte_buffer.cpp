/*
 * Keeps a byte vector and a read offset in step: Append and Insert only add bytes, while Read
 * copies from the offset and advances it through Seek, which empties the whole buffer once every
 * byte has been consumed.
 */
#include "proto/byte_buffer.h"

#include <algorithm>
#include <cstring>

namespace proto {

void ByteBuffer::Clear() {
  bytes_.clear();
  offset_ = 0;
}

void ByteBuffer::Append(const void* p, uint32_t n) {
  if (n == 0) return;
  const auto* b = static_cast<const uint8_t*>(p);
  bytes_.insert(bytes_.end(), b, b + n);
}

void ByteBuffer::Insert(uint32_t pos, const void* p, uint32_t n) {
  if (n == 0) return;
  const auto* b = static_cast<const uint8_t*>(p);
  pos = std::min(pos, Size());
  bytes_.insert(bytes_.begin() + pos, b, b + n);
}

uint32_t ByteBuffer::Read(void* dst, uint32_t n) {
  const uint32_t count = std::min(n, Readable());
  if (count > 0) std::memcpy(dst, bytes_.data() + offset_, count);
  Seek(offset_ + count);
  return count;
}

void ByteBuffer::Seek(uint32_t offset) {
  // Reaching the end resets both fields: with 5 bytes held, Seek(5) or Seek(9) leaves an empty
  // buffer and offset 0, which keeps the header's invariant.
  if (offset >= Size()) {
    Clear();
  } else {
    offset_ = offset;
  }
}

}  // namespace proto
