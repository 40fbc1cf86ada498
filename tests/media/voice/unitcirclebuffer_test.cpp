#include "media/voice/unitcirclebuffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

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

}  // namespace
