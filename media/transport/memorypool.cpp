#include "media/transport/memorypool.h"

#include <cstdlib>
#include <thread>
#include <type_traits>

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
  const uint64_t need = uint64_t{bytes < sizeof(FreeBlock) ? uint32_t{sizeof(FreeBlock)} : bytes} + kHeapHeader;
  if (need <= kSmallLimit) return static_cast<int>((need - 1) / kSmallStep);
  if (need <= kLargeLimit) return static_cast<int>(kSmallLimit / kSmallStep + (need - kSmallLimit - 1) / kLargeStep);
  return -1;
}

uint32_t RecyclingPool::BlockSize(uint32_t bytes) {
  const int c = ClassOf(bytes);
  if (c < 0) return bytes;
  const auto small = static_cast<int>(kSmallLimit / kSmallStep);
  const uint32_t chunk = c < small ? static_cast<uint32_t>(c + 1) * kSmallStep
                                   : kSmallLimit + static_cast<uint32_t>(c - small + 1) * kLargeStep;
  return chunk - kHeapHeader;
}

void* RecyclingPool::Take(uint32_t bytes) {
  const int c = ClassOf(bytes);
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
  if (c >= 0) {
    SizeClass& sc = classes_[c];
    const uint32_t keep = kKeepBytes / BlockSize(bytes);
    SpinGuard guard(sc.busy);
    if (sc.count < keep) {
      auto* free_block = static_cast<FreeBlock*>(block);
      free_block->next = sc.head;
      sc.head = free_block;
      ++sc.count;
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
