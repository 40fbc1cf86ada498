// FrameList: a view of one packet buffer through which a voice payload is
// written (encoders) or read (decoders, the record filter).
//
// The framed payload layout (RTP payload types 96-99 and voice-file records):
//   u16 little-endian length L (not 0), L bytes of one codec packet,
//   one pad byte when the next offset would be odd (relative to base),
//   ... further entries ..., u16 0 ending the list.
//
// A view is used by one thread at a time. It does not own a buffer it is
// given; a buffer it took from its pool (none given) goes back there when the
// view is destroyed.
#pragma once

#include <cstdint>

#include "media/transport/memorypool.h"

namespace media {

class FrameList {
 public:
  // Invalid when capacity <= start. With buffer null, capacity zeroed bytes
  // are taken from pool (the general heap when pool is null); invalid when
  // none can be had. Otherwise the cursor starts at start.
  FrameList(uint8_t* buffer, uint32_t capacity, uint32_t start, MemoryPool* pool, int32_t framed);
  ~FrameList();
  FrameList(const FrameList&) = delete;
  FrameList& operator=(const FrameList&) = delete;

  // Reader: points *out at the next entry and answers its length; 0 (and *out
  // null) at the terminator, at the end of the buffer, or for an entry that
  // would pass the capacity.
  uint16_t NextFrame(const uint8_t** out);

  // Bytes still free for entries, two kept for the terminator; 0 when the
  // cursor is at or past that point or the view is invalid. Never above 65535.
  uint16_t FreeSpace() const;
  // Writer: points *out after the length word of a new entry and answers n;
  // 0 when fewer than n bytes (or none) are free.
  uint32_t Reserve(uint8_t** out, uint32_t n);
  // Writer: closes the entry started by Reserve with its real length. Ignored
  // when the entry would pass the capacity.
  void Commit(uint16_t length);
  // Writer: appends the terminator; false when there is no room.
  bool Finish();
  // Writer without length words: n bytes at the cursor, or null.
  uint8_t* ReserveRaw(uint32_t n);

  int32_t CodecKind() const { return codec_kind_; }
  void SetCodecKind(int32_t kind) { codec_kind_ = kind; }
  int64_t Timestamp() const { return timestamp_; }
  void SetTimestamp(int64_t ms) { timestamp_ = ms; }
  uint8_t* Base() const { return base_; }
  uint32_t Cursor() const { return cursor_; }
  uint32_t Capacity() const { return capacity_; }
  uint32_t Start() const { return start_; }
  int32_t Valid() const { return valid_; }
  int32_t Framed() const { return framed_; }
  // Bytes a writer has put after start.
  uint32_t PayloadLength() const { return cursor_ > start_ ? cursor_ - start_ : 0; }

 private:
  int32_t codec_kind_ = 0;
  uint8_t* base_ = nullptr;
  uint32_t cursor_ = 0;
  uint32_t capacity_ = 0;
  int64_t timestamp_ = 0;
  uint32_t start_ = 0;
  MemoryPool* pool_ = nullptr;
  int32_t valid_ = 0;
  int32_t framed_ = 0;
  bool owns_buffer_ = false;
};

}  // namespace media
