// The video wire format: checksum, NAL unit cutting and the RFC 6184
// depacketiser, including malformed payloads.
#include "media/video/video_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace media {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Crc16Ccitt, KnownVectorsAndChaining) {
  struct Case {
    std::string input;
    uint32_t crc;
  } cases[] = {{"abc", 0x9DD6}, {"123456789", 0x31C3}, {"", 0x0000}, {"A", 0x58E5}};
  for (const auto& c : cases) {
    const Bytes b = Text(c.input);
    EXPECT_EQ(Crc16Ccitt(b.data(), static_cast<int32_t>(b.size()), 0), c.crc) << c.input;
  }
  // Every byte value, and more than one round of them.
  Bytes all(256 * 4);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Crc16Ccitt(all.data(), 256, 0), 0x7E55u);
  EXPECT_EQ(Crc16Ccitt(all.data(), static_cast<int32_t>(all.size()), 0), 0xC2E0u);
  // A frame's CRC continues from packet to packet.
  const Bytes whole = Text("123456789");
  const uint32_t first = Crc16Ccitt(whole.data(), 4, 0);
  EXPECT_EQ(Crc16Ccitt(whole.data() + 4, 5, first), 0x31C3u);
  // Cut anywhere (packets end at any byte, not at whole blocks), the pieces
  // chain to the CRC of the whole.
  const uint32_t of_all = Crc16Ccitt(all.data(), 300, 0);
  for (int32_t cut = 0; cut <= 300; ++cut) {
    EXPECT_EQ(Crc16Ccitt(all.data() + cut, 300 - cut, Crc16Ccitt(all.data(), cut, 0)), of_all) << "cut at " << cut;
  }
}

TEST(FindStartCode, ThreeAndFourByteCodes) {
  struct Case {
    Bytes bytes;
    int expected;  // offset, or -1 for none
  } cases[] = {
      {{0, 0, 1, 9}, 0},
      {{0, 0, 0, 1, 9}, 0},  // four-byte code: its first zero
      {{7, 0, 0, 1}, 1},
      {{7, 0, 0, 0, 1}, 1},
      {{0, 0}, -1},
      {{0, 0, 2, 0, 0}, -1},
      {{}, -1},
  };
  for (const auto& c : cases) {
    const uint8_t* begin = c.bytes.data();
    const uint8_t* found = FindStartCode(begin, begin + c.bytes.size());
    EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - begin), c.expected);
  }
}

Bytes Unit(size_t length, uint8_t header = 0x41) {
  Bytes u(length, 0xAB);
  if (length > 0) u[0] = header;
  return u;
}

Bytes Frame(const std::vector<Bytes>& units, bool four_byte_codes = false) {
  Bytes f;
  for (const Bytes& u : units) {
    if (four_byte_codes) f.push_back(0);
    f.insert(f.end(), {0, 0, 1});
    f.insert(f.end(), u.begin(), u.end());
  }
  return f;
}

TEST(NextNalUnit, CutsUnitsAndKeepsTheLimit) {
  struct Case {
    const char* name;
    Bytes frame;
    std::vector<int32_t> units;  // lengths expected, then -1 when cutting fails
  } cases[] = {
      {"three units", Frame({Unit(500), Unit(1000), Unit(10)}), {500, 1000, 10}},
      {"four-byte codes", Frame({Unit(20), Unit(30)}, true), {20, 30}},
      {"1459 ends the frame", Frame({Unit(1459)}), {1459}},
      {"1460 is too long", Frame({Unit(1460)}), {-1}},
      // The next start code's 01 lies beyond the 1460-byte window.
      {"1458 then a code", Frame({Unit(1458), Unit(5)}), {-1}},
      {"1457 then a code", Frame({Unit(1457), Unit(5)}), {1457, 5}},
      {"no leading code", Bytes{0x41, 1, 2, 3}, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t position = 0;
    for (int32_t expected : c.units) {
      const uint8_t* unit = nullptr;
      int32_t length = 0;
      const int32_t before = position;
      const int r = NextNalUnit(c.frame.data(), static_cast<int32_t>(c.frame.size()), &position, &unit, &length);
      if (expected < 0) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(position, before);
        break;
      }
      ASSERT_EQ(r, 0);
      EXPECT_EQ(length, expected);
      EXPECT_EQ(unit[0], 0x41);
    }
  }
}

struct Depacketized {
  int result;
  Bytes output;
};

Depacketized Depacketize(const std::vector<Bytes>& payloads, int32_t capacity = 4096) {
  Bytes out(static_cast<size_t>(capacity) + 16, 0xEE);
  DepacketizerState state;
  int32_t total = 0;
  int result = 0;
  for (const Bytes& p : payloads) {
    int32_t written = 0;
    result = DepacketizeH264Rtp(p.data(), static_cast<int32_t>(p.size()), out.data() + total, capacity - total,
                                &written, &state);
    if (result == 0) total += written;
  }
  // Nothing is ever written past the capacity.
  for (size_t i = static_cast<size_t>(capacity); i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
  out.resize(static_cast<size_t>(total));
  return {result, out};
}

TEST(DepacketizeH264Rtp, SingleUnitsStapAndFuA) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    int result;
    Bytes output;
  } cases[] = {
      {"single unit", {{0x65, 1, 2}}, 0, {0, 0, 1, 0x65, 1, 2}},
      {"STAP-A with two units", {{0x18, 0, 2, 0x67, 9, 0, 1, 0x68}}, 0, {0, 0, 1, 0x67, 9, 0, 0, 1, 0x68}},
      {"FU-A start, middle, end",
       {{0x7C, 0x85, 1, 2}, {0x7C, 0x05, 3}, {0x7C, 0x45, 4, 5}},
       0,
       {0, 0, 1, 0x65, 1, 2, 3, 4, 5}},
      {"FU-A forbidden bit dropped", {{0xFC, 0x81, 7}}, 0, {0, 0, 1, 0x61, 7}},
      {"STAP-A unit past the end", {{0x18, 0, 9, 0x67}}, -1, {}},
      // One byte left where a unit size needs two: the unit list ends there.
      {"STAP-A lone size byte", {{0x18, 0, 1, 0x67, 0}}, 0, {0, 0, 1, 0x67}},
      {"too short", {{0x65}}, -1, {}},
      {"type 0", {{0x00, 1, 2}}, -1, {}},
      {"type 25 (STAP-B)", {{0x19, 1, 2}}, -1, {}},
      {"type 29 (FU-B)", {{0x1D, 0x81, 2}}, -1, {}},
      {"type 31", {{0x1F, 1, 2}}, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Depacketized d = Depacketize(c.payloads);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.output, c.output);
  }
}

TEST(DepacketizeH264Rtp, RoomIsChecked) {
  // A single unit needs its length plus 3 bytes.
  EXPECT_EQ(Depacketize({{0x65, 1, 2}}, 6).result, 0);
  EXPECT_EQ(Depacketize({{0x65, 1, 2}}, 5).result, -1);
  // STAP-A asks for its length plus 32 bytes.
  EXPECT_EQ(Depacketize({{0x18, 0, 1, 0x67}}, 36).result, 0);
  EXPECT_EQ(Depacketize({{0x18, 0, 1, 0x67}}, 35).result, -1);
  // An FU-A fragment that does not fit sets the overflow flag; the following
  // continuation is refused, the next start is taken again.
  Bytes out(64);
  DepacketizerState state;
  int32_t written = 0;
  const Bytes big(40, 0x11);
  Bytes start = {0x7C, 0x85};
  start.insert(start.end(), big.begin(), big.end());
  EXPECT_EQ(DepacketizeH264Rtp(start.data(), static_cast<int32_t>(start.size()), out.data(), 20, &written, &state),
            -1);
  EXPECT_EQ(state.overflow, 1);
  const Bytes middle = {0x7C, 0x05, 1};
  written = 0;
  EXPECT_EQ(DepacketizeH264Rtp(middle.data(), 3, out.data(), 20, &written, &state), -1);
  const Bytes next = {0x7C, 0x85, 2};
  written = 0;
  EXPECT_EQ(DepacketizeH264Rtp(next.data(), 3, out.data(), 20, &written, &state), 0);
  EXPECT_EQ(state.overflow, 0);
  EXPECT_EQ(written, 5);
}

TEST(DepacketizeH264Rtp, ArbitraryBytesStayInBounds) {
  // Table of hostile payloads: every type byte with short and odd bodies.
  for (int type = 0; type < 256; ++type) {
    for (size_t length : {1u, 2u, 3u, 7u, 64u}) {
      Bytes p(length, static_cast<uint8_t>(type * 7 + length));
      p[0] = static_cast<uint8_t>(type);
      Depacketize({p}, 48);
      Depacketize({p, p}, 16);
    }
  }
}

}  // namespace
}  // namespace media
