// The local media server's side of the wire formats.
#include "tools/sim/media_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "media/transport/rtpobject.h"
#include "media/transport/rtpprotocol.h"
#include "tests/media/media_test_util.h"

namespace {

// The datagram is 30 bytes: the 12-byte RTP header, 4 bytes of profile and length, three 4-byte
// words of the talk extension, and the 2 payload bytes.
TEST(SimMediaServer, VoiceDatagramCarriesTheTalkExtension) {
  sim::VoicePacket v;
  v.sequence = 3;
  v.timestamp = 1000;
  v.ssrc = 0x55;
  v.talker_id = 7;
  v.peer_id = 0x11223344;
  v.group_flag = 1;
  v.payload = {0xAA, 0xBB};
  const std::vector<uint8_t> d = sim::BuildVoiceDatagram(v);
  ASSERT_EQ(d.size(), 30u);
  // Profile bytes 0x22 0x11, three words, then the talk extension.
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 12, d.begin() + 28),
            (std::vector<uint8_t>{0x22, 0x11, 0, 3, 0, 0, 0, 7, 0x11, 0x22, 0x33, 0x44, 1, 1, 0, 0}));

  // The engine's codec reads it back.
  uint8_t* block = media_test::HeapCopy(d);
  std::unique_ptr<media::ProtoObject> p(media::GlobalRtpProtocol.CreatePacket(block, d.size()));
  ASSERT_EQ(media::GlobalRtpProtocol.IsMine(d.data(), d.size()), 1);
  ASSERT_EQ(media::GlobalRtpProtocol.Decode(p.get(), block, d.size()), 0);
  auto* rtp = static_cast<media::RTPObject*>(p.get());
  EXPECT_EQ(rtp->SequenceNumber(), 3);
  // The extension length counts only the three words (3 × 4 = 12), not the 4 bytes of profile and
  // length before them.
  EXPECT_EQ(rtp->ExtensionLength(), 12u);
  EXPECT_EQ(rtp->PayloadLength(), 2u);
}

TEST(SimMediaServer, AnswersHeartbeatsUnlessSilent) {
  sim::MediaServer server;
  ASSERT_TRUE(server.Start());
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me = media_test::Ipv4("127.0.0.1", 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)), 0);
  // The receive timeout is kFaultTimeout in whole seconds, so the recv below returns instead of
  // waiting forever when no reply comes.
  timeval tv{media_test::kFaultTimeout.count() / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const sockaddr_in to = media_test::Ipv4("127.0.0.1", server.Port());
  const uint8_t hb[16] = {0x1C, 0x10, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 0x14, 0, 0, 0, 0x1C};
  sendto(fd, hb, sizeof(hb), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  uint8_t reply[64];
  const ssize_t n = recv(fd, reply, sizeof(reply), 0);
  EXPECT_EQ(n, 20);
  EXPECT_EQ(reply[0], 0x1F);

  server.SetAnswerHeartbeats(false);
  sendto(fd, hb, sizeof(hb), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  // No reply can be waited for while the server is silent, so the wait is on the server's own
  // count of datagrams taken.
  ASSERT_TRUE(server.WaitForReceived(2, media_test::kFaultTimeout));
  EXPECT_EQ(server.HeartbeatsReceived(), 2u);
  // The second heartbeat was counted but not answered.
  EXPECT_EQ(server.RepliesSent(), 1u);
  // A datagram that is not a heartbeat is recorded, not answered.
  const uint8_t other[16] = {0x1C};
  // Answering is turned back on first, so a missing reply below shows that the datagram was not
  // taken as a heartbeat, not that the server was silent.
  server.SetAnswerHeartbeats(true);
  sendto(fd, other, sizeof(other), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  ASSERT_TRUE(server.WaitForReceived(3, media_test::kFaultTimeout));
  EXPECT_EQ(server.RepliesSent(), 1u);
  close(fd);
}

}  // namespace
