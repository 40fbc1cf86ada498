// Buffer pools from which media packets take their datagram storage.
//
// A buffer always goes back to the pool that gave it. Pools are called from
// any thread without a lock (senders on sound-card and video threads, endpoint
// threads); SimpleMemoryPool relies on the general heap being thread-safe.
#pragma once

#include <cstdint>

namespace media {

class MemoryPool {
 public:
  constexpr MemoryPool() = default;
  // A buffer of at least size bytes (contents undefined), or null.
  virtual uint8_t* Alloc(uint32_t size) = 0;
  // Gives back a buffer this pool handed out; null is ignored.
  virtual void Free(uint8_t* buffer) = 0;

 protected:
  // Pools are never deleted through this interface. A trivial destructor lets
  // the process-wide pools serve packets until the very end of the process.
  ~MemoryPool() = default;
};

// Takes and returns blocks of the general heap (malloc / free).
class SimpleMemoryPool : public MemoryPool {
 public:
  constexpr SimpleMemoryPool() = default;
  uint8_t* Alloc(uint32_t size) override;
  void Free(uint8_t* buffer) override;
};

// Process-wide pools, usable from static initialisation on (constant-initialised).
// Media sessions, their endpoints and voice transactions take from the first;
// the video stream helper and its transactions from the second.
extern SimpleMemoryPool SessionPacketPool;
extern SimpleMemoryPool VideoPacketPool;

// The general heap that packets without a pool (received datagrams) use.
uint8_t* HeapAlloc(uint32_t size);
void HeapFree(uint8_t* buffer);

}  // namespace media
