// Packets, pools and queue items.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "media/transport/ioqueue.h"
#include "media/transport/memorypool.h"
#include "media/transport/peer_address.h"
#include "media/transport/rtpobject.h"
#include "media/transport/rtpprotocol.h"
#include "media/transport/transmittable.h"
#include "tests/media/media_test_util.h"

namespace {

using media::BuiltRtpObject;
using media::RTPObject;
using media::Transmittable;
using media_test::CountingPool;
using media_test::FakeMediaClock;

TEST(Packet, ReturnsItsBufferToItsPoolExactlyOnce) {
  CountingPool pool;
  auto* packet = new BuiltRtpObject(pool.Alloc(64), 64, &pool);
  EXPECT_EQ(packet->Capacity(), 64u);
  EXPECT_EQ(packet->DatagramLength(), 0u);
  EXPECT_EQ(packet->Encoded(), 0);
  EXPECT_EQ(packet->ProtocolId(), 0);
  delete packet;
  EXPECT_EQ(pool.Frees(), 1);
  EXPECT_EQ(pool.ForeignFrees(), 0);
}

TEST(Packet, WithoutPoolFreesToTheGeneralHeap) {
  // Leak and double-free checking is the sanitizer builds' part.
  auto* packet = new BuiltRtpObject(media::HeapAlloc(32), 32, nullptr);
  delete packet;
  media::SessionPacketPool.Free(media::SessionPacketPool.Alloc(16));
}

TEST(Packet, NewRtpObjectIsAllZero) {
  BuiltRtpObject p(nullptr, 0, nullptr);
  EXPECT_EQ(p.HasExtension(), 0);
  EXPECT_EQ(p.Marker(), 0);
  EXPECT_EQ(p.PayloadType(), 0);
  EXPECT_EQ(p.SequenceNumber(), 0);
  EXPECT_EQ(p.Timestamp(), 0u);
  EXPECT_EQ(p.Ssrc(), 0u);
  EXPECT_EQ(p.Payload(), nullptr);
  EXPECT_EQ(p.PayloadLength(), 0u);
  EXPECT_EQ(p.ExtensionData(), nullptr);
  EXPECT_EQ(p.CsrcCount(), 0);
  EXPECT_EQ(p.CsrcList(), nullptr);
  // Without a buffer the payload view stays unset.
  p.SetPayload(12, 5);
  EXPECT_EQ(p.Payload(), nullptr);
  EXPECT_EQ(p.PayloadLength(), 0u);
}

// Views into a datagram are kept in 16 bits: one that no datagram could hold
// is refused, never cut short to a view of other bytes.
TEST(Packet, APayloadViewPastTheLargestDatagramIsRefused) {
  struct Case {
    uint32_t offset;
    uint32_t length;
    bool kept;
  } cases[] = {{12, 20, true}, {12, 65523, true}, {12, 65524, false}, {70000, 4, false}, {12, 0x10000u, false}};
  for (const Case& c : cases) {
    BuiltRtpObject p(media::HeapAlloc(16), 16, nullptr);
    p.SetPayload(c.offset, c.length);
    EXPECT_EQ(p.PayloadLength(), c.kept ? c.length : 0u) << c.offset << "+" << c.length;
    if (!c.kept) {
      EXPECT_EQ(p.Payload(), nullptr) << c.offset << "+" << c.length;
    }
  }
}

TEST(Packet, SetExtensionNeedsWordsAndData) {
  const uint8_t ext[12] = {};
  struct Case {
    uint16_t words;
    const uint8_t* data;
    int present;
    uint32_t length;
  } cases[] = {{0, ext, 0, 0}, {3, nullptr, 0, 0}, {3, ext, 1, 12}, {1, ext, 1, 4}};
  for (const Case& c : cases) {
    BuiltRtpObject p(nullptr, 0, nullptr);
    p.SetExtension(0x0102, c.words, c.data);
    EXPECT_EQ(p.HasExtension(), c.present) << c.words;
    EXPECT_EQ(p.ExtensionLength(), c.length) << c.words;
    if (c.present == 1) {
      EXPECT_EQ(p.ExtensionProfile(), 0x0102);
      EXPECT_EQ(p.ExtensionData(), ext);
    }
  }
  // Taking the extension away keeps the other fields as they were.
  BuiltRtpObject p(nullptr, 0, nullptr);
  p.SetExtension(7, 3, ext);
  p.SetExtension(9, 0, ext);
  EXPECT_EQ(p.HasExtension(), 0);
  EXPECT_EQ(p.ExtensionProfile(), 7);
  EXPECT_EQ(p.ExtensionLength(), 12u);
}

TEST(Packet, SetEncodedKeepsTheLengthUnlessEncodedWithOne) {
  BuiltRtpObject p(nullptr, 0, nullptr);
  p.SetEncoded(1, 40);
  EXPECT_EQ(p.DatagramLength(), 40u);
  p.SetEncoded(1, 0);
  EXPECT_EQ(p.DatagramLength(), 40u);
  p.SetEncoded(0, 99);
  EXPECT_EQ(p.Encoded(), 0);
  EXPECT_EQ(p.DatagramLength(), 40u);
}

TEST(Packet, RestampRewritesOnlyTheTimestampBytes) {
  FakeMediaClock clock;
  clock.SetRealTime(1700000001, 250000000);
  const uint32_t now = media::WallClockMs();
  uint8_t* buf = media::HeapAlloc(20);
  for (int i = 0; i < 20; ++i) buf[i] = static_cast<uint8_t>(0xA0 + i);
  BuiltRtpObject p(buf, 20, nullptr);
  p.SetTimestamp(1234);
  p.Restamp();
  for (int i = 0; i < 20; ++i) {
    if (i >= 4 && i < 8) continue;
    EXPECT_EQ(buf[i], 0xA0 + i) << i;
  }
  EXPECT_EQ(buf[4], static_cast<uint8_t>(now >> 24));
  EXPECT_EQ(buf[5], static_cast<uint8_t>(now >> 16));
  EXPECT_EQ(buf[6], static_cast<uint8_t>(now >> 8));
  EXPECT_EQ(buf[7], static_cast<uint8_t>(now));
  EXPECT_EQ(p.Timestamp(), 1234u);
}

TEST(Item, ReleasingDestroysPacketAndOwnedAddress) {
  CountingPool pool;
  const sockaddr_in from = media_test::Ipv4("10.1.2.3", 4000);
  Transmittable* item = Transmittable::Received(1, from, new BuiltRtpObject(pool.Alloc(8), 8, &pool));
  EXPECT_TRUE(media::SamePeer(item->Peer(), from));
  media::ReleaseItem(item);
  EXPECT_EQ(pool.Frees(), 1);

  // An item that gave its packet away releases nothing of it.
  Transmittable borrowed(1, &from, new BuiltRtpObject(pool.Alloc(8), 8, &pool));
  EXPECT_TRUE(media::SamePeer(borrowed.Peer(), from));
  std::unique_ptr<media::ProtoObject> taken(borrowed.TakePacket());
  EXPECT_EQ(borrowed.Packet(), nullptr);
  taken.reset();
  EXPECT_EQ(pool.Frees(), 2);
}

// The sender's steps: a buffer from the pool, the packet over it, the item on
// the send queue; a refused push is released by the sender, which returns the
// buffer to the pool once.
TEST(SenderSteps, RefusedPushReturnsTheBufferOnce) {
  CountingPool pool;
  media::IOQueue queue(1, media_test::Ipv4("10.0.0.1", 5000));
  queue.Enable();
  const uint8_t ext[12] = {0, 0, 0, 7};
  const media::RtpHeaderLayout layout{3, 0};
  const int32_t header = media::RtpHeaderLength(&layout);
  ASSERT_EQ(header, 28);

  auto send_one = [&](uint16_t seq) {
    auto* packet = new BuiltRtpObject(pool.Alloc(header + 100), header + 100, &pool);
    packet->SetPayloadType(96);
    packet->SetSsrc(77);
    packet->SetSequenceNumber(seq);
    packet->SetTimestamp(1000);
    packet->SetPayload(header, 100);
    packet->SetExtension(0, 3, ext);
    packet->SetProtocolId(media::kRtpProtocolId);
    auto* item = new Transmittable(1, queue.PeerAddress(), packet);
    const int rc = queue.Push(item);
    if (rc != 0) media::ReleaseItem(item);
    return rc;
  };
  EXPECT_EQ(send_one(0), 0);
  EXPECT_EQ(pool.Frees(), 0);
  queue.Close();
  EXPECT_EQ(send_one(1), media::kErrQueueRefused);
  EXPECT_EQ(pool.Frees(), 1);
  EXPECT_EQ(pool.ForeignFrees(), 0);
}


namespace pool_tests {

// Block sizes: never below what was asked; slab blocks (up to 2040 bytes)
// in steps of 8 bytes, heap blocks such that what the heap adds (its 8-byte
// header) fills its rounding step exactly; larger blocks are not kept.
TEST(RecyclingPool, BlockSizesFollowTheSlabsAndTheHeapsRoundingSteps) {
  struct Row {
    uint32_t bytes;
    uint32_t block;
  };
  const Row rows[] = {
      {0, 8},       {1, 8},         {8, 8},           {9, 16},          {40, 40},         {41, 48},
      {380, 384},   {420, 424},     {2033, 2040},     {2040, 2040},     {2041, 3064},     {3064, 3064},
      {3065, 4088}, {33784, 33784},
      {33785, 33785}, {100000, 100000},
  };
  for (const Row& r : rows) EXPECT_EQ(media::RecyclingPool::BlockSize(r.bytes), r.block) << r.bytes;
}

// A block given back serves the next take of its size class; a class keeps
// at most kKeepBytes of blocks and gives the rest back to the heap.
TEST(RecyclingPool, RecyclesBlocksUpToItsBound) {
  static media::RecyclingPool pool;  // never torn down, like the process-wide one
  void* a = pool.Take(300);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(pool.HeapTakes(), 1u);
  pool.Give(a, 300);
  EXPECT_EQ(pool.Kept(), 1u);
  EXPECT_EQ(pool.Take(304), a) << "same size class";
  EXPECT_EQ(pool.Reuses(), 1u);
  void* other = pool.Take(1000);
  EXPECT_NE(other, a);
  EXPECT_EQ(pool.HeapTakes(), 2u);
  pool.Give(other, 1000);
  pool.Give(a, 300);

  const uint32_t bytes = 60000;  // beyond the classes: straight to the heap
  void* big = pool.Take(bytes);
  pool.Give(big, bytes);
  EXPECT_EQ(pool.Kept(), 2u);

  const uint32_t block = media::RecyclingPool::BlockSize(4000);
  const uint32_t bound = media::RecyclingPool::kKeepBytes / block;
  std::vector<void*> many;
  for (uint32_t i = 0; i < bound + 10; ++i) many.push_back(pool.Take(4000));
  for (void* p : many) pool.Give(p, 4000);
  EXPECT_EQ(pool.Kept(), 2u + bound);
  for (uint32_t i = 0; i < bound; ++i) many[i] = pool.Take(4000);
  for (uint32_t i = 0; i < bound; ++i) pool.Give(many[i], 4000);
}

// Small blocks are carved from slabs: every block whole, apart from the
// others and 8-byte aligned; a full slab brings the next; a slab whose blocks
// have all come back stays while its class keeps less than kKeepBytes
// besides, and is unmapped beyond that; blocks given back serve the next
// takes without a new block.
TEST(RecyclingPool, CarvesSmallBlocksFromSlabsAndUnmapsTheSurplus) {
  static media::RecyclingPool pool;
  constexpr uint32_t kBytes = 2040;  // the largest slab block
  const uint32_t block = media::RecyclingPool::BlockSize(kBytes);
  const uint32_t per_slab = (media::RecyclingPool::kSlabBytes - 64) / block;
  const uint32_t keep = media::RecyclingPool::kKeepBytes / block;
  const uint32_t slabs = keep / per_slab + 2;  // one slab more than the class keeps
  std::vector<uint8_t*> blocks;
  for (uint32_t i = 0; i < slabs * per_slab; ++i) {
    auto* b = static_cast<uint8_t*>(pool.Take(kBytes));
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
    std::memset(b, int(i & 0xFF), block);
    blocks.push_back(b);
  }
  EXPECT_EQ(pool.Slabs(), slabs);
  EXPECT_EQ(pool.HeapTakes(), uint64_t{slabs} * per_slab);
  for (uint32_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ(blocks[i][0], uint8_t(i & 0xFF)) << "overwritten by a later block";
    ASSERT_EQ(blocks[i][block - 1], uint8_t(i & 0xFF)) << "overwritten by a later block";
  }
  std::vector<uint8_t*> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i) ASSERT_GE(sorted[i] - sorted[i - 1], ptrdiff_t{block});

  for (uint8_t* b : blocks) pool.Give(b, kBytes);
  EXPECT_EQ(pool.Slabs(), slabs - 1) << "the last slab to empty is beyond what the class keeps";
  EXPECT_EQ(pool.Kept(), (slabs - 1) * per_slab);
  for (uint32_t i = 0; i < (slabs - 1) * per_slab; ++i) blocks[i] = static_cast<uint8_t*>(pool.Take(kBytes));
  EXPECT_EQ(pool.HeapTakes(), uint64_t{slabs} * per_slab) << "every take served by a block given back";
  EXPECT_EQ(pool.Slabs(), slabs - 1);
  for (uint32_t i = 0; i < (slabs - 1) * per_slab; ++i) pool.Give(blocks[i], kBytes);
}

// Several threads taking and giving back blocks of two classes at once: each
// block stays its taker's alone until it is given back.
TEST(RecyclingPool, ThreadsShareClassesWithoutSharingBlocks) {
  static media::RecyclingPool pool;
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> faults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &faults] {
      std::vector<std::pair<uint8_t*, uint32_t>> held;
      for (int round = 0; round < 2000; ++round) {
        const uint32_t bytes = (round % 2 == 0) ? 420 : 40;
        auto* b = static_cast<uint8_t*>(pool.Take(bytes));
        std::memset(b, t + 1, bytes);
        held.emplace_back(b, bytes);
        if (held.size() > 64 || round % 7 == 0) {
          for (auto [p, n] : held) {
            if (std::count(p, p + n, uint8_t(t + 1)) != n) ++faults[t];
            pool.Give(p, n);
          }
          held.clear();
        }
      }
      for (auto [p, n] : held) pool.Give(p, n);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer the pool's own memory is off limits: a block
// used after it went back, or written past its end, is reported.
TEST(RecyclingPoolDeathTest, MemoryThePoolHoldsIsReportedWhenUsed) {
  static media::RecyclingPool pool;
  const uint32_t bytes = 420;
  auto* held = static_cast<volatile uint8_t*>(pool.Take(bytes));
  EXPECT_DEATH(held[media::RecyclingPool::BlockSize(bytes)] = 1, "use-after-poison") << "past the block's end";
  auto* gone = static_cast<volatile uint8_t*>(pool.Take(bytes));
  pool.Give(const_cast<uint8_t*>(gone), bytes);
  EXPECT_DEATH(gone[100] = 1, "use-after-poison") << "after it went back";
  pool.Give(const_cast<uint8_t*>(held), bytes);
}

// Puts the address of a fresh heap block into block, past the link a given-back
// block holds, and answers that address with its bits flipped, so that no
// copy the leak checker could read stays in the caller's frame.
[[gnu::noinline]] uintptr_t StoreHeapBlock(void* block) {
  void* heap = std::malloc(64);
  std::memcpy(static_cast<uint8_t*>(block) + sizeof(void*), &heap, sizeof(heap));
  return ~reinterpret_cast<uintptr_t>(heap);
}

// Overwrites the stack below the caller, where a callee may have left a copy.
[[gnu::noinline]] void ScrubStack() {
  volatile uint8_t junk[16384];
  for (auto& b : junk) b = 0;
}

// The leak checker sees into the pool: a heap block whose only reference lies
// in a pool block in use is reachable (slab blocks live outside the heap that
// the checker scans by itself), and one whose only reference lay in a block
// since given back is a leak (the pool keeps no stale pointer that would
// hide it).
TEST(RecyclingPool, LeakCheckerFollowsPointersInBlocksInUseOnly) {
  static media::RecyclingPool pool;
  struct Row {
    const char* what;
    uint32_t bytes;
    bool given_back;
    int leak_found;
  };
  const Row rows[] = {
      {"slab block in use", 420, false, 0},
      {"slab block given back", 420, true, 1},
      {"heap block in use", 4000, false, 0},
      {"heap block given back and kept", 4000, true, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    void* block = pool.Take(r.bytes);
    ASSERT_NE(block, nullptr);
    const uintptr_t hidden = StoreHeapBlock(block);
    if (r.given_back) pool.Give(block, r.bytes);
    ScrubStack();
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), r.leak_found);
    std::free(reinterpret_cast<void*>(~hidden));
    if (!r.given_back) pool.Give(block, r.bytes);
  }
}
#endif

// A received item lies in one block with its packet and the datagram, and
// releasing it (as a holder releases any item) gives that block back once,
// for the next one.
TEST(ReceivedPacket, ItemPacketAndDatagramShareOneRecycledBlock) {
  std::vector<uint8_t> d = media_test::RtpDatagram(media_test::RtpSpec{});
  const sockaddr_in from = media_test::Ipv4("10.0.0.1", 5);
  const uint64_t takes = media::PacketBlockPool.HeapTakes() + media::PacketBlockPool.Reuses();
  Transmittable* item = media::GlobalRtpProtocol.Receive(media::kRtpChannel, from, d.data(),
                                                         static_cast<uint32_t>(d.size()));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(media::PacketBlockPool.HeapTakes() + media::PacketBlockPool.Reuses(), takes + 1);
  ASSERT_EQ(media::GlobalRtpProtocol.Decode(item->Packet(), d.data(), static_cast<uint32_t>(d.size())), 0);
  auto* rtp = dynamic_cast<RTPObject*>(item->Packet());
  ASSERT_NE(rtp, nullptr);
  EXPECT_EQ(item->Channel(), media::kRtpChannel);
  EXPECT_TRUE(media::SamePeer(item->Peer(), from));
  EXPECT_NE(item->ReceivedMs(), 0);
  EXPECT_NE(dynamic_cast<media::ReceivedRtpObject*>(rtp), nullptr);
  EXPECT_EQ(rtp->Capacity(), d.size());
  EXPECT_EQ(static_cast<void*>(rtp), reinterpret_cast<uint8_t*>(item) + sizeof(Transmittable));
  EXPECT_EQ(rtp->Buffer(), reinterpret_cast<uint8_t*>(rtp) + sizeof(media::ReceivedRtpObject));
  EXPECT_EQ(std::memcmp(rtp->Buffer(), d.data(), d.size()), 0);
  d.assign(d.size(), 0);  // the packet keeps its own copy
  EXPECT_EQ(rtp->Buffer()[0] >> 6, 2);
  // The packet goes with its item, never alone.
  EXPECT_EQ(item->TakePacket(), nullptr);
  EXPECT_EQ(item->Packet(), rtp);

  void* block = item;
  const uint64_t reuses = media::PacketBlockPool.Reuses();
  media::ReleaseItem(item);
  const std::vector<uint8_t> next = media_test::RtpDatagram(media_test::RtpSpec{});
  Transmittable* again =
      media::GlobalRtpProtocol.Receive(media::kRtpChannel, from, next.data(), static_cast<uint32_t>(next.size()));
  EXPECT_EQ(static_cast<void*>(again), block);
  EXPECT_EQ(media::PacketBlockPool.Reuses(), reuses + 1);
  media::ReleaseItem(again);
}

// Items come from the pool too: releasing one and making the next reuses it.
TEST(Item, ComesFromThePacketPoolAndGoesBackToIt) {
  auto* first = new Transmittable(1, nullptr, nullptr);
  void* block = first;
  media::ReleaseItem(first);
  sockaddr_in source = media_test::Ipv4("10.0.0.1", 5);
  Transmittable* second = Transmittable::Received(1, source, nullptr);
  EXPECT_EQ(static_cast<void*>(second), block);
  EXPECT_TRUE(media::SamePeer(second->Peer(), source));
  media::ReleaseItem(second);
}

// What a listened talk pays for each packet it holds besides the datagram:
// the one block that holds the queue item, the received packet's object and
// the datagram. A field more in either must be paid for by every held packet:
// 40 bytes and the block's rounding to 8. Items to send fill a 24-byte block.
TEST(Item, AHeldPacketCostsAtMostItsBudgetBesidesItsDatagram) {
  constexpr uint32_t kVoiceDatagram = 332;
  const uint32_t held_block = media::RecyclingPool::BlockSize(media::ReceivedRtpObject::BlockBytes(kVoiceDatagram));
  EXPECT_LE(held_block - kVoiceDatagram, 44u);
  EXPECT_LE(media::RecyclingPool::BlockSize(sizeof(Transmittable)), 24u);
}

}  // namespace pool_tests

}  // namespace
