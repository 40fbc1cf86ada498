// Packets, pools and queue items.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "media/transport/ioqueue.h"
#include "media/transport/memorypool.h"
#include "media/transport/rtpobject.h"
#include "media/transport/rtpprotocol.h"
#include "media/transport/transmittable.h"
#include "tests/media/media_test_util.h"

namespace {

using media::RTPObject;
using media::Transmittable;
using media_test::CountingPool;
using media_test::FakeMediaClock;

TEST(Packet, ReturnsItsBufferToItsPoolExactlyOnce) {
  CountingPool pool;
  auto* packet = new RTPObject(pool.Alloc(64), 64, &pool);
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
  auto* packet = new RTPObject(media::HeapAlloc(32), 32, nullptr);
  delete packet;
  media::SessionPacketPool.Free(media::SessionPacketPool.Alloc(16));
}

TEST(Packet, NewRtpObjectIsAllZero) {
  RTPObject p(nullptr, 0, nullptr);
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

TEST(Packet, SetExtensionNeedsWordsAndData) {
  const uint8_t ext[12] = {};
  struct Case {
    uint16_t words;
    const uint8_t* data;
    int present;
    uint32_t length;
  } cases[] = {{0, ext, 0, 0}, {3, nullptr, 0, 0}, {3, ext, 1, 12}, {1, ext, 1, 4}};
  for (const Case& c : cases) {
    RTPObject p(nullptr, 0, nullptr);
    p.SetExtension(0x0102, c.words, c.data);
    EXPECT_EQ(p.HasExtension(), c.present) << c.words;
    EXPECT_EQ(p.ExtensionLength(), c.length) << c.words;
    if (c.present == 1) {
      EXPECT_EQ(p.ExtensionProfile(), 0x0102);
      EXPECT_EQ(p.ExtensionData(), ext);
    }
  }
  // Taking the extension away keeps the other fields as they were.
  RTPObject p(nullptr, 0, nullptr);
  p.SetExtension(7, 3, ext);
  p.SetExtension(9, 0, ext);
  EXPECT_EQ(p.HasExtension(), 0);
  EXPECT_EQ(p.ExtensionProfile(), 7);
  EXPECT_EQ(p.ExtensionLength(), 12u);
}

TEST(Packet, SetEncodedKeepsTheLengthUnlessEncodedWithOne) {
  RTPObject p(nullptr, 0, nullptr);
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
  RTPObject p(buf, 20, nullptr);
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
  Transmittable* item = Transmittable::Received(1, from, new RTPObject(pool.Alloc(8), 8, &pool));
  EXPECT_NE(item->Peer(), &from);  // a copy of its own
  EXPECT_EQ(item->Peer()->sin_port, from.sin_port);
  media::ReleaseItem(item);
  EXPECT_EQ(pool.Frees(), 1);

  // An item that gave its packet away releases nothing of it.
  Transmittable borrowed(1, &from, new RTPObject(pool.Alloc(8), 8, &pool));
  EXPECT_EQ(borrowed.Peer(), &from);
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
    auto* packet = new RTPObject(pool.Alloc(header + 100), header + 100, &pool);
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

}  // namespace
