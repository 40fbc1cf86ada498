#include "media/voice/unitcirclebuffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "media/voice/audio_device_manager.h"

namespace {

using media::UnitCircleBuffer;

std::vector<int16_t> Ramp(int16_t from, size_t n) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Moves the offsets of b to start: write and read start samples.
void Advance(UnitCircleBuffer& b, uint32_t start) {
  std::vector<int16_t> tmp(start);
  ASSERT_EQ(b.Write(tmp.data(), start), 0);
  ASSERT_EQ(b.Read(tmp.data(), start), 0);
}

TEST(UnitCircleBuffer, WriteExactlyTheFreeSpaceThenOneMoreIsRefused) {
  UnitCircleBuffer b(8);
  auto data = Ramp(1, 8);
  ASSERT_EQ(b.Write(data.data(), 8), 0);
  EXPECT_TRUE(b.IsFull());
  EXPECT_EQ(b.FreeSpace(), 0u);
  int16_t extra = 99;
  EXPECT_EQ(b.Write(&extra, 1), media::kRingNotEnoughSpace);
  std::vector<int16_t> out(8);
  ASSERT_EQ(b.Read(out.data(), 8), 0);
  EXPECT_EQ(out, data);
}

TEST(UnitCircleBuffer, ReadThatEndsAtTheEndLeavesOffsetZero) {
  UnitCircleBuffer b(8);
  Advance(b, 5);
  auto data = Ramp(10, 3);
  ASSERT_EQ(b.Write(data.data(), 3), 0);
  std::vector<int16_t> out(3);
  ASSERT_EQ(b.Read(out.data(), 3), 0);
  EXPECT_EQ(b.ReadOffset(), 0u);
  EXPECT_EQ(out, data);
}

TEST(UnitCircleBuffer, WrappedSamplesReadByCopyButNotInPlace) {
  UnitCircleBuffer b(8);
  Advance(b, 6);
  auto data = Ramp(1, 5);  // lands at 6,7,0,1,2
  ASSERT_EQ(b.Write(data.data(), 5), 0);
  int16_t* marker = reinterpret_cast<int16_t*>(0x10);
  int16_t* p = marker;
  EXPECT_EQ(b.ReadInPlace(&p, 5), media::kRingNotEnoughSamples);
  EXPECT_EQ(p, marker);
  EXPECT_EQ(b.FillCount(), 5u);
  std::vector<int16_t> out(5);
  ASSERT_EQ(b.Read(out.data(), 5), 0);
  EXPECT_EQ(out, data);
}

TEST(UnitCircleBuffer, ReadInPlaceOfOneRunConsumesAtOnce) {
  UnitCircleBuffer b(8);
  auto data = Ramp(1, 6);
  ASSERT_EQ(b.Write(data.data(), 6), 0);
  int16_t* p = nullptr;
  ASSERT_EQ(b.ReadInPlace(&p, 4), 0);
  EXPECT_EQ(std::vector<int16_t>(p, p + 4), Ramp(1, 4));
  EXPECT_EQ(b.FillCount(), 2u);
  EXPECT_EQ(b.ReadOffset(), 4u);
  EXPECT_EQ(b.ReadInPlace(&p, 3), media::kRingNotEnoughSamples);
}

TEST(UnitCircleBuffer, ReserveWriteNeedsOneRunAtTheWriteOffset) {
  struct Case {
    uint32_t start;  // offsets of an empty ring
    uint32_t n;
    bool granted;
  };
  // An empty ring whose offsets sit near the end refuses more than the rest
  // of the storage, though all of it is free.
  for (const Case& c : {Case{0, 8, true}, Case{6, 2, true}, Case{6, 3, false}, Case{6, 8, false}}) {
    UnitCircleBuffer b(8);
    Advance(b, c.start);
    int16_t* p = b.ReserveWrite(c.n);
    EXPECT_EQ(p != nullptr, c.granted) << c.start << "+" << c.n;
    EXPECT_EQ(b.FillCount(), c.granted ? c.n : 0u);
  }
  // Write offset below the read offset: the run up to the read offset.
  UnitCircleBuffer b(8);
  Advance(b, 5);
  auto data = Ramp(1, 5);  // 5,6,7,0,1 -> write offset 2, read offset 5
  ASSERT_EQ(b.Write(data.data(), 5), 0);
  EXPECT_EQ(b.ReserveWrite(4), nullptr);
  int16_t* p = b.ReserveWrite(3);
  ASSERT_NE(p, nullptr);
  p[0] = 7;
  p[1] = 8;
  p[2] = 9;
  std::vector<int16_t> out(8);
  ASSERT_EQ(b.Read(out.data(), 8), 0);
  EXPECT_EQ(out, (std::vector<int16_t>{1, 2, 3, 4, 5, 7, 8, 9}));
}

TEST(UnitCircleBuffer, ZeroCapacityAndZeroCounts) {
  UnitCircleBuffer b(0);
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_EQ(b.FreeSpace(), 0u);
  EXPECT_TRUE(b.IsEmpty());
  int16_t s = 1;
  int16_t* p = nullptr;
  EXPECT_EQ(b.Write(&s, 0), 0);
  EXPECT_EQ(b.Read(&s, 0), 0);
  EXPECT_EQ(b.ReadInPlace(&p, 0), 0);
  EXPECT_EQ(b.Write(&s, 1), media::kRingNotEnoughSpace);
  EXPECT_EQ(b.Read(&s, 1), media::kRingNotEnoughSamples);
  EXPECT_EQ(b.ReserveWrite(1), nullptr);
  EXPECT_EQ(b.ReserveWrite(0), nullptr);
  b.Allocate(4);
  EXPECT_EQ(b.Capacity(), 4u);
  EXPECT_EQ(b.Write(&s, 1), 0);
}

TEST(UnitCircleBuffer, AllocateEmptiesTheRingAndKeepsTheOpenFlag) {
  UnitCircleBuffer b(8);
  Advance(b, 6);
  auto data = Ramp(1, 3);
  ASSERT_EQ(b.Write(data.data(), 3), 0);
  b.Close();
  b.Allocate(16);
  EXPECT_EQ(b.FillCount(), 0u);
  EXPECT_EQ(b.ReadOffset(), 0u);
  EXPECT_EQ(b.IsOpen(), 0);
  // Whole capacity in one run again, and zeroed.
  int16_t* p = b.ReserveWrite(16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<int16_t>(p, p + 16), std::vector<int16_t>(16, 0));
}

TEST(UnitCircleBuffer, CloseStillAcceptsWrites) {
  UnitCircleBuffer b(4);
  EXPECT_EQ(b.IsOpen(), 1);
  b.Close();
  int16_t s = 3;
  EXPECT_EQ(b.Write(&s, 1), 0);
  EXPECT_EQ(b.IsOpen(), 0);
}

// One producer and one consumer thread: every sample arrives once, in order.
TEST(UnitCircleBuffer, CrossThreadProducerAndConsumerSeeOneOrderedStream) {
  constexpr uint32_t kTotal = 200000;
  UnitCircleBuffer b(1000);  // chunk sizes below do not divide it: wraps mid-chunk
  std::thread producer([&] {
    int16_t chunk[37];
    uint32_t next = 0;
    while (next < kTotal) {
      uint32_t n = std::min<uint32_t>(37, kTotal - next);
      for (uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<int16_t>(next + i);
      if (b.Write(chunk, n) == 0) {
        next += n;
      } else {
        std::this_thread::yield();
      }
    }
    b.Close();
  });
  uint32_t expected = 0;
  bool ordered = true;
  int16_t chunk[53];
  while (expected < kTotal) {
    uint32_t n = std::min<uint32_t>(53, kTotal - expected);
    if (b.Read(chunk, n) != 0) {
      std::this_thread::yield();
      continue;
    }
    for (uint32_t i = 0; i < n; ++i) ordered &= chunk[i] == static_cast<int16_t>(expected + i);
    expected += n;
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.IsOpen(), 0);
}

// ---- what the storage costs in memory ----

// The first sample of a ring that holds nothing at offset 0: a zero-length
// reservation points there and counts nothing.
const int16_t* StorageOf(UnitCircleBuffer& b) {
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.ReadOffset(), 0u);
  return b.ReserveWrite(0);
}

// Bytes of [base, base + samples) that are in memory, counted page by page:
// a figure of this ring alone, whatever other threads allocate meanwhile.
size_t ResidentBytes(const int16_t* base, uint32_t samples) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<uintptr_t>(base) & ~(page - 1);
  const auto to = reinterpret_cast<uintptr_t>(base + samples);
  std::vector<unsigned char> present((to - from + page - 1) / page);
  EXPECT_EQ(mincore(reinterpret_cast<void*>(from), to - from, present.data()), 0);
  size_t pages = 0;
  for (unsigned char p : present) pages += p & 1;
  return pages * page;
}

// What the pages spanning n samples cost, with one page more for a start
// that is not on a page boundary.
size_t PagesFor(uint32_t samples) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (samples * sizeof(int16_t) + page - 1) / page * page + page;
}

constexpr uint32_t kPlayerRing = media::AudioDeviceManager::kPlaybackRingSamples;
// What a talk's start puts in: the first 200-ms packet at 24 kHz.
constexpr uint32_t kFirstBlocks = 4800;

// A talk start sizes the player's ring and decodes its first packet into it.
// Only the written samples may cost memory: the start neither zero-fills nor
// touches the rest, at any capacity and whichever thread allocates (the
// scheduler's thread does in the engine).
TEST(UnitCircleBuffer, ATalksRingCostsOnlyWhatItHolds) {
  const std::vector<int16_t> first = Ramp(1, kFirstBlocks);
  std::thread scheduler([&] {
    {
      // A talk that came and went before: its storage was given back.
      UnitCircleBuffer gone(0);
      gone.Allocate(kPlayerRing);
      ASSERT_EQ(gone.Write(first.data(), kFirstBlocks), 0);
    }
    for (uint32_t capacity : {kPlayerRing, kPlayerRing / 2, 230400u}) {
      SCOPED_TRACE(capacity);
      UnitCircleBuffer b(0);
      b.Allocate(capacity);
      const int16_t* base = StorageOf(b);
      ASSERT_NE(base, nullptr);
      EXPECT_EQ(ResidentBytes(base, capacity), 0u);
      ASSERT_EQ(b.Write(first.data(), kFirstBlocks), 0);
      EXPECT_LE(ResidentBytes(base, capacity), PagesFor(kFirstBlocks));
      std::vector<int16_t> out(kFirstBlocks);
      ASSERT_EQ(b.Read(out.data(), kFirstBlocks), 0);
      EXPECT_EQ(out, first);
    }
  });
  scheduler.join();
}

// Many talks that each started once and wait their turn (300 talkers):
// together they cost their first packets, far below 100 MB.
TEST(UnitCircleBuffer, ThreeHundredStartedTalksCostTheirFirstPackets) {
  constexpr int kTalks = 300;
  const std::vector<int16_t> first = Ramp(1, kFirstBlocks);
  std::vector<std::unique_ptr<UnitCircleBuffer>> rings;
  std::vector<const int16_t*> bases;
  std::thread scheduler([&] {
    for (int i = 0; i < kTalks; ++i) {
      auto ring = std::make_unique<UnitCircleBuffer>(0);
      ring->Allocate(kPlayerRing);
      bases.push_back(StorageOf(*ring));
      ASSERT_EQ(ring->Write(first.data(), kFirstBlocks), 0);
      rings.push_back(std::move(ring));
      // Every tenth talk ends meanwhile; its storage goes back.
      if (i % 10 == 9) {
        rings.erase(rings.begin());
        bases.erase(bases.begin());
      }
    }
  });
  scheduler.join();
  size_t total = 0;
  for (size_t i = 0; i < rings.size(); ++i) total += ResidentBytes(bases[i], kPlayerRing);
  EXPECT_LE(total, rings.size() * PagesFor(kFirstBlocks));
  EXPECT_LT(total, 100u << 20);
}

// Reset empties the ring and reads back zeros, and gives the storage's
// memory back rather than writing zeros over all of it.
TEST(UnitCircleBuffer, ResetReadsBackZerosAndGivesTheMemoryBack) {
  UnitCircleBuffer b(kPlayerRing);
  const int16_t* base = StorageOf(b);
  const std::vector<int16_t> first = Ramp(1, kFirstBlocks);
  ASSERT_EQ(b.Write(first.data(), kFirstBlocks), 0);
  b.Close();
  b.Reset();
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.ReadOffset(), 0u);
  EXPECT_EQ(b.IsOpen(), 0);
  EXPECT_EQ(ResidentBytes(base, kPlayerRing), 0u);
  int16_t* p = b.ReserveWrite(kFirstBlocks);
  ASSERT_EQ(p, base);
  EXPECT_EQ(std::vector<int16_t>(p, p + kFirstBlocks), std::vector<int16_t>(kFirstBlocks, 0));
}


// A talk played through its ring for minutes: the decoder writes packets
// ahead, the player reads blocks behind. What has been played costs nothing
// once a give-back's worth of it has gathered, so the ring holds what waits
// to be played and little more however long the talk goes on, and every
// sample is played once, in order. The small rings wrap many times, one with
// the decoder kept nearly a whole ring ahead of the player.
TEST(UnitCircleBuffer, APlayedTalkHoldsOnlyWhatWaitsToBePlayed) {
  struct Case {
    uint32_t capacity;
    uint32_t packet;  // samples the decoder writes at a time
    uint32_t lead;    // samples the decoder keeps ahead of the player
    bool reserve;     // the decoder writes in place
  };
  constexpr uint32_t kBlock = media::AudioDeviceManager::kBlockSamples;
  constexpr uint64_t kPlayed = 24000ull * 300;  // five minutes at 24 kHz
  const uint32_t odd_ring = 3 * (media::kRingGiveBackBytes / 2) + 777;
  for (const Case& c : {Case{kPlayerRing, 4800, 9600, true}, Case{kPlayerRing, 1600, 3200, false},
                        Case{odd_ring, 4800, 9600, false}, Case{odd_ring, 333, odd_ring - kBlock, true}}) {
    SCOPED_TRACE(testing::Message() << c.capacity << " " << c.packet << " " << c.lead);
    UnitCircleBuffer b(c.capacity);
    const int16_t* base = StorageOf(b);
    uint64_t written = 0;
    uint64_t played = 0;
    size_t worst = 0;  // resident bytes beyond what the bound allows
    bool in_order = true;
    std::vector<int16_t> packet(c.packet);
    std::vector<int16_t> block(kBlock);
    while (played < kPlayed) {
      while (b.FillCount() + c.packet <= c.lead) {
        for (uint32_t i = 0; i < c.packet; ++i) packet[i] = static_cast<int16_t>(written + i);
        int16_t* at = c.reserve ? b.ReserveWrite(c.packet) : nullptr;
        if (at != nullptr) {
          std::copy(packet.begin(), packet.end(), at);
        } else {
          ASSERT_EQ(b.Write(packet.data(), c.packet), 0);
        }
        written += c.packet;
        const size_t bound = PagesFor(b.FillCount()) + media::kRingGiveBackBytes + PagesFor(0);
        const size_t resident = ResidentBytes(base, c.capacity);
        worst = std::max(worst, resident > bound ? resident - bound : 0);
      }
      ASSERT_EQ(b.Read(block.data(), kBlock), 0);
      for (uint32_t i = 0; i < kBlock; ++i) in_order &= block[i] == static_cast<int16_t>(played + i);
      played += kBlock;
    }
    EXPECT_EQ(worst, 0u);
    EXPECT_TRUE(in_order);
  }
}

// The decoder on its own thread, the player on another, with the ring kept
// nearly full across many laps: pages are given back while the other side
// reads, and no sample read is lost to it.
TEST(UnitCircleBuffer, GivingBackWhileTheOtherSideReadsLosesNoSample) {
  constexpr uint64_t kTotal = 4000000;
  UnitCircleBuffer b(3 * (media::kRingGiveBackBytes / 2) + 777);
  std::thread producer([&] {
    std::vector<int16_t> chunk(1237);
    uint64_t next = 0;
    while (next < kTotal) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(chunk.size(), kTotal - next));
      for (uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<int16_t>(next + i + 1);
      if (b.Write(chunk.data(), n) == 0) {
        next += n;
      } else {
        std::this_thread::yield();
      }
    }
    b.Close();
  });
  uint64_t expected = 0;
  bool ordered = true;
  std::vector<int16_t> chunk(1601);
  while (expected < kTotal) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(chunk.size(), kTotal - expected));
    if (b.Read(chunk.data(), n) != 0) {
      std::this_thread::yield();
      continue;
    }
    for (uint32_t i = 0; i < n; ++i) ordered &= chunk[i] == static_cast<int16_t>(expected + i + 1);
    expected += n;
  }
  producer.join();
  EXPECT_TRUE(ordered);
}

}  // namespace
