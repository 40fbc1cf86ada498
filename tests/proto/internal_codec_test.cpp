// The internal protocol's field codecs and packets: byte layouts, short
// input and where the input stands after it, long strings behind short
// length prefixes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proto/internal/field_codec.h"
#include "proto/internal/package.h"

namespace {

using namespace proto::internal;

// Each int is cast to char, keeping its low byte, so values above 127 such as 0xAB or 0xFF land as
// one raw byte each.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Expected text of a short-input exception: the codec source, the line that threw and "no data".
// Passing the line pins each case to its exact throw site.
std::string NoData(int line) { return "proto/internal/field_codec.cpp:" + std::to_string(line) + ":no data"; }

// PackInt appends every width most significant byte first, so 0x1234 becomes 12 34. UnpackInt
// returns the count it took and removes those bytes from the front of its input, so reads must
// follow the order of the writes.
TEST(InternalFieldCodecTest, IntegersGoOutBigEndianAndComeBack) {
  std::string out;
  PackInt(uint8_t{0xAB}, out);
  PackInt(uint16_t{0x1234}, out);
  PackInt(uint32_t{0x01020304}, out);
  EXPECT_EQ(out, Bytes({0xAB, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04}));
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  EXPECT_EQ(UnpackInt(a, out), 1);
  EXPECT_EQ(UnpackInt(b, out), 2);
  EXPECT_EQ(UnpackInt(c, out), 4);
  EXPECT_EQ(a, 0xAB);
  EXPECT_EQ(b, 0x1234);
  EXPECT_EQ(c, 0x01020304u);
  EXPECT_TRUE(out.empty());
}

// PackRaw4 copies the value's bytes in memory order with no swap, so the expected bytes come from
// the value's own address and the test holds on either byte order.
TEST(InternalFieldCodecTest, Raw4KeepsMemoryOrder) {
  const uint32_t v = 0x01020304;
  std::string out;
  PackRaw4(v, out);
  EXPECT_EQ(out, std::string(reinterpret_cast<const char*>(&v), 4));
  uint32_t back = 0;
  EXPECT_EQ(UnpackRaw4(back, out), 4);
  EXPECT_EQ(back, v);
}

// Each string codec writes a big-endian length prefix of its width, then the text, so "abc" under
// string16 is 00 03 then abc, five bytes. Unpack returns prefix plus text length and replaces the
// target's old contents.
TEST(InternalFieldCodecTest, StringsBehindTheirPrefixes) {
  struct Case {
    const char* name;
    std::function<void(const std::string&, std::string&)> pack;
    std::function<int64_t(std::string&, std::string&)> unpack;
    std::string value;
    std::string wire;
  };
  const Case cases[] = {
      {"string32", PackString32, UnpackString32, "abc", Bytes({0, 0, 0, 3}) + "abc"},
      {"string16", PackString16, UnpackString16, "abc", Bytes({0, 3}) + "abc"},
      {"string8", PackString8, UnpackString8, "abc", Bytes({3}) + "abc"},
      {"empty string32", PackString32, UnpackString32, "", Bytes({0, 0, 0, 0})},
      {"empty string8", PackString8, UnpackString8, "", Bytes({0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    c.pack(c.value, out);
    EXPECT_EQ(out, c.wire);
    std::string target = "old contents";
    // Bytes after the field show that unpack stops exactly at its end and leaves the rest.
    out += "tail";
    EXPECT_EQ(c.unpack(target, out), static_cast<int64_t>(c.wire.size()));
    EXPECT_EQ(target, c.value);
    EXPECT_EQ(out, "tail");
  }
}

// A text longer than its prefix can state is cut to its size modulo the prefix's range, and the
// prefix states the cut size. Under string8, 300 bytes gives 300 - 256 = 44 and a 45-byte packet,
// while 256 bytes keeps nothing and packs a single zero byte. Under string16, 70000 bytes gives
// 70000 - 65536 = 4464.
TEST(InternalFieldCodecTest, LongStringsWrapTheirPrefixAndStayDecodable) {
  struct Case {
    const char* name;
    std::function<void(const std::string&, std::string&)> pack;
    std::function<int64_t(std::string&, std::string&)> unpack;
    size_t size;
    size_t prefix;
    size_t kept;  // size modulo the prefix's range
  };
  const Case cases[] = {
      {"u8, 300 bytes", PackString8, UnpackString8, 300, 1, 44},
      {"u8, 256 bytes", PackString8, UnpackString8, 256, 1, 0},
      {"u16, 70000 bytes", PackString16, UnpackString16, 70000, 2, 4464},
      {"u16, 65535 bytes", PackString16, UnpackString16, 65535, 2, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) value[i] = static_cast<char>('a' + i % 26);
    std::string out;
    c.pack(value, out);
    ASSERT_EQ(out.size(), c.prefix + c.kept);
    size_t stated = 0;
    for (size_t i = 0; i < c.prefix; ++i) stated = stated << 8 | static_cast<uint8_t>(out[i]);
    EXPECT_EQ(stated, c.kept);
    std::string back;
    EXPECT_EQ(c.unpack(back, out), static_cast<int64_t>(c.prefix + c.kept));
    // The round trip yields the first kept bytes, so the text's tail is lost; for 256 bytes that
    // is an empty string.
    EXPECT_EQ(back, value.substr(0, c.kept));
    EXPECT_TRUE(out.empty());
  }
}

TEST(InternalFieldCodecTest, ShortInputThrowsNoDataAndLeavesTheFieldInPlace) {
  struct Case {
    const char* name;
    std::string input;
    std::function<void(std::string&)> unpack;
    int line;
    std::string left;  // what the input holds after the throw
  };
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  std::string s;
  // A stated length of 0xFFFFFFFF, far past the two bytes present, still throws rather than
  // reading on; only its four-byte prefix is gone.
  const Case cases[] = {
      {"u8 of nothing", "", [&](std::string& in) { UnpackInt(u8, in); }, 41, ""},
      {"u16 of 1 byte", Bytes({1}), [&](std::string& in) { UnpackInt(u16, in); }, 41, Bytes({1})},
      {"u32 of 3 bytes", Bytes({1, 2, 3}), [&](std::string& in) { UnpackInt(u32, in); }, 41, Bytes({1, 2, 3})},
      {"raw4 of 2 bytes", Bytes({1, 2}), [&](std::string& in) { UnpackRaw4(u32, in); }, 77, Bytes({1, 2})},
      {"string32 prefix short", Bytes({0, 0, 1}), [&](std::string& in) { UnpackString32(s, in); }, 113,
       Bytes({0, 0, 1})},
      // The length prefix is taken; the input then starts at the text.
      {"string32 text short", Bytes({0, 0, 0, 9}) + "abc", [&](std::string& in) { UnpackString32(s, in); }, 113,
       "abc"},
      {"string32 length near 4 GB", Bytes({0xFF, 0xFF, 0xFF, 0xFF}) + "ab",
       [&](std::string& in) { UnpackString32(s, in); }, 113, "ab"},
      {"string8 text short", Bytes({5}) + "ab", [&](std::string& in) { UnpackString8(s, in); }, 183, "ab"},
      {"string16 prefix short", Bytes({0}), [&](std::string& in) { UnpackString16(s, in); }, 222, Bytes({0})},
      {"string16 text short", Bytes({0, 5}) + "ab", [&](std::string& in) { UnpackString16(s, in); }, 222, "ab"},
      {"raw of 4 into 5", "abcd",
       [&](std::string& in) {
         // UnpackRaw wants as many bytes as the target already holds: five here against four
         // present, so it throws and takes none.
         std::string target(5, 'x');
         UnpackRaw(target, in);
       },
       147, "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = c.input;
    try {
      c.unpack(in);
      ADD_FAILURE() << "no exception";
    } catch (const CProtocolException& e) {
      EXPECT_EQ(std::string(e.what()), NoData(c.line));
    }
    EXPECT_EQ(in, c.left);
  }
}

// UnpackRaw fills the target's existing size from the front of the input and returns that count.
// An empty target returns -1 and consumes nothing. PackRaw appends bytes as they are, with no
// prefix.
TEST(InternalFieldCodecTest, RawTakesAsManyBytesAsTheTargetHoldsAndRefusesAnEmptyTarget) {
  std::string in = "abcdef";
  std::string target(4, '\0');
  EXPECT_EQ(UnpackRaw(target, in), 4);
  EXPECT_EQ(target, "abcd");
  EXPECT_EQ(in, "ef");

  std::string empty;
  EXPECT_EQ(UnpackRaw(empty, in), -1);
  EXPECT_EQ(in, "ef");

  std::string out;
  PackRaw("xyz", out);
  EXPECT_EQ(out, "xyz");
}

// The 20-byte header as the wire carries it.
std::string Header(uint16_t length, uint32_t uin, uint32_t seq, uint32_t command, uint8_t flag = 1) {
  // Fields in wire order: STX 2 (1 byte), length (2), uin (4), sequence (4), command (4), reserved
  // zero (4) and flag (1), 20 bytes in all.
  std::string h;
  PackInt(uint8_t{2}, h);
  PackInt(length, h);
  PackInt(uin, h);
  PackInt(seq, h);
  PackInt(command, h);
  PackInt(uint32_t{0}, h);
  PackInt(flag, h);
  return h;
}

// A fresh header holds STX 2 and flag 1, with zeros elsewhere. A default GroupChatRequest encodes
// to 30 bytes: 20 of header, a u8 and two u32 of body, and ETX 3. Encode returns that size.
TEST(InternalPackageTest, NewHeaderAndNewGroupChatRequestLayout) {
  PackageHeader h;
  EXPECT_EQ(h.stx, 2);
  EXPECT_EQ(h.flag, 1);
  EXPECT_EQ(h.packageLength + h.uin + h.sequence + h.command + h.reserved, 0u);

  GroupChatRequest request;
  std::string out;
  EXPECT_EQ(request.encode(out), 30u);
  // Encode fills in the length 0x1E = 30 and the command 0x32 = 50, though the default header held
  // zeros.
  EXPECT_EQ(out, Bytes({2, 0, 0x1E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x32, 0, 0, 0, 0, 1,
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 3}));
}

// Each packet writes its header with its own command and the full packet size as length, then its
// body fields at their own widths, then ETX 3. Message's empty body is a four-byte zero prefix, so
// 20 + 4 + 1 = 25. Package puts a result byte before its text, so 20 + 1 + 4 + 2 + 1 = 28.
TEST(InternalPackageTest, EveryPacketClassLaysOutItsBody) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    std::string expected;
  };
  const Case cases[] = {
      {"Message, empty body",
       [] {
         Message m;
         std::string out;
         m.encode(out);
         return out;
       },
       Header(25, 0, 0, 0) + Bytes({0, 0, 0, 0, 3})},
      {"Message with body",
       [] {
         Message m;
         m.header.uin = 7;
         m.header.sequence = 9;
         m.body = "hello";
         std::string out;
         m.encode(out);
         return out;
       },
       Header(30, 7, 9, 0) + Bytes({0, 0, 0, 5}) + "hello" + Bytes({3})},
      {"Package",
       [] {
         Package p;
         p.result = 4;
         p.message = "no";
         std::string out;
         p.encode(out);
         return out;
       },
       Header(28, 0, 0, 0) + Bytes({4, 0, 0, 0, 2}) + "no" + Bytes({3})},
      {"GroupChatRequest",
       [] {
         GroupChatRequest p;
         p.field1 = 1;
         p.field2 = 0x02030405;
         p.field3 = 6;
         std::string out;
         p.encode(out);
         return out;
       },
       Header(30, 0, 0, 50) + Bytes({1, 2, 3, 4, 5, 0, 0, 0, 6, 3})},
      {"GroupChatResponse",
       [] {
         GroupChatResponse p;
         p.field1 = 1;
         p.field2 = 0x0203;
         std::string out;
         p.encode(out);
         return out;
       },
       Header(27, 0, 0, 51) + Bytes({0, 0, 0, 1, 2, 3, 3})},
      {"ReportGPSRequest",
       [] {
         ReportGPSRequest p;
         for (uint32_t i = 0; i < 7; ++i) p.fields[i] = i + 1;
         std::string out;
         p.encode(out);
         return out;
       },
       Header(49, 0, 0, 60) + Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6,
                                     0, 0, 0, 7, 3})},
      {"ReportInfoRequest",
       [] {
         // Fields left at their default still take their full width, as the zero runs between "bb"
         // and 8 show. The body comes to 41 bytes, so 20 + 41 + 1 = 62.
         ReportInfoRequest p;
         p.field1 = 1;
         p.field2 = 2;
         p.field3 = "a";
         p.field4 = 4;
         p.field5 = "bb";
         p.field8 = 8;
         p.field10 = "c";
         std::string out;
         p.encode(out);
         return out;
       },
       Header(62, 0, 0, 80) + Bytes({0, 0, 0, 1, 2, 0, 0, 0, 1}) + "a" + Bytes({0, 0, 0, 4, 0, 0, 0, 2}) +
           "bb" + Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1}) + "c" + Bytes({3})},
      {"RouteRequest",
       [] {
         RouteRequest p;
         p.field1 = 1;
         p.field2 = 2;
         p.field3 = 3;
         p.field4 = 4;
         std::string out;
         p.encode(out);
         return out;
       },
       Header(32, 0, 0, 120) + Bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 4, 3})},
      {"RouteResponse",
       [] {
         RouteResponse p;
         p.field1 = 1;
         p.field2 = 2;
         p.field3 = 3;
         std::string out;
         p.encode(out);
         return out;
       },
       Header(31, 0, 0, 121) + Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 3, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = c.encode();
    EXPECT_EQ(out, c.expected);
    // packageLength states the whole packet.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(out[1]) << 8 | static_cast<uint8_t>(out[2])), out.size());
  }
}

// Decode reads header and body, leaves the ETX unread and returns the bytes still in the input:
// here the one ETX byte.
TEST(InternalPackageTest, DecodingTakesHeaderAndBodyButLeavesTheEtx) {
  ReportInfoRequest sent;
  sent.header.uin = 11;
  sent.header.sequence = 12;
  sent.field3 = "x";
  sent.field9 = "yz";
  sent.field8 = 99;
  std::string wire;
  sent.encode(wire);
  ReportInfoRequest got;
  EXPECT_EQ(got.decode(wire), 1u);
  EXPECT_EQ(wire, Bytes({3}));
  // 61 = 20 of header + 40 of body + 1 of ETX; the ETX is counted even though decode leaves it in
  // the input.
  EXPECT_EQ(got.header.packageLength, 61);
  EXPECT_EQ(got.header.uin, 11u);
  EXPECT_EQ(got.header.sequence, 12u);
  EXPECT_EQ(got.header.command, 80u);
  EXPECT_EQ(got.field3, "x");
  EXPECT_EQ(got.field9, "yz");
  EXPECT_EQ(got.field8, 99u);

  // The header is read as it stands: nothing is checked.
  std::string odd = Header(5, 1, 2, 9999, 7);
  odd[0] = 0x55;
  PackageHeader h;
  h.decode(odd);
  EXPECT_EQ(h.stx, 0x55);
  EXPECT_EQ(h.packageLength, 5);
  EXPECT_EQ(h.command, 9999u);
  EXPECT_EQ(h.flag, 7);
  EXPECT_TRUE(odd.empty());
}

// GroupChatResponse is 27 bytes: header, u32, u16 and ETX. Cut to 26, it still decodes and returns
// 0, since the ETX is never read. Cut to 25, the u16 finds one byte: the header and u32 are
// consumed, the integer site throws and that one byte stays.
TEST(InternalPackageTest, ShortPacketsThrowWhereTheyRunShort) {
  GroupChatResponse sent;
  sent.field1 = 5;
  sent.field2 = 6;
  std::string wire;
  sent.encode(wire);
  ASSERT_EQ(wire.size(), 27u);

  std::string without_etx = wire.substr(0, 26);
  GroupChatResponse got;
  EXPECT_EQ(got.decode(without_etx), 0u);
  EXPECT_EQ(got.field2, 6);

  std::string short_u16 = wire.substr(0, 25);
  try {
    got.decode(short_u16);
    ADD_FAILURE() << "no exception";
  } catch (const CProtocolException& e) {
    EXPECT_EQ(std::string(e.what()), NoData(41));
  }
  EXPECT_EQ(short_u16, wire.substr(24, 1));  // the u16's one byte stays

  Message m;
  std::string header_only = Header(25, 0, 0, 0);
  EXPECT_THROW(m.decode(header_only), CProtocolException);
}

TEST(InternalPackageTest, HeaderlessRecordRoundTrips) {
  HeaderlessRecord sent;
  sent.field1 = 1;
  sent.field2 = "two";
  sent.field3 = 3;
  sent.field4 = 4;
  sent.field5 = 5;
  sent.field6 = 6;
  sent.field7 = "seven";
  std::string wire;
  // No header and no ETX. In the sum, 7 and 9 are "two" and "seven", each behind a four-byte
  // prefix, 31 bytes in all.
  EXPECT_EQ(sent.encode(wire), 1u + 7 + 4 + 4 + 2 + 4 + 9);
  HeaderlessRecord got;
  EXPECT_EQ(got.decode(wire), 0u);
  EXPECT_EQ(got.field2, "two");
  EXPECT_EQ(got.field5, 5);
  EXPECT_EQ(got.field7, "seven");
}

}  // namespace
