#include "media/voice/unitcirclebuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/sys/log.h"
#include "platform/sys/page_size.h"

namespace media {
namespace {

size_t StorageBytes(uint32_t samples) { return static_cast<size_t>(samples) * sizeof(int16_t); }

uintptr_t PageDown(uintptr_t address) { return address & ~(uintptr_t{sys::PageBytes()} - 1); }
uintptr_t PageUp(uintptr_t address) { return PageDown(address + sys::PageBytes() - 1); }

}  // namespace

UnitCircleBuffer::UnitCircleBuffer(uint32_t capacity) {
  if (capacity != 0) Allocate(capacity);
}

UnitCircleBuffer::~UnitCircleBuffer() { FreeStorage(); }

void UnitCircleBuffer::FreeStorage() {
  if (buf_ != nullptr) munmap(buf_, StorageBytes(capacity_));
  buf_ = nullptr;
  capacity_ = 0;
}

void UnitCircleBuffer::Allocate(uint32_t n) {
  FreeStorage();
  written_.store(0, std::memory_order_relaxed);
  read_.store(0, std::memory_order_relaxed);
  given_back_ = 0;
  if (n == 0) return;
  // Reserved only: the kernel supplies each page zeroed when it is first
  // written, so the storage costs what has been written into it.
  void* storage = mmap(nullptr, StorageBytes(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
  if (storage == MAP_FAILED) {
    sys::Log(sys::LogLevel::Error, "voice", "no memory for a sample ring of %u samples", n);
    std::abort();
  }
  // Huge pages would make the first sample written cost 2 MB where
  // transparent huge pages are always on.
  madvise(storage, StorageBytes(n), MADV_NOHUGEPAGE);
  buf_ = static_cast<int16_t*>(storage);
  capacity_ = n;
}

int UnitCircleBuffer::Write(const int16_t* src, uint32_t n) {
  if (n == 0) return 0;
  const uint64_t w = written_.load(std::memory_order_relaxed);
  GiveBackRead(w);
  const uint64_t r = read_.load(std::memory_order_acquire);
  const uint64_t fill = w - r;
  if (capacity_ - fill < n) return kRingNotEnoughSpace;
  const uint32_t off = static_cast<uint32_t>(w % capacity_);
  const uint32_t first = capacity_ - off < n ? capacity_ - off : n;
  std::memcpy(buf_ + off, src, first * sizeof(int16_t));
  if (first < n) std::memcpy(buf_, src + first, (n - first) * sizeof(int16_t));
  written_.store(w + n, std::memory_order_release);
  return 0;
}

int UnitCircleBuffer::Read(int16_t* dst, uint32_t n) {
  if (n == 0) return 0;
  const uint64_t r = read_.load(std::memory_order_relaxed);
  const uint64_t w = written_.load(std::memory_order_acquire);
  if (w - r < n) return kRingNotEnoughSamples;
  const uint32_t off = static_cast<uint32_t>(r % capacity_);
  const uint32_t first = capacity_ - off < n ? capacity_ - off : n;
  std::memcpy(dst, buf_ + off, first * sizeof(int16_t));
  if (first < n) std::memcpy(dst + first, buf_, (n - first) * sizeof(int16_t));
  read_.store(r + n, std::memory_order_release);
  return 0;
}

int UnitCircleBuffer::ReadInPlace(int16_t** out, uint32_t n) {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  const uint64_t w = written_.load(std::memory_order_acquire);
  if (w - r < n) return kRingNotEnoughSamples;
  if (capacity_ == 0) {  // only n = 0 gets here
    *out = buf_;
    return 0;
  }
  const uint32_t off = static_cast<uint32_t>(r % capacity_);
  if (capacity_ - off < n) return kRingNotEnoughSamples;
  *out = buf_ + off;
  read_.store(r + n, std::memory_order_release);
  return 0;
}

int16_t* UnitCircleBuffer::ReserveWrite(uint32_t n) {
  if (capacity_ == 0) return nullptr;
  const uint64_t w = written_.load(std::memory_order_relaxed);
  GiveBackRead(w);
  const uint64_t r = read_.load(std::memory_order_acquire);
  if (capacity_ - (w - r) < n) return nullptr;
  const uint32_t woff = static_cast<uint32_t>(w % capacity_);
  const uint32_t roff = static_cast<uint32_t>(r % capacity_);
  // When the write offset is below the read offset the free run ends at the
  // read offset and the free-space test already covers it.
  if (woff >= roff && capacity_ - woff < n) return nullptr;
  written_.store(w + n, std::memory_order_release);
  return buf_ + woff;
}

uint32_t UnitCircleBuffer::FillCount() const {
  const uint64_t r = read_.load(std::memory_order_acquire);
  const uint64_t w = written_.load(std::memory_order_acquire);
  // A reader racing both stores may see r past w for a moment; clamp.
  return w >= r ? static_cast<uint32_t>(w - r) : 0;
}

uint32_t UnitCircleBuffer::FreeSpace() const { return capacity_ - FillCount(); }

uint32_t UnitCircleBuffer::ReadOffset() const {
  if (capacity_ == 0) return 0;
  return static_cast<uint32_t>(read_.load(std::memory_order_acquire) % capacity_);
}

void UnitCircleBuffer::Reset() {
  // The pages go back to the kernel and read as zeros until written again.
  if (buf_ != nullptr && madvise(buf_, StorageBytes(capacity_), MADV_DONTNEED) != 0) {
    std::memset(buf_, 0, StorageBytes(capacity_));
  }
  written_.store(0, std::memory_order_relaxed);
  read_.store(0, std::memory_order_relaxed);
  given_back_ = 0;
}

void UnitCircleBuffer::GiveBackRead(uint64_t w) {
  const uint64_t r = read_.load(std::memory_order_acquire);
  // The storage of a sample before w - capacity_ holds one written since,
  // which may be unread.
  const uint64_t from = std::max(given_back_, w > capacity_ ? w - capacity_ : 0);
  if (r <= from || (r - from) * sizeof(int16_t) < kRingGiveBackBytes) return;
  given_back_ = GiveBackPages(from, r);
}

uint64_t UnitCircleBuffer::GiveBackPages(uint64_t from, uint64_t to) {
  const auto base = reinterpret_cast<uintptr_t>(buf_);
  // The mapping is whole pages: past the last sample, its last page is the
  // ring's alone.
  const uintptr_t storage_end = PageUp(base + StorageBytes(capacity_));
  uint64_t done = from;
  // One run of storage per lap of the ring.
  while (from < to) {
    const uint64_t lap = from - from % capacity_;
    const bool to_the_end = to >= lap + capacity_;
    const uint64_t end = to_the_end ? lap + capacity_ : to;
    // Pages shared with samples outside [from, to) stay.
    const uintptr_t lo = PageUp(base + StorageBytes(static_cast<uint32_t>(from - lap)));
    const uintptr_t hi = to_the_end ? storage_end : PageDown(base + StorageBytes(static_cast<uint32_t>(end - lap)));
    if (hi > lo) {
      // Should it fail, the pages stay as they are: nothing is lost.
      madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
      done = lap + (hi - base) / sizeof(int16_t);
    }
    if (to_the_end) done = end;
    from = end;
  }
  return done;
}

}  // namespace media
