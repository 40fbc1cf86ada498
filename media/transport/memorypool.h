// Buffer pools from which media packets take their datagram storage, and
// the recycling pool of received packets and queue items.
//
// A buffer always goes back to the pool that gave it. Pools are called from
// any thread (senders on sound-card and video threads, endpoint threads,
// consumers releasing what they popped); SimpleMemoryPool relies on the
// general heap being thread-safe, RecyclingPool locks each size class.
#pragma once

#include <atomic>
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

// The general heap that packets without a pool use.
uint8_t* HeapAlloc(uint32_t size);
void HeapFree(uint8_t* buffer);

// Blocks of the general heap kept for reuse by size class: a block given
// back waits (up to kKeepBytes of blocks per class) for the next taker of its
// class, so that a steady flow of packets takes nothing from the heap. Sizes
// are rounded up so that the heap's block with its 8-byte header fills a
// multiple of 16 bytes up to 2 KB, of 1 KB up to 33 KB (no byte the heap
// would round away is lost); larger blocks go straight to and from the heap. The free lists are intrusive (a kept
// block holds the link) and the pool is constant-initialised and never torn
// down, so that it serves endpoint threads until the process ends; blocks it
// keeps stay reachable from it.
class RecyclingPool {
 public:
  static constexpr uint32_t kKeepBytes = 1u << 20;

  constexpr RecyclingPool() = default;
  RecyclingPool(const RecyclingPool&) = delete;
  RecyclingPool& operator=(const RecyclingPool&) = delete;

  // A block of at least bytes (8-byte aligned), or null.
  void* Take(uint32_t bytes);
  // Gives back a block that Take answered for the same bytes; null is ignored.
  void Give(void* block, uint32_t bytes);
  // The block size Take hands out for bytes.
  static uint32_t BlockSize(uint32_t bytes);

  // Blocks taken from the heap, and takes served from a kept block, so far.
  uint64_t HeapTakes() const { return heap_takes_.load(std::memory_order_relaxed); }
  uint64_t Reuses() const { return reuses_.load(std::memory_order_relaxed); }
  // Blocks kept for reuse now.
  uint32_t Kept() const;

 private:
  static constexpr uint32_t kHeapHeader = 8;
  static constexpr uint32_t kSmallStep = 16;
  static constexpr uint32_t kSmallLimit = 2048;
  static constexpr uint32_t kLargeStep = 1024;
  static constexpr uint32_t kLargeLimit = kSmallLimit + 31 * kLargeStep;
  static constexpr int kClasses = kSmallLimit / kSmallStep + (kLargeLimit - kSmallLimit) / kLargeStep;
  // The size class of bytes, or -1 for a block the pool does not keep.
  static int ClassOf(uint32_t bytes);

  struct FreeBlock {
    FreeBlock* next;
  };
  struct SizeClass {
    std::atomic_flag busy;  // a spin lock: held for a few instructions
    FreeBlock* head = nullptr;
    uint32_t count = 0;
  };
  SizeClass classes_[kClasses] = {};
  std::atomic<uint64_t> heap_takes_{0};
  std::atomic<uint64_t> reuses_{0};
};

// Received packets (object and datagram in one block) and queue items.
extern RecyclingPool PacketBlockPool;

}  // namespace media
