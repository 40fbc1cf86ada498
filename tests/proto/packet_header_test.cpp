// The 16-byte signalling header and the byte buffer datagrams are built in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "proto/byte_buffer.h"
#include "proto/ptt_header.h"

namespace {

using proto::ByteBuffer;
using proto::PttHeader;

// Lays out the 16 header bytes most significant byte first: 4 bytes of total, 2 of length, 2 of
// version, 4 of command and 4 of sequence, so a total of 26 becomes 00 00 00 1A.
std::vector<uint8_t> Be(uint32_t total, uint16_t length, uint16_t version, uint32_t command, uint32_t seq) {
  return {uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8), uint8_t(total),
          uint8_t(length >> 8), uint8_t(length),      uint8_t(version >> 8), uint8_t(version),
          uint8_t(command >> 24), uint8_t(command >> 16), uint8_t(command >> 8), uint8_t(command),
          uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
}

// Takes the vector by value and shrinks the copy to n bytes; the cases use it to cut a header one
// byte short of 16.
std::vector<uint8_t> FirstBytes(std::vector<uint8_t> v, size_t n) {
  v.resize(n);
  return v;
}

// An empty buffer gives an empty vector here rather than a range built from Data(), which an empty
// buffer returns as null.
std::vector<uint8_t> Bytes(const ByteBuffer& b) {
  return b.IsEmpty() ? std::vector<uint8_t>{} : std::vector<uint8_t>(b.Data(), b.Data() + b.Size());
}

// The wire length and version are fixed, whatever the object holds: the second case stores 99 and
// 7 and still expects 16 and 1 on the wire, and even the zeroed object writes 16 and 1.
TEST(PttHeaderTest, WritesBigEndianFieldsAndAlwaysLength16Version1) {
  struct Case {
    const char* name;
    uint32_t total;
    uint16_t length_field;
    uint16_t version_field;
    uint32_t command;
  };
  const Case cases[] = {
      {"body of 10 bytes", 26, 16, 1, 1024},
      {"odd length and version in the object", 26, 99, 7, 0x01020304},
      {"zeroed object", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PttHeader h;
    h.TotalLength = c.total;
    h.HeaderLength = c.length_field;
    h.Version = c.version_field;
    h.Command = c.command;
    ByteBuffer out;
    h.Serialize(out);
    // Sequence is never set in these cases, so its expected four bytes are the object's default of
    // zero.
    EXPECT_EQ(Bytes(out), Be(c.total, 16, 1, c.command, 0));
  }
}

TEST(PttHeaderTest, NewHeaderIsZeroWithVersion1) {
  // A fresh header has Version 1 but HeaderLength 0, so the 16 on the wire comes from Serialize,
  // not from the default.
  PttHeader h;
  EXPECT_EQ(h.TotalLength, 0u);
  EXPECT_EQ(h.HeaderLength, 0u);
  EXPECT_EQ(h.Version, 1u);
  EXPECT_EQ(h.Command, 0u);
  EXPECT_EQ(h.Sequence, 0u);
}

// Each input is header bytes followed by a body of 0x5A filler, so the test can tell header from
// body after Parse.
TEST(PttHeaderTest, ParseValidatesLengthVersionAndTotal) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    size_t body;
    bool ok;
  };
  // Parse accepts only at least 16 bytes, HeaderLength exactly 16, Version exactly 1 and
  // TotalLength of at least 16. TotalLength is not held against the real datagram size in either
  // direction: 16 with a 100-byte body and all ones with a 4-byte body both pass. Command and
  // Sequence are taken as they come.
  const Case cases[] = {
      {"15 bytes", FirstBytes(Be(16, 16, 1, 17, 0), 15), 0, false},
      {"exactly 16 bytes", Be(16, 16, 1, 18, 0), 0, true},
      {"10-byte body", Be(26, 16, 1, 21, 0), 10, true},
      {"HeaderLength 15", Be(26, 15, 1, 21, 0), 10, false},
      {"HeaderLength 17", Be(26, 17, 1, 21, 0), 10, false},
      {"Version 0", Be(26, 16, 0, 21, 0), 10, false},
      {"Version 2", Be(26, 16, 2, 21, 0), 10, false},
      {"TotalLength 15", Be(15, 16, 1, 21, 0), 10, false},
      {"TotalLength 16 with 100-byte body", Be(16, 16, 1, 21, 0), 100, true},
      {"TotalLength beyond the datagram", Be(0xFFFFFFFF, 16, 1, 21, 0), 4, true},
      {"Sequence and command unchecked", Be(20, 16, 1, 0xFFFFFFFF, 0xDEADBEEF), 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer in;
    in.Append(c.header.data(), static_cast<uint32_t>(c.header.size()));
    std::vector<uint8_t> body(c.body, 0x5A);
    in.Append(body.data(), static_cast<uint32_t>(body.size()));
    PttHeader h;
    EXPECT_EQ(h.Parse(in), c.ok);
    // Nothing is checked about the read position after a failed Parse.
    if (c.ok) {
      // On success, Parse leaves the read position just past the 16 header bytes, so exactly the
      // body stays readable.
      EXPECT_EQ(in.Readable(), c.body);
      if (c.body > 0) {
        EXPECT_EQ(in.ReadPtr()[0], 0x5A);
      }
    }
  }
}

TEST(PttHeaderTest, ParseReadsBackWhatSerializeWrote) {
  // Only TotalLength and Command are set; HeaderLength and Version read back as 16 and 1 because
  // Serialize writes them fixed. BodyLength is then 26 - 16 = 10.
  PttHeader out;
  out.TotalLength = 26;
  out.Command = 1857;
  ByteBuffer buf;
  out.Serialize(buf);
  // Nine characters and the terminating null fill the 10-byte array, and all 10 are appended.
  const char body[10] = "123456789";
  buf.Append(body, 10);
  ASSERT_EQ(buf.Size(), 26u);
  PttHeader in;
  ASSERT_TRUE(in.Parse(buf));
  EXPECT_EQ(in.TotalLength, 26u);
  EXPECT_EQ(in.HeaderLength, 16u);
  EXPECT_EQ(in.Version, 1u);
  EXPECT_EQ(in.Command, 1857u);
  EXPECT_EQ(in.Sequence, 0u);
  EXPECT_EQ(in.BodyLength(), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.ReadPtr()), buf.Readable()), std::string(body, 10));
}

TEST(ByteBufferTest, InsertAppendReadAndSeek) {
  const std::string ten = "0123456789";
  struct Case {
    const char* name;
    uint32_t insert_at;
    std::string expected;
  };
  const Case inserts[] = {
      {"beyond the end appends", 1000, "0123456789ab"},
      {"at 0 goes in front", 0, "ab0123456789"},
      {"in the middle", 4, "0123ab456789"},
      {"at the end", 10, "0123456789ab"},
  };
  for (const Case& c : inserts) {
    SCOPED_TRACE(c.name);
    ByteBuffer b;
    b.Append(ten.data(), 10);
    // An insert position past Size() is treated as an append, 0 puts the bytes in front, and 10
    // (equal to Size) also appends.
    b.Insert(c.insert_at, "ab", 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.Data()), b.Size()), c.expected);
  }
}

TEST(ByteBufferTest, ReadingTheLastByteEmptiesTheBuffer) {
  // A new buffer is empty and reports null for both Data and ReadPtr.
  ByteBuffer b;
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.ReadPtr(), nullptr);
  b.Append("abcde", 5);
  char dst[16] = {};
  // Read copies at most the requested count and moves the read position forward. Size and Data
  // still count from the first byte.
  EXPECT_EQ(b.Read(dst, 2), 2u);
  EXPECT_EQ(b.Size(), 5u);
  EXPECT_EQ(b.Readable(), 3u);
  EXPECT_EQ(*b.Data(), 'a');
  EXPECT_EQ(*b.ReadPtr(), 'c');
  EXPECT_EQ(b.Read(dst, 16), 3u);  // fewer than asked: what is there
  EXPECT_EQ(std::string(dst, 3), "cde");
  // Consuming the last byte resets the buffer: Size drops to 0 and both pointers become null.
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(b.Readable(), 0u);
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.ReadPtr(), nullptr);
  // Reading from an empty buffer copies nothing and returns 0.
  EXPECT_EQ(b.Read(dst, 16), 0u);
}

TEST(ByteBufferTest, SeekAtOrBeyondSizeClears) {
  // On a fresh 5-byte buffer, seeking to 5 or past it empties the buffer the same way reading the
  // last byte does.
  for (uint32_t offset : {5u, 6u, 1000u}) {
    SCOPED_TRACE(offset);
    ByteBuffer b;
    b.Append("abcde", 5);
    b.Seek(offset);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Readable(), 0u);
  }
  ByteBuffer b;
  b.Append("abcde", 5);
  // An offset below Size only moves the read position: seeking to 4 leaves one readable byte.
  b.Seek(4);
  EXPECT_EQ(b.Readable(), 1u);
  EXPECT_EQ(*b.ReadPtr(), 'e');
}

}  // namespace
