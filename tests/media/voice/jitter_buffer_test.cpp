// The receive queue and its jitter buffer: hold counts, release order (also
// across the 65535 wrap), the end-of-talk flush, the wait estimate, the loss
// figure, the first packet's talk extension, and 64-bit saturating transit
// arithmetic. Arrival times come from a fake clock.
#include "media/voice/jitter_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

#include "media/transport/ioqueue.h"
#include "media/transport/payload_types.h"
#include "media/voice/rtp_recv_ioqueue.h"
#include "media/transport/rtpobject.h"
#include "media/transport/rtpprotocol.h"
#include "tests/media/media_test_util.h"

namespace {

using media::IOQueue;
using media::JitterBuffer;
using media::BuiltRtpObject;
using media::RTPObject;
using media::RTPRecvIOQueue;
using media::Transmittable;
using media_test::FakeMediaClock;
using media_test::Ipv4;
using media_test::RtpSpec;

const sockaddr_in kServer = Ipv4("127.0.0.1", 5000);

// A received item as the endpoint's receive thread makes it.
Transmittable* Packet(const RtpSpec& spec) {
  const std::vector<uint8_t> d = media_test::RtpDatagram(spec);
  uint8_t* data = media_test::HeapCopy(d);
  media::ProtoObject* p = media::GlobalRtpProtocol.CreatePacket(data, static_cast<uint32_t>(d.size()));
  EXPECT_EQ(media::GlobalRtpProtocol.Decode(p, data, static_cast<uint32_t>(d.size())), 0);
  return Transmittable::Received(media::kRtpChannel, kServer, p);
}

Transmittable* Voice(uint16_t seq, uint32_t ts, bool marker = false, uint32_t payload = 20, uint8_t type = 96) {
  RtpSpec s;
  s.sequence = seq;
  s.timestamp = ts;
  s.marker = marker;
  s.payload_length = payload;
  s.payload_type = type;
  return Packet(s);
}

std::vector<uint16_t> Drain(IOQueue& q) {
  std::vector<uint16_t> seqs;
  while (Transmittable* item = q.Pop()) {
    seqs.push_back(dynamic_cast<RTPObject*>(item->Packet())->SequenceNumber());
    media::ReleaseItem(item);
  }
  return seqs;
}

class JitterTest : public ::testing::Test {
 protected:
  JitterTest() : queue_(media::kRtpChannel, kServer) { queue_.Enable(); }

  // Arrival at ms (relative), then handed to the buffer.
  void Arrive(JitterBuffer& jb, int64_t ms, Transmittable* item) {
    clock_.SetRealTime(1700000000 + ms / 1000, (ms % 1000) * 1000000);
    jb.OnPacket(item);
  }
  // Packets spaced 200 ms apart on the sender's clock that arrive with the
  // given extra delays: transit differences are the changes in delay.
  void ArriveWithDelays(JitterBuffer& jb, uint16_t first_seq, const std::vector<int64_t>& delays) {
    for (size_t i = 0; i < delays.size(); ++i) {
      const uint32_t ts = 1000000 + 200 * static_cast<uint32_t>(i);
      Arrive(jb, 200 * static_cast<int64_t>(i) + delays[i], Voice(static_cast<uint16_t>(first_seq + i), ts));
    }
  }

  FakeMediaClock clock_;
  IOQueue queue_;
};

TEST_F(JitterTest, FirstPacketIsHeldAndTheSecondDecidesTheHoldCount) {
  struct Case {
    const char* name;
    int64_t second_delay;  // extra delay of the second packet: its D
    uint32_t hold_after;
    size_t released;
  };
  // D of the second packet is its mean (count 2 counts D once over 2).
  for (const Case& c : {Case{"on time", 0, 0, 2}, Case{"mean 20", 40, 0, 2}, Case{"mean 21", 42, 4, 0},
                        Case{"mean 30", 60, 6, 0}}) {
    SCOPED_TRACE(c.name);
    IOQueue q(media::kRtpChannel, kServer);
    q.Enable();
    JitterBuffer jb(&q, JitterBuffer::kUnsetHold);
    Arrive(jb, 0, Voice(1, 1000000));
    EXPECT_EQ(jb.HoldCount(), 5u);
    EXPECT_EQ(q.Size(), 0u);
    Arrive(jb, 200 + c.second_delay, Voice(0, 1000200));
    EXPECT_EQ(jb.HoldCount(), c.hold_after);
    EXPECT_EQ(q.Size(), c.released);
    if (c.released == 2) {
      EXPECT_EQ(Drain(q), (std::vector<uint16_t>{0, 1}));
    }
  }
}

TEST_F(JitterTest, ComputedHoldCountFollowsTheMeanTransit) {
  struct Case {
    int64_t mean;
    uint32_t hold;
  };
  // 200-ms packets: hold = mean*10000 / ((mean+200)*200), at most 10.
  for (const Case& c : {Case{20, 0}, Case{21, 4}, Case{30, 6}, Case{100, 10}, Case{1000000000, 10}}) {
    SCOPED_TRACE(c.mean);
    IOQueue q(media::kRtpChannel, kServer);
    q.Enable();
    JitterBuffer jb(&q, JitterBuffer::kUnsetHold);
    // Six packets whose delays grow so that the sum of D over the count
    // (6) is the mean: the last arrives 6 * mean later than on time.
    ArriveWithDelays(jb, 0, {0, 0, 0, 0, 0, 6 * c.mean});
    jb.UpdateHoldCount(true);
    EXPECT_EQ(jb.HoldCount(), c.hold);
  }
}

// Whether the sender advances its timestamps decides which start rule a talk
// follows: only a timestamp later than the one before counts, also across
// the 32-bit wrap; equal, earlier (reordered) or a lone packet do not.
TEST_F(JitterTest, TimestampsAdvanceOnlyWhenOneIsLaterThanTheOneBefore) {
  struct Case {
    const char* name;
    std::vector<uint32_t> timestamps;  // in arrival order, 200 ms apart
    bool advance;
  };
  const Case cases[] = {
      {"one packet", {5000}, false},
      {"never advance", {5000, 5000, 5000, 5000, 5000, 5000}, false},
      {"reordered, never later", {5400, 5200, 5000}, false},
      {"advance", {5000, 5200}, true},
      {"advance once after frozen ones", {5000, 5000, 5000, 5200}, true},
      {"across the wrap", {0xFFFFFF38u, 0}, true},
      {"from 0", {0, 200}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOQueue q(media::kRtpChannel, kServer);
    q.Enable();
    JitterBuffer jb(&q, JitterBuffer::kUnsetHold);
    for (size_t i = 0; i < c.timestamps.size(); ++i) {
      Arrive(jb, 200 * static_cast<int64_t>(i), Voice(static_cast<uint16_t>(i), c.timestamps[i]));
    }
    EXPECT_EQ(jb.TimestampsAdvance(), c.advance);
  }
}

TEST_F(JitterTest, HeldPacketsAreReleasedInOrderOnceMoreThanTheHoldCount) {
  JitterBuffer jb(&queue_, JitterBuffer::kUnsetHold);
  // A mean transit of 21 (129 over 6 packets) gives a hold count of 4.
  ArriveWithDelays(jb, 100, {0, 0, 0, 0, 0, 129});
  Drain(queue_);
  jb.UpdateHoldCount(true);
  ASSERT_EQ(jb.HoldCount(), 4u);

  // Each later packet has a transit difference of 22, which keeps the mean
  // at 21 and so the hold count at 4 at every update.
  int64_t t = 1129;
  uint32_t ts = 1001000;
  for (uint16_t seq : {12, 10, 11, 14}) Arrive(jb, t += 222, Voice(seq, ts += 200));
  EXPECT_EQ(jb.Held(), 4u);
  EXPECT_TRUE(queue_.Empty());
  EXPECT_EQ(jb.HoldCount(), 4u);
  Arrive(jb, t += 222, Voice(13, ts += 200));
  EXPECT_EQ(Drain(queue_), (std::vector<uint16_t>{10, 11, 12, 13, 14}));
  EXPECT_EQ(jb.HoldCount(), 0u);
}

TEST_F(JitterTest, ReleaseOrderAcrossTheSequenceWrap) {
  JitterBuffer jb(&queue_, JitterBuffer::kUnsetHold);
  int64_t t = 0;
  uint32_t ts = 1000000;
  // Each packet 300 ms later than its spacing: the hold count goes to 10,
  // so the four stay held until the end of the talk flushes them.
  for (uint16_t seq : {65534, 0, 65535, 1}) Arrive(jb, t += 500, Voice(seq, ts += 200));
  EXPECT_EQ(jb.Held(), 4u);
  EXPECT_EQ(jb.HoldCount(), 10u);
  Arrive(jb, t += 500, Voice(2, ts += 200, /*marker=*/true));
  EXPECT_EQ(Drain(queue_), (std::vector<uint16_t>{65534, 65535, 0, 1, 2}));
  // The highest sequence counts on past the wrap, so the loss stays right.
  EXPECT_EQ(jb.HighestSequence(), 65536u + 2u);
}

// The video wall's members share one SSRC and number their packets each from
// its own start, so one heap may hold numbers that span more than half the
// number space (0, 20000, 40000). A plain serial comparison of two numbers
// orders them in a circle there (0 < 20000 < 40000 < 0), which is no order a
// heap can keep: a member's packets came out swapped. Each member's packets
// leave in the order it numbered them.
TEST_F(JitterTest, NumbersSpanningHalfTheSpaceLeaveInEachRunsOrder) {
  JitterBuffer jb(&queue_, JitterBuffer::kUnsetHold);
  int64_t t = 0;
  // Video: no packet duration, so the hold count stays at 5 and the sixth
  // packet releases all six together.
  for (uint16_t seq : {0, 20000, 1, 20001, 40000, 40001}) {
    t += 20;
    Arrive(jb, t, Voice(seq, 1000000 + static_cast<uint32_t>(t), false, 20, media::kPayloadVideo));
  }
  const std::vector<uint16_t> out = Drain(queue_);
  ASSERT_EQ(out.size(), 6u);
  for (uint16_t start : {0, 20000, 40000}) {
    SCOPED_TRACE(start);
    std::vector<uint16_t> run;
    std::copy_if(out.begin(), out.end(), std::back_inserter(run), [&](uint16_t s) { return s / 20000 == start / 20000; });
    EXPECT_EQ(run, (std::vector<uint16_t>{start, static_cast<uint16_t>(start + 1)}));
  }
}

TEST_F(JitterTest, MarkerFlushesEverythingAndEmptyPacketsNeverReachTheQueue) {
  JitterBuffer jb(&queue_, 8);
  int64_t t = 0;
  Arrive(jb, t += 200, Voice(3, 1000600));
  Arrive(jb, t += 200, Voice(1, 1000200));
  Arrive(jb, t += 200, Voice(2, 1000400, false, /*payload=*/0));  // neither payload nor marker
  EXPECT_EQ(jb.Count(), 3);
  EXPECT_EQ(jb.Held(), 2u);
  EXPECT_TRUE(queue_.Empty());
  // End of talk: a marker packet with no payload is kept and releases all.
  Arrive(jb, t += 200, Voice(4, 1000800, true, 0));
  EXPECT_EQ(jb.Ended(), 1);
  EXPECT_EQ(Drain(queue_), (std::vector<uint16_t>{1, 3, 4}));
  // After the end every packet passes at once.
  Arrive(jb, t += 200, Voice(5, 1001000));
  EXPECT_EQ(Drain(queue_), (std::vector<uint16_t>{5}));
}

TEST_F(JitterTest, EstimateWait) {
  struct Case {
    const char* name;
    std::vector<int64_t> delays;  // 200-ms voice packets, left in the queue
    bool end;                     // then an end-of-talk packet
    bool drain;                   // then the queue popped empty
    uint32_t wait;
  };
  const std::vector<Case> cases = {
      {"before five packets", {0, 0, 0, 0}, false, false, 0},
      {"ended with packets pending", {0}, true, false, JitterBuffer::kWaitEverything},
      {"arriving no later than sent", {0, 0, 0, 0, 0}, false, false, JitterBuffer::kWaitEverything},
      // mean = 10 (50 over 5): 5 pending * 200 * 210 / 10.
      {"mean 10", {0, 0, 0, 0, 50}, false, false, 5u * 200u * 210u / 10u},
      {"nothing pending", {0, 0, 0, 0, 50}, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOQueue q(media::kRtpChannel, kServer);
    q.Enable();
    JitterBuffer jb(&q, JitterBuffer::kUnsetHold);
    ArriveWithDelays(jb, 0, c.delays);
    if (c.end) Arrive(jb, 5000, Voice(50, 1005000, true, 0));
    if (c.drain) Drain(q);
    EXPECT_EQ(jb.EstimateWait(), c.wait);
  }
  // No duration known (not a voice type): nothing to estimate.
  IOQueue q(media::kRtpChannel, kServer);
  q.Enable();
  JitterBuffer jb(&q, JitterBuffer::kUnsetHold);
  for (uint16_t s = 0; s < 6; ++s) Arrive(jb, 200 * s, Voice(s, 1000000 + 200u * s, false, 20, 120));
  EXPECT_EQ(jb.EstimateWait(), 0u);
}

TEST_F(JitterTest, EstimateOfManyPendingPacketsIsExact) {
  IOQueue q(media::kRtpChannel, kServer);
  q.Enable();
  JitterBuffer jb(&q, JitterBuffer::kUnsetHold);
  // Mean transit 1 ms over 2000 pending packets: 2000 * 200 * 201 / 1, more
  // than 32-bit intermediate products would hold.
  std::vector<int64_t> delays(2000, 0);
  delays.back() = 2000;
  ArriveWithDelays(jb, 0, delays);
  EXPECT_EQ(jb.EstimateWait(), 2000u * 200u * 201u);
}

TEST_F(JitterTest, TransitArithmeticHoldsAtTheLimits) {
  IOQueue q(media::kRtpChannel, kServer);
  q.Enable();
  // Arrival jumps of an eighth of the 64-bit range: D far beyond 32 bits,
  // and mean * 10000 beyond 64.
  JitterBuffer jb(&q, JitterBuffer::kUnsetHold);
  const int64_t eighth_s = std::numeric_limits<int64_t>::max() / 1000 / 8;
  for (int i = 0; i < 6; ++i) {
    clock_.SetRealTime(1700000000 + eighth_s * i, 0);
    jb.OnPacket(Voice(static_cast<uint16_t>(i), 1000000 + 200 * i));
  }
  EXPECT_GT(jb.TransitSum(), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(jb.LargestTransit(), std::numeric_limits<int32_t>::max());
  jb.UpdateHoldCount(true);
  EXPECT_EQ(jb.HoldCount(), JitterBuffer::kMaxHold);

  using media::transit::Difference;
  using media::transit::SaturatingAdd;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(SaturatingAdd(kMax, 1), kMax);
  EXPECT_EQ(SaturatingAdd(kMin, -1), kMin);
  EXPECT_EQ(Difference(kMax, kMin, 0, 0), kMax);
  EXPECT_EQ(Difference(kMin, kMax, 0, 0), kMin);
  // Timestamps wrap with the sender's 32-bit clock: 10 ms apart across it.
  EXPECT_EQ(Difference(1010, 1000, 5, 0xFFFFFFFBu), 0);
}

TEST_F(JitterTest, LossPercent) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    int32_t loss;
  };
  std::vector<uint16_t> ninety_five;
  for (uint16_t s = 0; s < 100; ++s) {
    if (s % 20 != 7) ninety_five.push_back(s);  // 5 missing, highest 99
  }
  std::vector<uint16_t> duplicated = {0, 1, 1, 2, 2, 3};
  // Every fifth number lost and every fifth kept one sent twice.
  std::vector<uint16_t> lossy_and_duplicated;
  for (uint16_t s = 0; s < 100; ++s) {
    if (s % 5 == 1) continue;
    lossy_and_duplicated.push_back(s);
    if (s % 5 == 0) lossy_and_duplicated.push_back(s);
  }
  std::vector<uint16_t> from_30000, across_the_wrap;
  for (uint16_t s = 0; s < 50; ++s) from_30000.push_back(static_cast<uint16_t>(30000 + s));
  for (uint16_t s = 0; s < 20; ++s) {
    if (s != 10) across_the_wrap.push_back(static_cast<uint16_t>(65530 + s));
  }
  const std::vector<Case> cases = {
      {"nothing yet", {}, 0},
      {"only sequence 0", {0}, 0},
      {"95 of 100", ninety_five, 5},
      {"duplicates are no negative loss", duplicated, 0},
      {"half lost", {0, 2, 4, 6, 8, 9}, 40},
      {"duplicates do not hide losses", lossy_and_duplicated, 20},
      {"a talk numbered from 30000 without loss", from_30000, 0},
      {"one of 20 lost across the wrap", across_the_wrap, 5},
      {"reordered, one lost", {30001, 30000, 30003, 30004}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOQueue q(media::kRtpChannel, kServer);
    q.Enable();
    JitterBuffer jb(&q, JitterBuffer::kUnsetHold);
    int64_t t = 0;
    for (uint16_t s : c.seqs) Arrive(jb, t += 200, Voice(s, 1000000 + 200u * s));
    EXPECT_EQ(jb.LossPercent(), c.loss);
  }
}

// A packet whose number the buffer already holds or has passed on is not
// played again: whatever the order of arrivals, every distinct packet plays
// once, and the loss figure is the one the talk's numbers give. A talker who
// starts again (another SSRC, or numbers far from the last) plays in full, and
// so does video, whose members share an SSRC and number alike.
constexpr uint32_t kTalker = 0x01020304, kNext = 0x0A0B0C0D;

TEST_F(JitterTest, DuplicatesPlayOnceAndLeaveTheLossFigure) {
  struct Arrival {
    uint16_t seq;
    uint32_t ssrc = kTalker;
    bool play_first = false;  // the queue is played out before it arrives
    uint8_t type = 96;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<uint16_t> played;  // in any order
    int32_t loss;
  };
  auto range = [](uint16_t from, int n, uint32_t ssrc = kTalker) {
    std::vector<Arrival> v;
    for (int i = 0; i < n; ++i) v.push_back({static_cast<uint16_t>(from + i), ssrc});
    return v;
  };
  auto seqs = [](uint16_t from, int n) {
    std::vector<uint16_t> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<uint16_t>(from + i));
    return v;
  };
  auto times = [](std::vector<Arrival> talk, int copies, bool whole_talk_again) {
    std::vector<Arrival> v;
    if (whole_talk_again) {
      for (int c = 0; c < copies; ++c) v.insert(v.end(), talk.begin(), talk.end());
    } else {
      for (const Arrival& a : talk) v.insert(v.end(), static_cast<size_t>(copies), a);
    }
    return v;
  };
  auto join = [](std::vector<Arrival> a, const std::vector<Arrival>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto join_seqs = [](std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<Arrival> lossy;  // every fifth number lost
  std::vector<uint16_t> lossy_played;
  for (uint16_t s = 0; s < 15; ++s) {
    if (s % 5 == 1) continue;
    lossy.push_back({s});
    lossy_played.push_back(s);
  }
  std::vector<Arrival> played_then_again = range(0, 10);
  played_then_again.push_back({3, kTalker, true});
  played_then_again.push_back({9});
  played_then_again.push_back({10});
  std::vector<Arrival> across_wrap = times(range(65530, 12), 2, false);
  across_wrap.push_back({65534, kTalker, true});
  across_wrap.push_back({1});
  // The video wall's members share the SSRC and number from their own starts.
  std::vector<Arrival> two_members = join(range(0, 5), range(0, 5));
  for (Arrival& a : two_members) a.type = 102;
  const std::vector<Case> cases = {
      {"every packet twice", times(range(0, 15), 2, false), seqs(0, 15), 0},
      {"every packet three times", times(range(0, 15), 3, false), seqs(0, 15), 0},
      {"the whole talk twice", times(range(0, 15), 2, true), seqs(0, 15), 0},
      {"the whole talk three times", times(range(0, 15), 3, true), seqs(0, 15), 0},
      {"twice, with losses", times(lossy, 2, false), lossy_played, 20},
      {"a packet already played comes again", played_then_again, seqs(0, 11), 0},
      {"twice across the wrap, and one already played", across_wrap, seqs(65530, 12), 0},
      {"another talker numbered as the last", join(range(0, 10), range(0, 10, kNext)),
       join_seqs(seqs(0, 10), seqs(0, 10)), 0},
      {"the talker starts again far ahead", join(range(0, 10), range(20000, 10)),
       join_seqs(seqs(0, 10), seqs(20000, 10)), 99},
      {"the talker starts again far behind", join(range(5000, 10), range(100, 10)),
       join_seqs(seqs(5000, 10), seqs(100, 10)), 99},
      {"video of two members numbered alike", two_members, join_seqs(seqs(0, 5), seqs(0, 5)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOQueue q(media::kRtpChannel, kServer);
    q.Enable();
    JitterBuffer jb(&q, JitterBuffer::kUnsetHold);
    std::vector<uint16_t> played;
    int64_t t = 0;
    for (const Arrival& a : c.arrivals) {
      if (a.play_first) {
        const std::vector<uint16_t> out = Drain(q);
        played.insert(played.end(), out.begin(), out.end());
        // It is a replay of what has played.
        EXPECT_NE(std::find(played.begin(), played.end(), a.seq), played.end()) << a.seq;
      }
      RtpSpec s;
      s.sequence = a.seq;
      s.timestamp = 1000000 + 200u * a.seq;
      s.ssrc = a.ssrc;
      s.payload_type = a.type;
      s.payload_length = 20;
      Arrive(jb, t += 200, Packet(s));
    }
    jb.End();
    const std::vector<uint16_t> rest = Drain(q);
    played.insert(played.end(), rest.begin(), rest.end());
    std::vector<uint16_t> expected = c.played;
    std::sort(played.begin(), played.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(played, expected);
    EXPECT_EQ(jb.LossPercent(), c.loss);
  }
}

TEST_F(JitterTest, ItemsItCannotUseAreReleased) {
  media_test::CountingPool pool;
  JitterBuffer jb(&queue_, JitterBuffer::kUnsetHold);
  // Not an RTP packet: a bare ProtoObject subclass would do; an item without
  // a packet is the simplest stand-in.
  jb.OnPacket(new Transmittable(media::kRtpChannel, &kServer, nullptr));
  // Held items go with the buffer: the counting pool sees each back once.
  {
    JitterBuffer held(&queue_, 1000);
    for (int i = 0; i < 3; ++i) {
      auto* p = new BuiltRtpObject(pool.Alloc(64), 64, &pool);
      p->SetProtocolId(media::kRtpProtocolId);
      p->SetPayload(12, 10);
      p->SetSequenceNumber(static_cast<uint16_t>(i));
      held.OnPacket(new Transmittable(media::kRtpChannel, &kServer, p));
    }
    EXPECT_EQ(held.Held(), 3u);
  }
  EXPECT_EQ(pool.Allocs(), 3);
  EXPECT_EQ(pool.Frees(), 3);
  EXPECT_EQ(pool.ForeignFrees(), 0);
}

// ---- the receive queue ----

class RecvQueueTest : public ::testing::Test {
 protected:
  RecvQueueTest() : queue_(media::kRtpChannel, kServer) { queue_.Enable(); }
  FakeMediaClock clock_;
  RTPRecvIOQueue queue_;
};

TEST_F(RecvQueueTest, TalkExtensionWordsAreReadOnlyWhenPresent) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;  // big-endian on the wire
    uint32_t talker, second;
    uint16_t flag;
    uint8_t kind, sub_kind;
  };
  // Third word on the wire, read little-endian: bytes 01 | 21 | 00 00
  // -> flag 1, bits 8-11 = 1, bits 12-15 = 2.
  const uint32_t third = 0x01210000;
  const std::vector<Case> cases = {
      {"no extension", {}, 0, 0, 0, 0, 0},
      {"talker only", {77}, 77, 0, 0, 0, 0},
      {"two words, no flag word", {77, 88}, 77, 0, 0, 0, 0},
      {"talk extension", {77, 88, third}, 77, 88, 1, 2, 1},
      {"flag 0 drops the second word", {77, 88, 0x00010000}, 77, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTPRecvIOQueue q(media::kRtpChannel, kServer);
    q.Enable();
    RtpSpec s;
    s.extension = c.words;
    s.ssrc = 4242;
    ASSERT_EQ(q.Push(Packet(s)), 0);
    // Only the first packet's extension counts.
    s.extension = {1, 2, third};
    s.sequence = 1;
    ASSERT_EQ(q.Push(Packet(s)), 0);
    media::StreamStats st;
    q.FillStats(&st);
    EXPECT_EQ(st.talker_id, c.talker);
    EXPECT_EQ(st.second_word, c.second);
    EXPECT_EQ(st.flag_byte, c.flag);
    EXPECT_EQ(st.kind, c.kind);
    EXPECT_EQ(st.sub_kind, c.sub_kind);
    EXPECT_EQ(st.first_ssrc, 4242u);
  }
}

TEST_F(RecvQueueTest, PushRefusesWhatTheQueueDoesNotAdmitAndPaysOnlyVoiceTypes) {
  RtpSpec s;
  EXPECT_EQ(queue_.Push(nullptr), -1);
  // Another server: refused, the caller keeps the item.
  Transmittable* other = Transmittable::Received(media::kRtpChannel, Ipv4("127.0.0.2", 5000), nullptr);
  EXPECT_EQ(queue_.Push(other), -1);
  media::ReleaseItem(other);

  struct Step {
    uint8_t type;
    int32_t expected;
  };
  for (const Step& step : {Step{0, 0}, Step{96, 96}, Step{102, 96}, Step{100, 100}, Step{120, 100}}) {
    s.payload_type = step.type;
    s.sequence++;
    ASSERT_EQ(queue_.Push(Packet(s)), 0);
    EXPECT_EQ(queue_.PayloadType(), step.expected) << int(step.type);
  }
  EXPECT_EQ(queue_.Received(), 5u);
}

TEST_F(RecvQueueTest, StatisticsOfATalk) {
  int64_t t = 0;
  for (uint16_t seq = 0; seq < 10; ++seq) {
    if (seq == 4) continue;  // lost
    clock_.SetRealTime(1700000000 + t / 1000, (t % 1000) * 1000000);
    t += seq == 6 ? 230 : 200;  // one late arrival
    RtpSpec s;
    s.sequence = seq;
    s.timestamp = 1000000 + 200u * seq;
    s.marker = seq == 9;
    s.payload_length = s.marker ? 100 : 30;
    s.extension = media_test::TalkExtension(7, 9, 1);
    ASSERT_EQ(queue_.Push(Packet(s)), 0);
  }
  while (Transmittable* item = queue_.Pop()) media::ReleaseItem(item);
  queue_.OnTick();
  media::StreamStats st;
  queue_.FillStats(&st);
  EXPECT_EQ(st.highest_sequence, 9u);
  EXPECT_EQ(st.loss_percent, 10);
  EXPECT_EQ(st.ended, 1);
  EXPECT_EQ(st.duration, 200);
  EXPECT_EQ(st.ticks_after_pops, 1);
  EXPECT_EQ(st.talker_id, 7u);
  EXPECT_EQ(st.largest_transit, -200);  // the lost packet's gap: the next came early
}

// Receive thread pushing while the playback thread pops and ticks and the
// scheduler's thread reads the estimate and the figures (run it under TSan).
TEST(RecvQueueThreads, PushPopTickAndReadsRunTogether) {
  RTPRecvIOQueue q(media::kRtpChannel, kServer);
  q.Enable();
  std::atomic<bool> done{false};
  std::atomic<int> popped{0};
  std::thread consumer([&] {
    while (!done.load() || !q.Empty()) {
      if (Transmittable* item = q.Pop()) {
        media::ReleaseItem(item);
        popped.fetch_add(1);
      } else {
        q.OnTick();
      }
    }
  });
  std::thread reader([&] {
    media::StreamStats st;
    while (!done.load()) {
      q.EstimateWait();
      q.FillStats(&st);
      q.PayloadType();
    }
  });
  for (int i = 0; i < 3000; ++i) {
    RtpSpec s;
    s.sequence = static_cast<uint16_t>(i ^ 1);  // pairwise swapped
    s.timestamp = 1000000 + 200u * static_cast<uint32_t>(i);
    s.marker = i == 2999;
    EXPECT_EQ(q.Push(Packet(s)), 0);
  }
  done.store(true);
  consumer.join();
  reader.join();
  EXPECT_EQ(popped.load(), 3000);
}

}  // namespace
