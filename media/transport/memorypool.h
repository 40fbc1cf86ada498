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

// Blocks kept for reuse by size class, so that a steady flow of packets takes
// nothing new. Blocks up to 2040 bytes come from slabs, which add nothing to
// a block: their sizes are rounded up to a multiple of 8 bytes (the
// alignment every block keeps). Larger ones come from the heap, rounded up so
// that with the heap's 8-byte header they fill a multiple of 1 KB, up to
// 33 KB; larger blocks still go straight to and from the heap.
//
// Blocks up to 2040 bytes (every voice packet, its queue item, most video
// packets) are carved from slabs: 256-KB regions mapped from the system, aligned to
// their size so that a block finds its slab by its address. A slab hands out
// its blocks in order; its pages are made present a few at a time (at most 64 KB) ahead of
// the carving (one call instead of a fault per page), so that a talk held in
// memory grows at the cost of a few system calls per hundreds of packets
// rather than a heap extension and a page fault every few packets. A block
// given back goes to its slab's free list, and the next taker of its class
// takes it. A slab whose blocks have all come back is unmapped once its class
// keeps kKeepBytes of free blocks besides. Blocks from 2 KB to 33 KB come
// from the heap, and up to kKeepBytes of them per class wait on a free list.
//
// Each class is guarded by its own spin lock (held for a few instructions;
// system calls are made outside it). The pool is constant-initialised and
// never torn down, so that it serves endpoint threads until the process
// ends; slabs and kept blocks stay reachable from it. Under the address
// sanitizer each slab is registered with the leak checker while it is
// mapped, so that heap blocks referenced from pool blocks count as reachable.
class RecyclingPool {
 public:
  static constexpr uint32_t kKeepBytes = 1u << 20;
  static constexpr uint32_t kSlabBytes = 256u << 10;

  constexpr RecyclingPool() = default;
  RecyclingPool(const RecyclingPool&) = delete;
  RecyclingPool& operator=(const RecyclingPool&) = delete;

  // A block of at least bytes (8-byte aligned), or null.
  void* Take(uint32_t bytes);
  // Gives back a block that Take answered for the same bytes; null is ignored.
  void Give(void* block, uint32_t bytes);
  // The block size Take hands out for bytes.
  static uint32_t BlockSize(uint32_t bytes);

  // Blocks handed out for the first time (carved from a slab or taken from
  // the heap), and takes served by a block given back, so far.
  uint64_t HeapTakes() const { return heap_takes_.load(std::memory_order_relaxed); }
  uint64_t Reuses() const { return reuses_.load(std::memory_order_relaxed); }
  // Blocks given back and waiting for a taker now.
  uint32_t Kept() const;
  // Slabs mapped now.
  uint32_t Slabs() const { return slabs_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kHeapHeader = 8;
  static constexpr uint32_t kSmallStep = 8;
  static constexpr uint32_t kSmallLimit = 2048 - kHeapHeader;  // the largest slab block
  static constexpr uint32_t kLargeStep = 1024;
  static constexpr uint32_t kLargeBase = 2048;  // heap blocks fill multiples of kLargeStep from here
  static constexpr uint32_t kLargeLimit = kLargeBase + 31 * kLargeStep;
  static constexpr int kSmallClasses = kSmallLimit / kSmallStep;
  static constexpr int kClasses = kSmallClasses + (kLargeLimit - kLargeBase) / kLargeStep;
  // The size class of bytes, or -1 for a block the pool does not keep.
  static int ClassOf(uint32_t bytes);

  struct FreeBlock {
    FreeBlock* next;
  };
  struct Slab;
  struct SizeClass {
    std::atomic_flag busy;  // a spin lock: held for a few instructions
    FreeBlock* head = nullptr;  // large classes: blocks given back
    uint32_t count = 0;         // blocks given back and not yet taken again
    Slab* open = nullptr;       // small classes: slabs with a block to hand out
  };

  static uint32_t ClassBlockSize(int c);
  // Adds a slab to, or removes it from, its class's open slabs (class locked).
  static void ListOpen(SizeClass& sc, Slab* slab);
  static void UnlistOpen(SizeClass& sc, Slab* slab);
  void* TakeFromSlab(int c);
  void GiveToSlab(void* block, int c);
  Slab* MapSlab(int c);

  SizeClass classes_[kClasses] = {};
  std::atomic<uint64_t> heap_takes_{0};
  std::atomic<uint64_t> reuses_{0};
  std::atomic<uint32_t> slabs_{0};
};

// Received packets (object and datagram in one block) and queue items.
extern RecyclingPool PacketBlockPool;

}  // namespace media
