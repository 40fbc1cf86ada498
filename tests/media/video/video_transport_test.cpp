// The video senders and the receive transaction, joined by hand-carried
// datagrams (no sockets): packet layout, trailer, sequence gaps, loss,
// reordering, source slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "media/transport/memorypool.h"
#include "media/video/recv_video_transaction.h"
#include "media/video/send_video_transaction.h"
#include "media/video/video_format.h"
#include "media/video/video_slots.h"
#include "media/video/video_stream.h"
#include "tests/media/video/video_test_util.h"

namespace media {
namespace {

using video_test::BuildDatagram;
using video_test::Datagram;
using video_test::Deliver;
using video_test::PacketSpec;
using video_test::TakeDatagrams;
using Bytes = std::vector<uint8_t>;

// The Android test passes this as the second chunk's timestamp; that chunk goes out with marker 0
// and carries the trailer over both chunks.
constexpr uint32_t kNoTimestamp = 0xFFFFFFFFu;

// Builds one unit: the header byte followed by fill bytes, so length must be at least 1. For
// example, Unit(500, 0x67, 1) is 0x67 followed by 499 ones.
Bytes Unit(size_t length, uint8_t header, uint8_t fill) {
  Bytes u(length, fill);
  u[0] = header;
  return u;
}

// Puts a three-byte start code before each unit, so units of 500, 1000 and 10 bytes make a
// 1519-byte frame; the receiver hands back exactly these bytes, start codes included.
Bytes AnnexB(const std::vector<Bytes>& units) {
  Bytes f;
  for (const Bytes& u : units) {
    f.insert(f.end(), {0, 0, 1});
    f.insert(f.end(), u.begin(), u.end());
  }
  return f;
}

// BuildVideoExtension rewrites this buffer before each sender is made, and every sender here is
// given the same pointer and length 12.
uint8_t kExtension[12];

// A complete one-packet frame from source, with a matching trailer.
Datagram Single(uint32_t source, uint16_t seq, int extension_words = 5) {
  // Three body bytes; the low byte of the source keeps each source's frame distinct. The CRC
  // covers only these three bytes, and the vector then grows to seven so the four-byte trailer
  // fits after them.
  Bytes payload = {0x65, static_cast<uint8_t>(source), 0x40};
  const uint32_t crc = Crc16Ccitt(payload.data(), 3, 0);
  payload.resize(7);
  // The trailer holds the body length in its high half and the CRC in its low half, here (3 << 16)
  // | crc. The receiver then reads Frame(6): the three body bytes plus a three-byte start code.
  StoreBe32(payload.data() + 3, VideoTrailer(3, crc));
  // Marker 0 marks the frame's last packet. value_a and value_b come back from ReadFrame as 11 and
  // 12 when the extension has at least five words.
  PacketSpec spec{seq, 0, source, payload};
  spec.extension_words = extension_words;
  spec.value_a = 11;
  spec.value_b = 12;
  return BuildDatagram(spec);
}

// 258 is written as extension word 0, which the receiver reports as CurrentSource. 772 goes to
// word 1, 511 to the extension's profile word, and 77 to the RTP source field.
std::unique_ptr<SendVideoTransaction> MakeSender(uint32_t id_a = 258) {
  BuildVideoExtension(id_a, 772, 511, kExtension);
  return std::make_unique<SendVideoTransaction>(video_test::kServerAddress, video_test::kServerPort, nullptr,
                                                &VideoPacketPool, 77, kExtension, 12, 511);
}

// Each datagram is 36 bytes of headers (12 RTP, 4 extension header, 20 for five words) followed by
// the unit without its start code. The last unit grows by the 4-byte trailer, so its payload is 10
// + 4 = 14.
TEST(SendVideoTransaction, ThreeUnitsMakeThreePacketsWithTrailer) {
  auto sender = MakeSender();
  const Bytes a = Unit(500, 0x67, 1), b = Unit(1000, 0x68, 2), c = Unit(10, 0x65, 3);
  const Bytes frame = AnnexB({a, b, c});
  const uint32_t ts = 5;
  const int32_t va = 0x01020304, vb = -2;
  ASSERT_EQ(sender->SendFrame(frame.data(), static_cast<int32_t>(frame.size()), &ts, &va, &vb), 0);
  const std::vector<Datagram> d = TakeDatagrams(*sender);
  ASSERT_EQ(d.size(), 3u);
  const size_t payloads[] = {500, 1000, 14};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(d[i].size(), 36 + payloads[i]);
    EXPECT_EQ(d[i][0], 0x90);                         // version 2, extension
    EXPECT_EQ(d[i][1], (i < 2 ? 0x80 : 0x00) | 102);  // marker 1, 1, 0
    EXPECT_EQ((d[i][2] << 8) | d[i][3], static_cast<int>(i));
    EXPECT_EQ(LoadBe32(d[i].data() + 8), 77u);
    EXPECT_EQ((d[i][12] << 8) | d[i][13], 511);  // profile word: the flag
    EXPECT_EQ((d[i][14] << 8) | d[i][15], 5);    // five words
    EXPECT_EQ(LoadBe32(d[i].data() + 16), 258u);
    EXPECT_EQ(LoadBe32(d[i].data() + 20), 772u);
    EXPECT_EQ(LoadBe32(d[i].data() + 24), 0xFF000000u);
    // Words 3 and 4 carry the caller's two values as raw 32-bit words, so -2 appears as
    // 0xFFFFFFFE.
    EXPECT_EQ(LoadBe32(d[i].data() + 28), 0x01020304u);
    EXPECT_EQ(LoadBe32(d[i].data() + 32), 0xFFFFFFFEu);
  }
  EXPECT_TRUE(std::equal(a.begin(), a.end(), d[0].begin() + 36));
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  const uint32_t crc = Crc16Ccitt(all.data(), static_cast<int32_t>(all.size()), 0);
  // The trailer follows the last unit's 10 bytes. 1510 is 500 + 1000 + 10, the unit bytes without
  // start codes, and the CRC runs over the same concatenation.
  EXPECT_EQ(LoadBe32(d[2].data() + 36 + 10), (1510u << 16) | crc);
}

// Each case runs on a fresh sender. The "good unit, then 1460" case shows that units before a
// refused one are already queued.
TEST(SendVideoTransaction, RefusesLongUnitsAndAFullQueue) {
  struct Case {
    const char* name;
    Bytes frame;
    int result;
    size_t packets;
  } cases[] = {
      {"1459 ends the frame", AnnexB({Unit(1459, 0x65, 1)}), 0, 1},
      {"1460", AnnexB({Unit(1460, 0x65, 1)}), -2, 0},
      {"1458 then a start code", AnnexB({Unit(1458, 0x65, 1), Unit(4, 0x65, 2)}), -2, 0},
      {"good unit, then 1460", AnnexB({Unit(100, 0x65, 1), Unit(1460, 0x65, 2)}), -2, 1},
      {"empty", Bytes{}, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = MakeSender();
    EXPECT_EQ(sender->SendFrame(c.frame.data(), static_cast<int32_t>(c.frame.size()), nullptr, nullptr, nullptr),
              c.result);
    EXPECT_EQ(TakeDatagrams(*sender).size(), c.packets);
  }
  // 41 items waiting: refused before anything is queued.
  auto sender = MakeSender();
  const Bytes small = AnnexB({Unit(10, 0x65, 1)});
  // 13 bytes is one start code plus a 10-byte unit, so each call queues exactly one packet and 41
  // calls leave 41 items.
  for (int i = 0; i < 41; ++i) ASSERT_EQ(sender->SendFrame(small.data(), 13, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(sender->SendFrame(small.data(), 13, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(sender->Queue()->Size(), 41u);
}

// This sender takes raw chunks without start codes, one per call, with payload type 103. The first
// chunk carries marker 1; the second, sent with kNoTimestamp, carries marker 0 and a trailer of
// (500 << 16) | CRC over both chunks, placed right after its 200 bytes.
TEST(AndroidVideoTransaction, ChunksCloseWithTheRunningTrailer) {
  BuildVideoExtension(1, 2, 0, kExtension);
  AndroidVideoTransaction sender(video_test::kServerAddress, video_test::kServerPort, nullptr, &VideoPacketPool, 9,
                                 kExtension, 12, 0);
  const Bytes one = Unit(300, 0x11, 4), two = Unit(200, 0x22, 5);
  const uint32_t ts = 10;
  ASSERT_EQ(sender.SendFrame(one.data(), 300, &ts, nullptr, nullptr), 0);
  ASSERT_EQ(sender.SendFrame(two.data(), 200, &kNoTimestamp, nullptr, nullptr), 0);
  const auto d = TakeDatagrams(sender);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0][1], 0x80 | 103);
  EXPECT_EQ(d[1][1], 103);
  Bytes all = one;
  all.insert(all.end(), two.begin(), two.end());
  EXPECT_EQ(LoadBe32(d[1].data() + 36 + 200), (500u << 16) | Crc16Ccitt(all.data(), 500, 0));
}

// One ReadFrame's answer and the bytes it wrote.
struct Got {
  FrameRead read;
  int bytes = 0;
  bool operator==(const Got&) const = default;
};

// Gives gtest a readable form of Got in failure messages.
void PrintTo(const Got& g, std::ostream* os) { *os << "{read " << static_cast<int>(g.read) << ", " << g.bytes << " bytes}"; }

// A complete frame of n bytes.
Got Frame(int n) { return {FrameRead::kFrame, n}; }

class RecvVideoTransactionTest : public ::testing::Test {
 protected:
  // VideoSlots is shared by every receive transaction, and its maps outlive them, so it is cleared
  // both before and after each test to keep one test's sources from taking another's slots.
  void SetUp() override { VideoSlots().ClearSlots(); }
  void TearDown() override { VideoSlots().ClearSlots(); }

  // Sends frame through a sender and hands its datagrams over in order.
  std::vector<Datagram> Packetize(SendVideoTransaction& sender, const Bytes& frame, uint32_t ts = 1) {
    EXPECT_EQ(sender.SendFrame(frame.data(), static_cast<int32_t>(frame.size()), &ts, nullptr, nullptr), 0);
    return TakeDatagrams(sender);
  }
  // ts is preset to -1 so callers can tell whether ReadFrame wrote it; the two values are
  // discarded.
  Got Read(Bytes* out, int64_t* ts) {
    *ts = -1;
    int32_t a = -1, b = -1, bytes = -1;
    const FrameRead read = receiver.ReadFrame(out->data(), static_cast<int32_t>(out->size()), &bytes, ts, &a, &b);
    return {read, bytes};
  }

  RecvVideoTransaction receiver{video_test::kServerAddress, video_test::kServerPort, nullptr, &VideoPacketPool, 77};
};

// The sender got null value pointers, and the receiver reports 0 for both. Slot 0 goes to the
// first source after the table was cleared.
TEST_F(RecvVideoTransactionTest, ReassemblesWhatTheSenderCut) {
  auto sender = MakeSender();
  const Bytes frame = AnnexB({Unit(900, 0x67, 1), Unit(1400, 0x65, 2), Unit(7, 0x65, 3)});
  for (const Datagram& d : Packetize(*sender, frame, 42)) Deliver(receiver, d);
  Bytes out(1 << 16);
  int64_t ts = -1;
  int32_t a = -1, b = -1, n = -1;
  ASSERT_EQ(receiver.ReadFrame(out.data(), static_cast<int32_t>(out.size()), &n, &ts, &a, &b), FrameRead::kFrame);
  ASSERT_EQ(n, static_cast<int>(frame.size()));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.begin()));
  EXPECT_EQ(ts, 42);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(receiver.CurrentSource(), 258);
  EXPECT_EQ(receiver.CurrentSlot(), 0);
  EXPECT_EQ(Read(&out, &ts), (Got{FrameRead::kNothing, 0}));
}

// Each 600-byte unit comes back with its start code: 603 bytes. The first read returns the two
// delivered units (1206 bytes) as kPart and leaves ts untouched.
TEST_F(RecvVideoTransactionTest, FrameReadInTwoParts) {
  auto sender = MakeSender();
  const Bytes frame = AnnexB({Unit(600, 0x67, 1), Unit(600, 0x65, 2), Unit(600, 0x65, 3)});
  const auto d = Packetize(*sender, frame);
  Deliver(receiver, d[0]);
  Deliver(receiver, d[1]);
  Bytes out(1 << 16);
  int64_t ts = -1;
  const Got first = Read(&out, &ts);
  EXPECT_EQ(first, (Got{FrameRead::kPart, 2 * 603}));
  EXPECT_EQ(ts, -1);  // not complete yet
  Deliver(receiver, d[2]);
  int32_t a = -1, b = -1, second = -1;
  ts = -1;
  // The second read writes past the first part, so the whole frame lies contiguous in out; only
  // the last unit's 603 bytes are new, and the trailer is not among them.
  EXPECT_EQ(receiver.ReadFrame(out.data() + first.bytes, static_cast<int32_t>(out.size()) - first.bytes, &second,
                               &ts, &a, &b),
            FrameRead::kFrame);
  EXPECT_EQ(second, 603);
  EXPECT_EQ(ts, 1);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.begin()));
}

// The receiving thread is woken for whole frames: a frame of a wall is tens
// of packets, and a wake for each finds only part of it.
TEST_F(RecvVideoTransactionTest, TellsItsSinkOnceAFramesLastPacketIsIn) {
  // Packets go through the queue's own Push (through_jitter) so the notification path runs. The
  // count stays 0 after two of three packets and rises only when the marker-0 packet arrives.
  struct CountingSink : SubscribeEvent {
    int told = 0;
    void Notify() override { ++told; }
  } sink;
  receiver.SetSink(&sink);
  auto sender = MakeSender();
  const Bytes frame = AnnexB({Unit(600, 0x67, 1), Unit(600, 0x65, 2), Unit(600, 0x65, 3)});
  const auto d = Packetize(*sender, frame, 1);
  ASSERT_EQ(d.size(), 3u);
  Deliver(receiver, d[0], true);
  Deliver(receiver, d[1], true);
  EXPECT_EQ(sink.told, 0) << "told of part of a frame";
  Deliver(receiver, d[2], true);
  EXPECT_EQ(sink.told, 1);
  for (const Datagram& next : Packetize(*sender, frame, 41)) Deliver(receiver, next, true);
  EXPECT_EQ(sink.told, 2);
  receiver.SetSink(nullptr);
  Bytes out(1 << 16);
  int64_t ts = -1;
  EXPECT_EQ(Read(&out, &ts), Frame(static_cast<int>(frame.size())));
  EXPECT_EQ(ts, 1);
  EXPECT_EQ(Read(&out, &ts), Frame(static_cast<int>(frame.size())));
  EXPECT_EQ(ts, 41);
}

// body is a three-byte payload with no trailer. Each case sets {sequence, marker, source,
// payload}; the trailer of the first case is all zero, which mismatches the six-byte body, and
// 65535 to 0 shows sequence wrap is not taken for a gap.
TEST_F(RecvVideoTransactionTest, SequenceGapsAndBadTrailers) {
  auto body = [](uint8_t v) { return Bytes{0x65, v, v}; };
  struct Case {
    const char* name;
    std::vector<Datagram> packets;
    std::vector<Got> results;  // successive ReadFrame results
  } cases[] = {
      {"65535 then 0 are consecutive",
       {BuildDatagram({65535, 1, 1, body(1)}), BuildDatagram({0, 0, 1, Bytes{0x65, 2, 2, 0, 0, 0, 0}})},
       {{FrameRead::kRejected}}},  // the trailer 0 does not match, but there is no gap
      {"gap at a marker-1 packet, two more follow",
       {BuildDatagram({10, 1, 1, body(1)}), BuildDatagram({12, 1, 1, body(2)}), BuildDatagram({13, 1, 1, body(3)}),
        BuildDatagram({14, 0, 1, body(4)}), Single(1, 15)},
       {{FrameRead::kBrokenDrained}, Frame(6), {FrameRead::kNothing}}},
      {"gap at the frame's last packet",
       {BuildDatagram({10, 1, 1, body(1)}), BuildDatagram({12, 0, 1, body(2)})},
       {{FrameRead::kBrokenAtEnd}, {FrameRead::kNothing}}},
      {"queue empty right after the gap",
       {BuildDatagram({10, 1, 1, body(1)}), BuildDatagram({12, 1, 1, body(2)})},
       {{FrameRead::kRejected}, {FrameRead::kNothing}}},
      {"last packet of four bytes or fewer", {BuildDatagram({1, 0, 1, Bytes{0x65, 1, 2, 3}})}, {{FrameRead::kRejected}}},
      {"no extension: no source", {Single(1, 1, 0)}, {{FrameRead::kBrokenAtEnd}}},
      {"no extension, frame drained", {BuildDatagram({1, 1, 1, body(1), 102, 0}), Single(1, 2)},
       {{FrameRead::kBrokenDrained}, {FrameRead::kNothing}}},
      {"one-word extension: a source, no values", {Single(1, 1, 1)}, {Frame(6)}},
      {"five words", {Single(1, 1, 5)}, {Frame(6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh receiver per case, so a case's leftovers cannot reach the next.
    RecvVideoTransaction rx(video_test::kServerAddress, video_test::kServerPort, nullptr, &VideoPacketPool, 1);
    for (const auto& p : c.packets) Deliver(rx, p);
    Bytes out(4096);
    for (const Got& expected : c.results) {
      int64_t ts = -1;
      int32_t a = -1, b = -1, bytes = -1;
      const FrameRead read = rx.ReadFrame(out.data(), static_cast<int32_t>(out.size()), &bytes, &ts, &a, &b);
      EXPECT_EQ((Got{read, bytes}), expected);
      if (expected.read == FrameRead::kFrame) {
        // Values only from an extension that holds words 3 and 4.
        const bool one_word = std::string(c.name).rfind("one-word", 0) == 0;
        EXPECT_EQ(a, one_word ? -1 : 11);
        EXPECT_EQ(b, one_word ? -1 : 12);
      }
    }
    // Whatever the outcome, the receiver's running length and CRC are back to zero once the case's
    // reads are done.
    EXPECT_EQ(rx.RunningLength(), 0u);
    EXPECT_EQ(rx.RunningCrc(), 0u);
  }
}

TEST_F(RecvVideoTransactionTest, WrongTrailerIsRejectedAndTheNextFrameIsClean) {
  auto sender = MakeSender();
  const Bytes frame = AnnexB({Unit(200, 0x65, 1), Unit(200, 0x65, 2)});
  auto d = Packetize(*sender, frame);
  // Flipping the last byte changes the CRC half of the trailer, while the length half still
  // matches.
  d[1].back() ^= 0x01;  // corrupt the CRC
  for (const auto& x : d) Deliver(receiver, x);
  for (const auto& x : Packetize(*sender, frame)) Deliver(receiver, x);
  Bytes out(1 << 16);
  int64_t ts = -1;
  EXPECT_EQ(Read(&out, &ts), (Got{FrameRead::kRejected}));
  EXPECT_EQ(receiver.RunningLength(), 0u);
  EXPECT_EQ(receiver.RunningCrc(), 0u);
  EXPECT_EQ(Read(&out, &ts), Frame(static_cast<int>(frame.size())));
  EXPECT_NE(ts, -1);
}

TEST_F(RecvVideoTransactionTest, LostAndReorderedFragmentsNeverPassAsAFrame) {
  auto sender = MakeSender();
  // A fixed seed keeps every run's lengths and lost packets the same. Units of 100 to 1399 bytes
  // each fit one packet, so each frame is four packets and the swap of d[1] and d[2] is always in
  // range.
  std::mt19937 rng(7);
  Bytes out(1 << 16);
  for (int round = 0; round < 60; ++round) {
    std::vector<Bytes> units;
    for (int i = 0; i < 4; ++i) units.push_back(Unit(100 + rng() % 1300, 0x65, static_cast<uint8_t>(0x20 + round + i)));
    const Bytes frame = AnnexB(units);
    auto d = Packetize(*sender, frame);
    const int damage = round % 3;  // 0 intact, 1 one lost, 2 two swapped
    if (damage == 1) d.erase(d.begin() + static_cast<long>(rng() % d.size()));
    if (damage == 2) std::swap(d[1], d[2]);
    for (const auto& x : d) Deliver(receiver, x);
    int64_t ts = -1;
    Got got = Read(&out, &ts);
    if (damage == 0) {
      ASSERT_EQ(got, Frame(static_cast<int>(frame.size())));
      EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.begin()));
    } else {
      // Damage may leave the frame open; whatever comes out is not a frame.
      while (got.read == FrameRead::kPart && got.bytes > 0) got = Read(&out, &ts);
      EXPECT_NE(got.read, FrameRead::kFrame) << "round " << round;
      // Drain to a clean state for the next round.
      while (Read(&out, &ts).read != FrameRead::kNothing) {
      }
    }
  }
}

TEST_F(RecvVideoTransactionTest, SixteenSlotsAndASeventeenthSourceIsDropped) {
  Bytes out(4096);
  for (uint32_t s = 0; s < 17; ++s) {
    // Sequences 0 to 16 run on without gaps, so only the source count decides each result.
    Deliver(receiver, Single(1000 + s, static_cast<uint16_t>(s)));
    int64_t ts = -1;
    const Got got = Read(&out, &ts);
    if (s < 16) {
      EXPECT_EQ(got, Frame(6)) << s;
      EXPECT_EQ(receiver.CurrentSlot(), static_cast<int32_t>(s));
    } else {
      EXPECT_EQ(got, (Got{FrameRead::kBrokenAtEnd}));
      EXPECT_EQ(receiver.CurrentSlot(), 15);  // not merged into another pane
    }
  }
  EXPECT_EQ(receiver.SlotCounter(), 16);
  EXPECT_EQ(VideoSlots().SlotOf(1016), -1);
  // A source seen again keeps its slot.
  Deliver(receiver, Single(1003, 100));
  int64_t ts = -1;
  EXPECT_EQ(Read(&out, &ts), Frame(6));
  EXPECT_EQ(receiver.CurrentSlot(), 3);
}

// Each caller keeps its own counter. The second counter starts at 0 while 500 still holds slot 0,
// so 600 gets the next free slot, 2, and the table records that it reassigned. Rebuilding clears
// that flag and keeps the maps.
TEST(VideoSlotTable, ASlotTakenByAnEarlierStreamIsReassigned) {
  VideoSlotTable table;
  int32_t first = 0;
  EXPECT_EQ(table.AssignSlot(500, &first), 0);
  EXPECT_EQ(table.AssignSlot(501, &first), 1);
  // A new transaction counts from 0 again while the maps remain.
  int32_t second = 0;
  EXPECT_EQ(table.AssignSlot(600, &second), 0);
  EXPECT_TRUE(table.Reassigned());
  EXPECT_EQ(table.SlotSources(), (std::map<int32_t, int32_t>{{0, 500}, {1, 501}, {2, 600}}));
  table.RebuildIfReassigned();
  EXPECT_FALSE(table.Reassigned());
  EXPECT_EQ(table.SlotOf(600), 2);
  EXPECT_EQ(table.SlotOf(500), 0);
  table.NoteCaptionSource(2, 600);
  // Only the first caption source for a slot is kept.
  table.NoteCaptionSource(2, 700);  // the first one stays
  EXPECT_EQ(table.CaptionSources(), (std::map<int32_t, int32_t>{{2, 600}}));
  table.ClearSlots();
  EXPECT_EQ(table.SlotOf(600), -1);
  // ClearSlots empties the slot map but leaves the caption sources.
  EXPECT_EQ(table.CaptionSources().size(), 1u);
}

}  // namespace
}  // namespace media
