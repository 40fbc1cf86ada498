#include "media/transport/memorypool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <type_traits>

#include "platform/sys/page_size.h"

// Under the address sanitizer (gcc names it with __SANITIZE_ADDRESS__, clang
// with __has_feature) the pool tells the sanitizer about its memory.
#if defined(__SANITIZE_ADDRESS__)
#define PELMORA_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELMORA_POOL_ASAN 1
#endif
#endif

#if defined(PELMORA_POOL_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace media {

constinit SimpleMemoryPool SessionPacketPool;
constinit SimpleMemoryPool VideoPacketPool;
constinit RecyclingPool PacketBlockPool;
static_assert(std::is_trivially_destructible_v<RecyclingPool>, "the packet pool serves threads until the end");
static_assert(std::is_trivially_destructible_v<SimpleMemoryPool>, "the process-wide pools are never torn down");

uint8_t* HeapAlloc(uint32_t size) {
  // malloc(0) may answer null or a unique pointer; ask for at least one byte so
  // that a zero-length block is still a block that can be freed.
  return static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
}

void HeapFree(uint8_t* buffer) { std::free(buffer); }

uint8_t* SimpleMemoryPool::Alloc(uint32_t size) { return HeapAlloc(size); }

void SimpleMemoryPool::Free(uint8_t* buffer) { HeapFree(buffer); }

namespace {

class SpinGuard {
 public:
  explicit SpinGuard(std::atomic_flag& flag) : flag_(flag) {
    while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~SpinGuard() { flag_.clear(std::memory_order_release); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  std::atomic_flag& flag_;
};

}  // namespace

int RecyclingPool::ClassOf(uint32_t bytes) {
  const uint32_t want = bytes < sizeof(FreeBlock) ? uint32_t{sizeof(FreeBlock)} : bytes;
  if (want <= kSmallLimit) return static_cast<int>((want - 1) / kSmallStep);
  const uint64_t need = uint64_t{want} + kHeapHeader;
  if (need <= kLargeLimit) return static_cast<int>(kSmallClasses + (need - kLargeBase - 1) / kLargeStep);
  return -1;
}

uint32_t RecyclingPool::BlockSize(uint32_t bytes) {
  const int c = ClassOf(bytes);
  return c < 0 ? bytes : ClassBlockSize(c);
}

uint32_t RecyclingPool::ClassBlockSize(int c) {
  if (c < kSmallClasses) return static_cast<uint32_t>(c + 1) * kSmallStep;
  return kLargeBase + static_cast<uint32_t>(c - kSmallClasses + 1) * kLargeStep - kHeapHeader;
}

// The head of a slab, at its start; blocks follow from kSlabHead on. Guarded
// by the lock of the slab's class.
struct RecyclingPool::Slab {
  Slab* prev = nullptr;  // in its class's list of open slabs
  Slab* next = nullptr;
  FreeBlock* free = nullptr;  // blocks given back
  uint32_t block = 0;         // block size
  uint32_t capacity = 0;      // blocks it holds
  uint32_t carved = 0;        // blocks handed out at least once
  uint32_t out = 0;           // blocks handed out and not given back
  uint32_t present = 0;       // bytes from its start whose pages are present
  bool open = false;          // in the list of open slabs
};

namespace {

constexpr uint32_t kSlabHead = 64;
// The most bytes a slab's next step makes present ahead of its carving.
constexpr uint32_t kPresentStepMax = 64u << 10;
static_assert(kSlabHead % 8 == 0, "blocks stay 8-byte aligned");

// Cleared when the kernel does not know the call: the pages then come by
// ordinary faults.
std::atomic<bool> populate_works{true};

// Under the address sanitizer, memory the pool holds (blocks given back, past
// their link, and slab space not yet carved) is marked unusable, so that a
// packet used after it went back, or written past its end, is reported. The
// leak checker skips pointers in such memory, so a block given back keeps no
// heap block reachable through what it held.
void Poison(void* from, size_t bytes) {
#if defined(PELMORA_POOL_ASAN)
  ASAN_POISON_MEMORY_REGION(from, bytes);
#else
  (void)from, (void)bytes;
#endif
}

void Unpoison(void* from, size_t bytes) {
#if defined(PELMORA_POOL_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(from, bytes);
#else
  (void)from, (void)bytes;
#endif
}

// The leak checker scans the heap, stacks and globals for pointers, not
// mapped regions: a slab is registered with it while it is mapped, so that a
// heap block whose only reference sits in a pool block (a received packet in
// a backlog item, say) is not taken for a leak.
void WatchSlab(void* slab, size_t bytes) {
#if defined(PELMORA_POOL_ASAN)
  __lsan_register_root_region(slab, bytes);
#else
  (void)slab, (void)bytes;
#endif
}

void UnwatchSlab(void* slab, size_t bytes) {
#if defined(PELMORA_POOL_ASAN)
  __lsan_unregister_root_region(slab, bytes);
#else
  (void)slab, (void)bytes;
#endif
}

// Makes [from, from + bytes) present and writable without writing to it.
void MakePresent(uint8_t* from, size_t bytes) {
  if (bytes == 0 || !populate_works.load(std::memory_order_relaxed)) return;
  if (madvise(from, bytes, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) populate_works.store(false);
}

}  // namespace

RecyclingPool::Slab* RecyclingPool::MapSlab(int c) {
  // Twice the size is mapped and the ends cut off, so that the slab starts
  // at a multiple of its size.
  void* raw = mmap(nullptr, 2 * size_t{kSlabBytes}, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kSlabBytes - 1) & ~uintptr_t{kSlabBytes - 1};
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + 2 * uintptr_t{kSlabBytes};
  if (end > aligned + kSlabBytes) munmap(reinterpret_cast<void*>(aligned + kSlabBytes), end - aligned - kSlabBytes);
  auto* slab = new (reinterpret_cast<void*>(aligned)) Slab;
  slab->block = ClassBlockSize(c);
  slab->capacity = (kSlabBytes - kSlabHead) / slab->block;
  slab->present = sys::PageBytes();  // the head was just written
  Poison(reinterpret_cast<uint8_t*>(aligned) + kSlabHead, kSlabBytes - kSlabHead);
  WatchSlab(slab, kSlabBytes);
  slabs_.fetch_add(1, std::memory_order_relaxed);
  return slab;
}

void RecyclingPool::ListOpen(SizeClass& sc, Slab* slab) {
  slab->prev = nullptr;
  slab->next = sc.open;
  if (sc.open != nullptr) sc.open->prev = slab;
  sc.open = slab;
  slab->open = true;
}

void RecyclingPool::UnlistOpen(SizeClass& sc, Slab* slab) {
  (slab->prev != nullptr ? slab->prev->next : sc.open) = slab->next;
  if (slab->next != nullptr) slab->next->prev = slab->prev;
  slab->prev = slab->next = nullptr;
  slab->open = false;
}

void* RecyclingPool::TakeFromSlab(int c) {
  SizeClass& sc = classes_[c];
  for (;;) {
    void* block = nullptr;
    bool reused = false;
    uint8_t* populate_from = nullptr;
    size_t populate_bytes = 0;
    {
      SpinGuard guard(sc.busy);
      if (Slab* s = sc.open) {
        auto* base = reinterpret_cast<uint8_t*>(s);
        if (s->free != nullptr) {
          block = s->free;
          s->free = s->free->next;
          Unpoison(block, s->block);
          --sc.count;
          reused = true;
        } else {
          const uint32_t at = kSlabHead + s->carved * s->block;
          block = base + at;
          ++s->carved;
          Unpoison(block, s->block);
          // The pages ahead are made present in steps that double with the
          // slab's use up to kPresentStepMax: a class seldom used costs a
          // page or two, a busy one a call per many pages, and what is
          // present but not yet carved stays below that step.
          const uint32_t page = sys::PageBytes();
          if (at + s->block > s->present) {
            const uint32_t need = (at + s->block + page - 1) / page * page;
            const uint32_t step = std::min(s->present, kPresentStepMax);
            const uint32_t upto = std::min(kSlabBytes, std::max(need, s->present + step));
            populate_from = base + s->present;
            populate_bytes = upto - s->present;
            s->present = upto;
          }
        }
        ++s->out;
        if (s->free == nullptr && s->carved == s->capacity) UnlistOpen(sc, s);
      }
    }
    if (block != nullptr) {
      MakePresent(populate_from, populate_bytes);
      (reused ? reuses_ : heap_takes_).fetch_add(1, std::memory_order_relaxed);
      return block;
    }
    Slab* fresh = MapSlab(c);
    if (fresh == nullptr) return nullptr;
    SpinGuard guard(sc.busy);
    ListOpen(sc, fresh);
  }
}

void RecyclingPool::GiveToSlab(void* block, int c) {
  SizeClass& sc = classes_[c];
  auto* s = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) & ~uintptr_t{kSlabBytes - 1});
  bool unmap = false;
  {
    SpinGuard guard(sc.busy);
    auto* free_block = static_cast<FreeBlock*>(block);
    free_block->next = s->free;
    s->free = free_block;
    Poison(free_block + 1, s->block - sizeof(FreeBlock));
    ++sc.count;
    --s->out;
    if (!s->open) ListOpen(sc, s);
    if (s->out == 0 && sc.count - s->carved >= kKeepBytes / s->block) {
      UnlistOpen(sc, s);
      sc.count -= s->carved;
      unmap = true;
    }
  }
  if (unmap) {
    UnwatchSlab(s, kSlabBytes);
    munmap(s, kSlabBytes);
    slabs_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void* RecyclingPool::Take(uint32_t bytes) {
  const int c = ClassOf(bytes);
  if (c >= 0 && c < kSmallClasses) return TakeFromSlab(c);
  if (c >= 0) {
    SizeClass& sc = classes_[c];
    FreeBlock* block = nullptr;
    {
      SpinGuard guard(sc.busy);
      block = sc.head;
      if (block != nullptr) {
        sc.head = block->next;
        --sc.count;
      }
    }
    if (block != nullptr) {
      Unpoison(block, ClassBlockSize(c));
      reuses_.fetch_add(1, std::memory_order_relaxed);
      return block;
    }
  }
  void* fresh = std::malloc(BlockSize(bytes));
  if (fresh != nullptr) heap_takes_.fetch_add(1, std::memory_order_relaxed);
  return fresh;
}

void RecyclingPool::Give(void* block, uint32_t bytes) {
  if (block == nullptr) return;
  const int c = ClassOf(bytes);
  if (c >= 0 && c < kSmallClasses) {
    GiveToSlab(block, c);
    return;
  }
  if (c >= 0) {
    SizeClass& sc = classes_[c];
    const uint32_t keep = kKeepBytes / BlockSize(bytes);
    SpinGuard guard(sc.busy);
    if (sc.count < keep) {
      auto* free_block = static_cast<FreeBlock*>(block);
      free_block->next = sc.head;
      sc.head = free_block;
      ++sc.count;
      Poison(free_block + 1, ClassBlockSize(c) - sizeof(FreeBlock));
      return;
    }
  }
  std::free(block);
}

uint32_t RecyclingPool::Kept() const {
  uint32_t n = 0;
  for (const SizeClass& sc : classes_) {
    SpinGuard guard(const_cast<std::atomic_flag&>(sc.busy));
    n += sc.count;
  }
  return n;
}

}  // namespace media
