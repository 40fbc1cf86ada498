// A growable byte vector with a read offset: an outgoing signalling datagram
// is assembled in one, an incoming one is split in one.
//
// A stack value local to one thread; one buffer per datagram.
// Invariant: the read offset is below Size(), or the buffer is empty and the
// offset is 0 (consuming the last byte empties the buffer).
#pragma once

#include <cstdint>
#include <vector>

namespace proto {

class ByteBuffer {
 public:
  ByteBuffer() = default;

  uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }
  uint32_t Readable() const { return Size() - offset_; }
  bool IsEmpty() const { return bytes_.empty(); }

  void Clear();
  void Append(const void* p, uint32_t n);
  // Inserts before byte pos; a pos beyond the end appends.
  void Insert(uint32_t pos, const void* p, uint32_t n);

  // The first byte held (not the read position); null when empty.
  const uint8_t* Data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  // The byte at the read offset; null when empty.
  const uint8_t* ReadPtr() const { return bytes_.empty() ? nullptr : bytes_.data() + offset_; }

  // Copies min(n, Readable()) bytes to dst, consumes them, answers the count.
  uint32_t Read(void* dst, uint32_t n);
  // Sets the read offset; an offset at or beyond the size clears the buffer.
  void Seek(uint32_t offset);

 private:
  std::vector<uint8_t> bytes_;
  uint32_t offset_ = 0;
};

}  // namespace proto
