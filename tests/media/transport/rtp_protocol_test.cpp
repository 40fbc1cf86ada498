/*
 * Tests for the global RTP protocol object. Encode writes header fields into a packet's own
 * buffer, or into a caller's buffer. It refuses output that is missing or too small, missing
 * packets, objects that are not RTP, too many CSRCs, and payload types that would read as RTCP.
 * IsMine accepts only datagrams whose whole header, extension and padding fit. Decode parses a
 * heap copy into a packet whose views point into that copy. A packet obtained through Receive must
 * give the same answers as a decoded one. BuildPacket makes packets the way a sender lays them
 * out, and Decoded decodes them the way the receive thread does.
 */
#include "media/transport/rtpprotocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/transport/rtpobject.h"
#include "tests/media/media_test_util.h"

namespace {

using media::GlobalRtpProtocol;
using media::BuiltRtpObject;
using media::RTPObject;
using media_test::RtpDatagram;
using media_test::RtpSpec;

// A packet to send as a sender lays it out: payload already at the header
// length its layout reserved.
struct Built {
  std::vector<uint8_t> storage;
  std::unique_ptr<BuiltRtpObject> packet;
};

// Capacity defaults to the header length plus the payload size. The header fields are fixed
// (payload type 96, marker 1, sequence 7, timestamp 1000, SSRC 0x01020304), so the encode tests
// below can spell out the exact bytes.
Built BuildPacket(uint32_t header, const std::vector<uint8_t>& payload, uint32_t capacity = 0) {
  Built b;
  if (capacity == 0) capacity = header + static_cast<uint32_t>(payload.size());
  uint8_t* buf = media::HeapAlloc(capacity);
  // The 0xEE fill makes bytes that Encode never wrote easy to spot; the refusal test reads byte 0
  // for exactly this.
  std::memset(buf, 0xEE, capacity);
  // When the payload would not fit in the given capacity, nothing is copied, so
  // RefusesWhatDoesNotFit can still build undersized packets.
  if (!payload.empty() && header + payload.size() <= capacity) std::memcpy(buf + header, payload.data(), payload.size());
  b.packet = std::make_unique<BuiltRtpObject>(buf, capacity, nullptr);
  b.packet->SetPayloadType(96);
  b.packet->SetMarker(1);
  b.packet->SetSequenceNumber(7);
  b.packet->SetTimestamp(1000);
  b.packet->SetSsrc(0x01020304);
  b.packet->SetPayload(header, static_cast<uint32_t>(payload.size()));
  b.packet->SetProtocolId(media::kRtpProtocolId);
  return b;
}

std::vector<uint8_t> Bytes(const RTPObject& p, size_t n) { return {p.Buffer(), p.Buffer() + n}; }

TEST(RtpEncode, PlainHeader) {
  Built b = BuildPacket(12, {0xAA, 0xBB, 0xCC});
  ASSERT_EQ(GlobalRtpProtocol.Encode(b.packet.get(), nullptr, nullptr), 0);
  // 0x80 is version 2 with no padding, extension or CSRCs. 0xE0 is the marker bit 0x80 plus
  // payload type 96 (0x60). 0x0007 is the sequence and 0x03E8 is 1000. The 12 header bytes plus 3
  // payload bytes give 15.
  EXPECT_EQ(Bytes(*b.packet, 15), (std::vector<uint8_t>{0x80, 0xE0, 0x00, 0x07, 0x00, 0x00, 0x03, 0xE8, 0x01, 0x02,
                                                         0x03, 0x04, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(b.packet->DatagramLength(), 15u);
  EXPECT_EQ(b.packet->Encoded(), 1);
}

TEST(RtpEncode, WithExtension) {
  const uint8_t ext[12] = {0, 0, 0, 7, 0x11, 0x22, 0x33, 0x44, 1, 1, 0, 0};
  // Three extension words need 12 + 4 + 12 = 28 header bytes, which is where the payload is
  // placed.
  Built b = BuildPacket(28, {0xAA, 0xBB, 0xCC});
  b.packet->SetExtension(0x0102, 3, ext);
  ASSERT_EQ(GlobalRtpProtocol.Encode(b.packet.get(), nullptr, nullptr), 0);
  const std::vector<uint8_t> out = Bytes(*b.packet, 31);
  // 0x90 adds the extension flag 0x10 to version 2.
  EXPECT_EQ(out[0], 0x90);
  // The extension header holds the profile 0x0102 and then the length 3, counted in words rather
  // than bytes.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.begin() + 16), (std::vector<uint8_t>{0x01, 0x02, 0x00, 0x03}));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.begin() + 28), std::vector<uint8_t>(ext, ext + 12));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 28, out.end()), (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(b.packet->DatagramLength(), 31u);
}

// Payload type 72 is refused whether or not the marker is set. Types above 127 are refused because
// they do not fit the seven bits after the marker. 71 and 74 pass, even with the marker set.
TEST(RtpEncode, PayloadTypesThatReadAsRtcpAreRefused) {
  struct Case {
    int pt;
    int marker;
    int result;
  } cases[] = {{72, 0, media::kErrRtpPayloadType}, {72, 1, media::kErrRtpPayloadType},
               {73, 1, media::kErrRtpPayloadType}, {128, 0, media::kErrRtpPayloadType},
               {255, 0, media::kErrRtpPayloadType}, {71, 1, 0}, {74, 1, 0}, {127, 0, 0}, {0, 0, 0}};
  for (const Case& c : cases) {
    Built b = BuildPacket(12, {1});
    b.packet->SetPayloadType(static_cast<uint8_t>(c.pt));
    b.packet->SetMarker(c.marker);
    EXPECT_EQ(GlobalRtpProtocol.Encode(b.packet.get(), nullptr, nullptr), c.result) << c.pt;
    if (c.result != 0) {
      // A refused encode must leave the buffer as it was, so the 0xEE fill is still in place.
      EXPECT_EQ(b.packet->Buffer()[0], 0xEE) << "nothing written for " << c.pt;
    }
  }
}

// Carries protocol id 1, the same id the RTP packet gets below, where it passes the type check.
// Its kErrRtpNotRtp therefore comes from not being an RTP packet, not from its id.
class NotRtp : public media::ProtoObject {
 public:
  NotRtp() : media::ProtoObject(64), buffer_(media::HeapAlloc(64)) { SetProtocolId(1); }
  ~NotRtp() override { media::HeapFree(buffer_); }
  uint8_t* Buffer() const override { return buffer_; }
  void Restamp() override {}

 private:
  uint8_t* buffer_;
};

TEST(RtpEncode, ErrorCodes) {
  uint8_t out[128];
  uint32_t small = 11;
  uint32_t big = sizeof(out);
  Built b = BuildPacket(12, {1});
  NotRtp other;
  // No output at all (no packet to borrow a buffer from).
  EXPECT_EQ(GlobalRtpProtocol.Encode(nullptr, nullptr, nullptr), media::kErrRtpNoOutput);
  // 11 bytes is less than the 12-byte fixed header.
  EXPECT_EQ(GlobalRtpProtocol.Encode(b.packet.get(), out, &small), media::kErrRtpNoOutput);
  // With enough output space, a null packet is reported as a missing packet instead.
  EXPECT_EQ(GlobalRtpProtocol.Encode(nullptr, out, &big), media::kErrRtpNoPacket);
  EXPECT_EQ(GlobalRtpProtocol.Encode(&other, nullptr, nullptr), media::kErrRtpNotRtp);
  // Protocol id 0 is refused as not RTP. Restoring id 1 lets the later checks run.
  b.packet->SetProtocolId(0);
  EXPECT_EQ(GlobalRtpProtocol.Encode(b.packet.get(), nullptr, nullptr), media::kErrRtpNotRtp);
  b.packet->SetProtocolId(1);
  uint8_t csrc[64];
  for (size_t i = 0; i < sizeof(csrc); ++i) csrc[i] = static_cast<uint8_t>(i);
  // Sixteen CSRCs cannot be counted in the header's four-bit CSRC field.
  b.packet->SetCsrcList(16, csrc);
  EXPECT_EQ(GlobalRtpProtocol.Encode(b.packet.get(), out, &big), media::kErrRtpCsrcCount);
  // Fifteen CSRCs need their place in the packet's own header.
  b.packet->SetCsrcList(15, csrc);
  EXPECT_EQ(GlobalRtpProtocol.Encode(b.packet.get(), out, &big), media::kErrRtpNoOutput);
  // The header length is 72 = 12 + 15 × 4, which is room for fifteen CSRCs.
  Built wide = BuildPacket(72, {1});
  wide.packet->SetCsrcList(15, csrc);
  EXPECT_EQ(GlobalRtpProtocol.Encode(wide.packet.get(), out, &big), 0);
  // 0x8F is version 2 with a CSRC count of 15.
  EXPECT_EQ(out[0], 0x8F);
  EXPECT_EQ(std::vector<uint8_t>(out + 12, out + 72), std::vector<uint8_t>(csrc, csrc + 60));
  // 12 fixed bytes, 60 CSRC bytes and the 1-byte payload.
  EXPECT_EQ(wide.packet->DatagramLength(), 12u + 60u + 1u);
}

// A header (or header and payload) that would not fit the buffer is refused
// rather than written past its end.
TEST(RtpEncode, RefusesWhatDoesNotFit) {
  const uint8_t ext[16] = {};
  // A capacity of 20 bytes is smaller than the 32-byte header that the extension below asks for.
  Built b = BuildPacket(12, {1, 2, 3, 4}, 20);
  b.packet->SetExtension(0, 4, ext);  // needs 12 + 4 + 16 bytes of header
  EXPECT_EQ(GlobalRtpProtocol.Encode(b.packet.get(), nullptr, nullptr), media::kErrRtpNoOutput);
  // A refused encode does not mark the packet as encoded.
  EXPECT_EQ(b.packet->Encoded(), 0);
  // Capacity 16, while a payload at offset 12 of length 10 would end at byte 22.
  Built c = BuildPacket(12, {}, 16);
  c.packet->SetPayload(12, 10);  // payload claims more than the buffer holds
  EXPECT_EQ(GlobalRtpProtocol.Encode(c.packet.get(), nullptr, nullptr), media::kErrRtpNoOutput);
}

TEST(RtpHeaderLength, Shapes) {
  // Each layout is given as {extension words, CSRC count}. The length is 12, plus 4 + 4 per
  // extension word when there is an extension, plus 4 per CSRC. For example, {3, 2} gives 12 + 16
  // + 8 = 36.
  const media::RtpHeaderLayout ext3{3, 0}, csrc2{0, 2}, both{3, 2};
  EXPECT_EQ(media::RtpHeaderLength(nullptr), 12);
  EXPECT_EQ(media::RtpHeaderLength(&ext3), 28);
  EXPECT_EQ(media::RtpHeaderLength(&csrc2), 20);
  EXPECT_EQ(media::RtpHeaderLength(&both), 36);
}

struct MineCase {
  const char* name;
  std::vector<uint8_t> datagram;
  int mine;
};

// d is taken by value, so each case changes its own copy and leaves the shared base datagram
// untouched.
std::vector<uint8_t> With(std::vector<uint8_t> d, size_t at, uint8_t v) {
  d[at] = v;
  return d;
}

TEST(RtpIsMine, RecognisesOnlyWholeRtpHeaders) {
  // Version 2, payload type 96, and every other field zero.
  std::vector<uint8_t> twelve = {0x80, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  RtpSpec ext;
  ext.extension = {1, 2, 3};
  ext.payload_length = 0;
  const std::vector<uint8_t> with_ext = RtpDatagram(ext);  // 28 bytes
  std::vector<uint8_t> padded = twelve;
  // 0xA0 adds the padding flag. The last byte holds the padding count.
  padded[0] = 0xA0;
  padded.push_back(0);
  padded.push_back(2);  // padding count 2 in a 14-byte datagram: fits

  // The cases cover the second byte reading as RTCP only when the marker is set (0xC8 and 0xC9),
  // and 72 without the marker passing. A CSRC count of 15 needs 72 bytes, not 20. An extension
  // flag needs 4 more bytes for its header. A padding count of 3 in a 14-byte datagram would reach
  // back into the 12-byte header.
  const MineCase cases[] = {
      {"11 bytes", std::vector<uint8_t>(twelve.begin(), twelve.end() - 1), 0},
      {"12 bytes, empty payload", twelve, 1},
      {"version 1", With(twelve, 0, 0x40), 0},
      {"version 0 (heartbeat reply)", With(twelve, 0, 0x1F), 0},
      {"marker and 72 (RTCP SR)", With(twelve, 1, 0xC8), 0},
      {"marker and 73 (RTCP RR)", With(twelve, 1, 0xC9), 0},
      {"72 without marker", With(twelve, 1, 0x48), 1},
      {"15 CSRCs in 20 bytes", With(std::vector<uint8_t>(20, 0), 0, 0x8F), 0},
      {"extension flag, no room for its header", With(twelve, 0, 0x90), 0},
      {"extension of 3 words", with_ext, 1},
      {"extension longer than the datagram", std::vector<uint8_t>(with_ext.begin(), with_ext.end() - 1), 0},
      {"padding that fits", padded, 1},
      {"padding past the header", With(padded, 13, 3), 0},
  };
  for (const MineCase& c : cases) {
    EXPECT_EQ(GlobalRtpProtocol.IsMine(c.datagram.data(), static_cast<uint32_t>(c.datagram.size())), c.mine)
        << c.name;
  }
  // A null datagram is never claimed, even when it reports a length of 12.
  EXPECT_EQ(GlobalRtpProtocol.IsMine(nullptr, 12), 0);
}

// Decoding a heap copy of d, as the receive thread does.
std::unique_ptr<BuiltRtpObject> Decoded(const std::vector<uint8_t>& d, int* rc) {
  // The packet is returned even when Decode fails, so callers can look at a refused packet. The
  // result code comes back through rc.
  uint8_t* block = media_test::HeapCopy(d);
  std::unique_ptr<BuiltRtpObject> p(static_cast<BuiltRtpObject*>(GlobalRtpProtocol.CreatePacket(block, d.size())));
  *rc = GlobalRtpProtocol.Decode(p.get(), block, static_cast<uint32_t>(d.size()));
  return p;
}

// A talk packet with every header field set, at their widest where it
// matters (sequence at its wrap, a three-word extension).
RtpSpec FullHeader(uint32_t payload_length) {
  RtpSpec s;
  s.payload_type = 102;
  s.marker = true;
  // 65535 is the largest sequence number.
  s.sequence = 65535;
  s.timestamp = 0xDEADBEEF;
  s.ssrc = 0x11223344;
  s.profile = 0x2211;
  s.extension = {1000, 0x11223344, 0x01010000};
  s.payload_length = payload_length;
  return s;
}

TEST(RtpDecode, FieldsAndViewsPointIntoTheOwnBuffer) {
  int rc = 0;
  auto p = Decoded(RtpDatagram(FullHeader(10)), &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(p->PayloadType(), 102);
  EXPECT_EQ(p->Marker(), 1);
  EXPECT_EQ(p->SequenceNumber(), 65535);
  EXPECT_EQ(p->Timestamp(), 0xDEADBEEFu);
  EXPECT_EQ(p->Ssrc(), 0x11223344u);
  EXPECT_EQ(p->HasExtension(), 1);
  EXPECT_EQ(p->ExtensionProfile(), 0x2211);
  EXPECT_EQ(p->ExtensionLength(), 12u);
  // 12 fixed header bytes plus the 4-byte extension header.
  EXPECT_EQ(p->ExtensionData(), p->Buffer() + 16);
  // 16 plus three extension words (12 bytes) gives 28.
  EXPECT_EQ(p->Payload(), p->Buffer() + 28);
  EXPECT_EQ(p->PayloadLength(), 10u);
  EXPECT_EQ(p->ProtocolId(), media::kRtpProtocolId);
  EXPECT_EQ(p->CsrcCount(), 0);
  EXPECT_EQ(p->CsrcList(), nullptr);
}

TEST(RtpDecode, PaddingCsrcAndEmptyExtension) {
  std::vector<uint8_t> padded = RtpDatagram(RtpSpec{});  // 12 + 4 payload bytes
  padded[0] |= 0x20;
  // The appended bytes end in a padding count of 4. The 20-byte datagram therefore loses its last
  // 4 bytes, and the payload stays at 4.
  padded.insert(padded.end(), {0, 0, 0, 4});
  int rc = 0;
  auto p = Decoded(padded, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(p->PayloadLength(), 4u);

  // 0x82 gives a CSRC count of 2. The header is 12 + 8 = 20 bytes, so a 21-byte datagram leaves a
  // 1-byte payload.
  std::vector<uint8_t> csrc = {0x82, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC2, 0xC2, 0xC2, 0xC2, 9};
  p = Decoded(csrc, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(p->CsrcCount(), 2);
  EXPECT_EQ(p->CsrcList(), p->Buffer() + 12);
  EXPECT_EQ(p->PayloadLength(), 1u);

  // Extension flag with profile 0xABCD and zero words. It reads as no extension, and the payload
  // starts at byte 16.
  std::vector<uint8_t> empty_ext = {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xAB, 0xCD, 0, 0, 7};
  p = Decoded(empty_ext, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(p->HasExtension(), 0);
  EXPECT_EQ(p->PayloadLength(), 1u);
}

// What a reader asks of a packet, views as offsets into its own buffer (-1
// for none).
struct Answers {
  // Views are kept as offsets, not pointers, so that two packets over different buffers can be
  // compared with the defaulted ==.
  int marker, payload_type, sequence;
  uint32_t timestamp, ssrc;
  long payload, payload_length;
  int has_extension, extension_profile;
  long extension_data, extension_length;
  int csrc_count;
  long csrc_list;
  bool operator==(const Answers&) const = default;
};

long OffsetIn(const RTPObject& p, const uint8_t* view) { return view == nullptr ? -1 : view - p.Buffer(); }

Answers AnswersOf(const RTPObject& p) {
  return {p.Marker(),        p.PayloadType(),      p.SequenceNumber(),         p.Timestamp(),
          p.Ssrc(),          OffsetIn(p, p.Payload()), long{p.PayloadLength()}, p.HasExtension(),
          p.ExtensionProfile(), OffsetIn(p, p.ExtensionData()), long{p.ExtensionLength()}, p.CsrcCount(),
          OffsetIn(p, p.CsrcList())};
}

// A received packet reads its header where it lies in its datagram; a packet
// decoded from the same datagram outside the receive path keeps the fields.
// Readers must get the same answers from both, and both must refuse what
// does not hold a whole header.
TEST(RtpDecode, AReceivedPacketAnswersAsADecodedOne) {
  const RtpSpec talk = FullHeader(320);
  std::vector<uint8_t> padded = RtpDatagram(RtpSpec{});
  padded[0] |= 0x20;
  padded.insert(padded.end(), {0, 0, 0, 4});
  const std::vector<uint8_t> csrc = {0x82, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1,
                                     0xC1, 0xC1, 0xC1, 0xC1, 0xC2, 0xC2, 0xC2, 0xC2, 9};
  // 0xB1 is version 2 with padding, extension and one CSRC. The CSRC sits at bytes 12–15, the
  // one-word extension at 16–23, and the payload at byte 24. The final count of 2 leaves a 4-byte
  // payload (7, 8, 0, 0) out of the 30 bytes.
  const std::vector<uint8_t> csrc_and_extension = {0xB1, 0xE0, 0, 9, 0, 0, 1, 0, 0, 0, 2, 0, 0xC1, 0xC1, 0xC1, 0xC1,
                                                   0xAB, 0xCD, 0, 1, 1, 2, 3, 4, 7, 8, 0, 0, 0, 2};
  const std::vector<uint8_t> empty_extension = {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xAB, 0xCD, 0, 0, 7};
  std::vector<uint8_t> long_extension = RtpDatagram(talk);
  // Byte 15 is the low byte of the extension length, given in words.
  long_extension[15] = 200;  // 200 words of extension in a shorter datagram
  RtpSpec header_only;
  header_only.payload_length = 0;
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool decodes;
  } cases[] = {
      {"plain", RtpDatagram(RtpSpec{}), true},
      {"talk with extension", RtpDatagram(talk), true},
      {"padding", padded, true},
      {"CSRCs", csrc, true},
      {"CSRC, extension and padding", csrc_and_extension, true},
      {"extension bit without words", empty_extension, true},
      {"header only", RtpDatagram(header_only), true},
      {"shorter than a header", std::vector<uint8_t>(11, 0x80), false},
      {"extension past the end", long_extension, false},
  };
  const sockaddr_in from = media_test::Ipv4("10.0.0.1", 5000);
  for (const Case& c : cases) {
    const auto length = static_cast<uint32_t>(c.datagram.size());
    int rc = 0;
    auto built = Decoded(c.datagram, &rc);
    EXPECT_EQ(rc == 0, c.decodes) << c.name;
    // The received item reads its header in place over c.datagram, so the decode that follows runs
    // over the same bytes that Decoded copied.
    media::Transmittable* item = GlobalRtpProtocol.Receive(media::kRtpChannel, from, c.datagram.data(), length);
    ASSERT_NE(item, nullptr) << c.name;
    const int received_rc = GlobalRtpProtocol.Decode(item->Packet(), c.datagram.data(), length);
    // Both paths must reach the same result code, success or refusal.
    EXPECT_EQ(received_rc, rc) << c.name;
    const RTPObject* received = media::AsRtp(item->Packet());
    ASSERT_NE(received, nullptr) << c.name;
    if (c.decodes) {
      EXPECT_EQ(AnswersOf(*received), AnswersOf(*built)) << c.name;
      EXPECT_EQ(received->ProtocolId(), media::kRtpProtocolId) << c.name;
    } else {
      // A refused datagram leaves no payload or extension view.
      EXPECT_EQ(received->Payload(), nullptr) << c.name;
      EXPECT_EQ(received->PayloadLength(), 0u) << c.name;
      EXPECT_EQ(received->ExtensionData(), nullptr) << c.name;
    }
    // Each item is released before the next case.
    media::ReleaseItem(item);
  }
}

TEST(RtpDecode, RefusesShortAndMalformedDatagrams) {
  int rc = 0;
  Decoded(std::vector<uint8_t>(11, 0x80), &rc);
  EXPECT_EQ(rc, media::kErrRtpShortDatagram);
  // Headers that claim more than the datagram holds are refused, not read past.
  Decoded(With(std::vector<uint8_t>(20, 0), 0, 0x8F), &rc);
  EXPECT_EQ(rc, media::kErrRtpShortDatagram);
  // An extension length of 0xFFFF words, followed by only four bytes.
  std::vector<uint8_t> long_ext = {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4};
  Decoded(long_ext, &rc);
  EXPECT_EQ(rc, media::kErrRtpShortDatagram);
  std::vector<uint8_t> big_pad = RtpDatagram(RtpSpec{});
  big_pad[0] |= 0x20;
  // A padding count of 200 in a 16-byte datagram.
  big_pad.back() = 200;
  Decoded(big_pad, &rc);
  EXPECT_EQ(rc, media::kErrRtpShortDatagram);
  BuiltRtpObject none(nullptr, 0, nullptr);
  const uint8_t d[12] = {0x80};
  // A missing packet and missing data are both reported as a short datagram.
  EXPECT_EQ(GlobalRtpProtocol.Decode(nullptr, d, 12), media::kErrRtpShortDatagram);
  EXPECT_EQ(GlobalRtpProtocol.Decode(&none, nullptr, 12), media::kErrRtpShortDatagram);
}

TEST(RtpCodec, EncodeThenDecodeGivesThePacketBack) {
  const uint8_t ext[20] = {0, 0, 1, 2, 0, 0, 3, 4, 0xFF, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 10};
  // Five extension words (20 bytes) give a 36-byte header.
  Built b = BuildPacket(12 + 4 + 20, {9, 8, 7, 6, 5});
  b.packet->SetPayloadType(102);
  b.packet->SetMarker(0);
  b.packet->SetExtension(511, 5, ext);
  ASSERT_EQ(GlobalRtpProtocol.Encode(b.packet.get(), nullptr, nullptr), 0);
  // Only DatagramLength bytes are copied, so the 0xEE fill past the end of the datagram never
  // reaches Decode.
  std::vector<uint8_t> wire = Bytes(*b.packet, b.packet->DatagramLength());
  int rc = 0;
  auto p = Decoded(wire, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(p->PayloadType(), 102);
  EXPECT_EQ(p->Marker(), 0);
  EXPECT_EQ(p->SequenceNumber(), 7);
  EXPECT_EQ(p->Timestamp(), 1000u);
  EXPECT_EQ(p->Ssrc(), 0x01020304u);
  EXPECT_EQ(p->ExtensionProfile(), 511);
  EXPECT_EQ(std::vector<uint8_t>(p->ExtensionData(), p->ExtensionData() + 20), std::vector<uint8_t>(ext, ext + 20));
  EXPECT_EQ(std::vector<uint8_t>(p->Payload(), p->Payload() + p->PayloadLength()),
            (std::vector<uint8_t>{9, 8, 7, 6, 5}));
}

TEST(RtpCodec, DestroyPacketLeavesForeignObjectsAlone) {
  NotRtp other;
  // The non-RTP object must keep its buffer, which the check below confirms.
  GlobalRtpProtocol.DestroyPacket(&other);  // not an RTP packet: untouched
  GlobalRtpProtocol.DestroyPacket(nullptr);
  EXPECT_NE(other.Buffer(), nullptr);
  EXPECT_EQ(GlobalRtpProtocol.GetId(), 1);
  EXPECT_EQ(GlobalRtpProtocol.Channel(), 1);
}

}  // namespace
