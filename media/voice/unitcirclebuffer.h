// UnitCircleBuffer: fixed-capacity ring of signed 16-bit PCM samples between
// one producer and one consumer of sound (capture -> encoder, decoder ->
// sound card, voice file -> player). Counts and offsets are in samples.
//
// Threads: one producer thread calls Write / ReserveWrite / Close; one
// consumer thread calls Read / ReadInPlace. Both may call the queries. The two
// run without a lock: the producer publishes with a release store of its
// total written, the consumer with a release store of its total read, and
// each side loads the other's total with acquire. The copying Write and Read
// are therefore safe across threads.
//
// The zero-copy forms count their samples at once (that is their purpose: the
// caller codes straight into or out of the storage). ReserveWrite makes the
// samples readable before the caller has written them, and after ReadInPlace
// the producer may overwrite what the caller still reads; use them where the
// other side cannot touch those samples meanwhile. In the engine: capture
// and the encoder run on the capture thread; the decoder writes the player's
// ring from the player's feed, which runs after every played block on the
// playback thread and, for the first block, on the thread that starts the
// player, before any block is handed to the device, so nothing reads the
// ring until that feed has returned.
//
// Allocate and Reset are not concurrent with either side.
//
// Memory: the storage is reserved address space whose pages the kernel
// supplies zeroed when they are first written, so a ring costs the samples
// written into it, not its capacity: the player's ring is sized for the
// longest talk, and every started talk keeps one until it ends, while only
// one plays. The producer gives back the pages the consumer has read, once
// kRingGiveBackBytes of them have gathered, before it writes: a ring that
// plays for minutes holds what waits to be read, not all it has played. A
// page is given back only while no sample in it is unread, and only the
// producer writes the storage, so the consumer never meets a page taken
// from under it (the zero-copy reader's samples excepted, as for any write).
// Reset gives all the pages back; the ring owns its storage and unmaps it
// when destroyed or allocated again.
#pragma once

#include <atomic>
#include <cstdint>

namespace media {

inline constexpr int kRingNotEnoughSamples = -19601;
inline constexpr int kRingNotEnoughSpace = -19602;
// Pages the consumer has read are given back to the kernel once this many
// bytes of them have gathered (one system call per batch, not per write).
inline constexpr uint32_t kRingGiveBackBytes = 64 * 1024;

class UnitCircleBuffer {
 public:
  // capacity 0: no storage until Allocate.
  explicit UnitCircleBuffer(uint32_t capacity = 0);
  virtual ~UnitCircleBuffer();

  UnitCircleBuffer(const UnitCircleBuffer&) = delete;
  UnitCircleBuffer& operator=(const UnitCircleBuffer&) = delete;

  // Replaces the storage by n zeroed samples and empties the ring (read and
  // write offsets 0). The open flag is kept. Aborts when the address space
  // cannot be reserved.
  void Allocate(uint32_t n);

  // Copies n samples in, wrapping; 0, or kRingNotEnoughSpace with nothing
  // copied. n = 0 succeeds and does nothing.
  int Write(const int16_t* src, uint32_t n);
  // Copies n samples out, wrapping; 0, or kRingNotEnoughSamples with nothing
  // changed. n = 0 succeeds and does nothing.
  int Read(int16_t* dst, uint32_t n);
  // Points *out at n stored samples that lie in one run and counts them read;
  // kRingNotEnoughSamples (and *out untouched) when fewer are stored or they
  // wrap around the end of the storage.
  int ReadInPlace(int16_t** out, uint32_t n);
  // Counts n samples written and answers where the caller writes them; null
  // when there are not n free samples in one run at the write offset.
  int16_t* ReserveWrite(uint32_t n);

  uint32_t FreeSpace() const;
  uint32_t Capacity() const { return capacity_; }
  uint32_t FillCount() const;
  bool IsEmpty() const { return FillCount() == 0; }
  bool IsFull() const { return FillCount() >= capacity_; }
  // Index of the oldest unread sample (0 while there is no storage).
  uint32_t ReadOffset() const;

  // Zeroes the storage (its pages are given back) and empties the ring; the
  // open flag is kept.
  void Reset();
  // The producer is done; writes are still accepted.
  void Close() { open_.store(0, std::memory_order_release); }
  int IsOpen() const { return open_.load(std::memory_order_acquire); }

 private:
  void FreeStorage();
  // Producer side, before a write at total w: gives back the pages of what
  // the consumer has read, once there are kRingGiveBackBytes of them.
  void GiveBackRead(uint64_t w);
  // Gives back the whole pages of the samples at totals [from, to), which
  // hold nothing unread; answers the total up to which all are given back.
  uint64_t GiveBackPages(uint64_t from, uint64_t to);

  int16_t* buf_ = nullptr;
  uint32_t capacity_ = 0;
  // Running totals; fill = written - read, read offset = read % capacity.
  // Each is stored only by its own side.
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> read_{0};
  std::atomic<int> open_{1};
  // Total below which the storage of read samples has been given back;
  // the producer's own.
  uint64_t given_back_ = 0;
};

}  // namespace media
