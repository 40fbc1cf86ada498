// The engine's wire-format helpers: byte order, the talk header extension,
// peer addresses and what the marker bit means in each stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "media/transport/byte_order.h"
#include "media/transport/peer_address.h"
#include "media/transport/rtpobject.h"
#include "media/transport/talk_extension.h"

namespace {

using media::BuiltRtpObject;
using media::RTPObject;
using Extension = media::TalkExtension;

TEST(ByteOrder, LoadsAndStoresEachOrderOverUnalignedBytes) {
  uint8_t bytes[9] = {0xEE, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0};
  EXPECT_EQ(media::LoadBe16(bytes + 1), 0x1122u);
  EXPECT_EQ(media::LoadBe32(bytes + 1), 0x11223344u);
  EXPECT_EQ(media::LoadLe32(bytes + 1), 0x44332211u);

  media::StoreBe32(bytes + 5, 0xA1B2C3D4u);
  EXPECT_EQ((std::vector<uint8_t>(bytes + 5, bytes + 9)), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
  media::StoreLe32(bytes + 5, 0xA1B2C3D4u);
  EXPECT_EQ((std::vector<uint8_t>(bytes + 5, bytes + 9)), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
  media::StoreBe16(bytes + 5, 0x0102);
  EXPECT_EQ(bytes[5], 0x01);
  EXPECT_EQ(bytes[6], 0x02);
  EXPECT_EQ(bytes[0], 0xEE);  // nothing written before the place given
}

// The sender's bytes, and the same bytes read back field by field.
TEST(TalkExtensionFields, WritesTheLayoutItReadsBack) {
  Extension t;
  t.talker_id = 0x01020304;
  t.peer_id = 0x11223344;
  t.group_flag = 1;
  t.talk_kind = 1;
  uint8_t out[media::kTalkExtensionBytes];
  t.Write(out);
  const std::vector<uint8_t> expected = {0x01, 0x02, 0x03, 0x04, 0x11, 0x22, 0x33, 0x44, 0x01, 0x01, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof(out)), expected);

  const Extension back = Extension::Read(out, sizeof(out));
  EXPECT_TRUE(back.IsWhole());
  EXPECT_EQ(back.talker_id, t.talker_id);
  EXPECT_EQ(back.peer_id, t.peer_id);
  EXPECT_EQ(back.group_flag, 1);
  EXPECT_EQ(back.talk_kind, 1);
  EXPECT_EQ(back.upper_kind, 0);

  // The kind nibbles are 4 bits each: wider values do not reach the flag or
  // each other.
  t.talk_kind = 0x1F;
  t.upper_kind = 0x2E;
  t.Write(out);
  EXPECT_EQ(out[8], 0x01);
  EXPECT_EQ(out[9], 0xEF);
  EXPECT_EQ(out[10], 0x00);
}

// A short extension is read only as far as it goes; the fields it does not
// hold read 0, and only the whole extension names a talker.
TEST(TalkExtensionFields, ReadsOnlyTheWordsTheExtensionHolds) {
  const uint8_t bytes[16] = {0, 0, 0, 77, 0, 0, 0, 88, 0x05, 0x21, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    uint32_t length;
    uint32_t words;
    uint32_t talker, peer;
    uint8_t flag, talk_kind, upper_kind;
    bool whole;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0, 0, false},   {3, 0, 0, 0, 0, 0, 0, false},  {4, 1, 77, 0, 0, 0, 0, false},
      {7, 1, 77, 0, 0, 0, 0, false},  {8, 2, 77, 88, 0, 0, 0, false}, {11, 2, 77, 88, 0, 0, 0, false},
      {12, 3, 77, 88, 5, 1, 2, true}, {16, 3, 77, 88, 5, 1, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Extension t = Extension::Read(bytes, c.length);
    EXPECT_EQ(t.words, c.words);
    EXPECT_EQ(t.HasTalker(), c.words >= 1);
    EXPECT_EQ(t.HasPeer(), c.words >= 2);
    EXPECT_EQ(t.talker_id, c.talker);
    EXPECT_EQ(t.peer_id, c.peer);
    EXPECT_EQ(t.group_flag, c.flag);
    EXPECT_EQ(t.talk_kind, c.talk_kind);
    EXPECT_EQ(t.upper_kind, c.upper_kind);
    EXPECT_EQ(t.IsWhole(), c.whole);
  }
  EXPECT_EQ(Extension::Read(nullptr, 12).words, 0u);
}

TEST(TalkExtensionFields, APacketWithoutExtensionHasNone) {
  uint8_t bytes[12] = {0, 0, 0, 9};
  BuiltRtpObject packet(nullptr, 0, nullptr);
  EXPECT_FALSE(Extension::Read(packet).has_value());
  packet.SetExtension(0, 3, bytes);
  const std::optional<Extension> t = Extension::Read(packet);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->talker_id, 9u);
  EXPECT_TRUE(t->IsWhole());
  packet.SetExtension(0, 0, bytes);  // no words: no extension
  EXPECT_FALSE(Extension::Read(packet).has_value());
}

TEST(PeerAddress, OnlyAStrictDottedQuadNamesAPeer) {
  struct Case {
    const char* text;
    bool parses;
  };
  const Case cases[] = {
      {"192.0.2.7", true}, {"0.0.0.0", true},       {"", false},           {nullptr, false},
      {"1.2.3", false},     {"1.2.3.4\r\n", false}, {" 1.2.3.4", false},   {"256.1.1.1", false},
      {"0x7f.0.0.1", false}, {"host.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    const sockaddr_in peer = media::ParsePeer(c.text, 5000);
    EXPECT_EQ(peer.sin_family, c.parses ? AF_INET : AF_UNSPEC);
    EXPECT_EQ(ntohs(peer.sin_port), 5000);
    // An address that did not parse matches nothing, itself included.
    EXPECT_EQ(media::SamePeer(peer, peer), c.parses);
  }
  const sockaddr_in parsed = media::ParsePeer("192.0.2.7", 5000);
  EXPECT_EQ(ntohl(parsed.sin_addr.s_addr), 0xC0000207u);
  EXPECT_TRUE(media::SamePeer(parsed, media::Ipv4Peer(0xC0000207u, 5000)));
  EXPECT_FALSE(media::SamePeer(parsed, media::Ipv4Peer(0xC0000207u, 5001)));
  EXPECT_FALSE(media::SamePeer(parsed, media::Ipv4Peer(0xC0000208u, 5000)));
  EXPECT_NE(media::PeerKey(parsed), media::PeerKey(media::Ipv4Peer(0xC0000207u, 5001)));
  EXPECT_EQ(media::PeerKey(parsed), media::PeerKey(media::Ipv4Peer(0xC0000207u, 5000)));
}

// Voice marks the end of a talk with the marker; video marks every fragment
// of a frame but the last.
TEST(Marker, MeansTheEndOfATalkInVoiceAndMoreToComeInVideo) {
  BuiltRtpObject packet(nullptr, 0, nullptr);
  packet.SetMarker(0);
  EXPECT_FALSE(media::EndsTalk(packet));
  EXPECT_TRUE(media::EndsVideoFrame(packet));
  packet.SetMarker(1);
  EXPECT_TRUE(media::EndsTalk(packet));
  EXPECT_FALSE(media::EndsVideoFrame(packet));
}

}  // namespace
