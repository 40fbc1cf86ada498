// The plain video functions: arguments refused, one stream at a time, the
// registry emptied by the engine, and the send side's encoder reaching the
// wire in our packet format.
#include "media/video/video_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "media/media_engine.h"
#include "media/transport/udpendpoint.h"
#include "media/video/video_format.h"
#include "media/video/video_stream_helper.h"

namespace media {
namespace {

// Network byte order, the form OpenVideoStream takes its address in.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

class VideoStreamTest : public ::testing::Test {
 protected:
  // Every session is destroyed after each test, so a stream opened by one test is never found by
  // the next.
  void TearDown() override { DestroyAllSessions(); }
};

TEST_F(VideoStreamTest, RefusedArgumentsChangeNothing) {
  struct Case {
    uint32_t address;
    uint16_t port;
    uint32_t a, b;
  } cases[] = {{0, 5000, 1, 2}, {kLoopback, 0, 1, 2}, {kLoopback, 5000, 0, 2}, {kLoopback, 5000, 1, 0}};
  // Each case zeroes exactly one of address, port, a and b, and each is refused with -1.
  for (const auto& c : cases) EXPECT_EQ(OpenVideoStream(3, c.address, c.port, c.a, c.b, 0), -1);
  // The registry is read only while holding the engine's registry lock.
  std::lock_guard<std::mutex> lock(MediaRegistryLock());
  EXPECT_TRUE(VideoStreamRegistry().empty());
}

// Only one stream exists at a time: reopening the same key returns 0 and keeps the first helper,
// while opening key 7 replaces stream 3, so closing 3 fails and 7 closes once.
TEST_F(VideoStreamTest, OneStreamAtATime) {
  ASSERT_EQ(OpenVideoStream(3, kLoopback, 5000, 1, 2, 0), 0);
  VideoStreamHelper* three = FindVideoStream(3);
  EXPECT_EQ(OpenVideoStream(3, kLoopback, 6000, 1, 2, 0), 0);
  EXPECT_EQ(FindVideoStream(3), three);  // the same key changes nothing
  ASSERT_EQ(OpenVideoStream(7, kLoopback, 5000, 1, 2, 0), 0);
  {
    std::lock_guard<std::mutex> lock(MediaRegistryLock());
    ASSERT_EQ(VideoStreamRegistry().size(), 1u);
    EXPECT_EQ(VideoStreamRegistry().count(7), 1u);
  }
  EXPECT_EQ(CloseVideoStream(3), -1);
  EXPECT_EQ(CloseVideoStream(7), 0);
  EXPECT_EQ(CloseVideoStream(7), -1);
}

TEST_F(VideoStreamTest, UnknownKeysAndSizeFilters) {
  // With an unknown key most calls return -1, the last-frame time reads 0, and a display size with
  // zero width returns 0 before any lookup.
  EXPECT_EQ(SetVideoEnabled(9, 1), -1);
  EXPECT_EQ(SetVideoRawMode(9, 0, 0), -1);
  EXPECT_EQ(SetVideoDisplay(9, 1, nullptr), -1);
  EXPECT_EQ(SetVideoDisplaySize(9, 0, 480), 0);  // no lookup
  EXPECT_EQ(SetVideoDisplaySize(9, 640, 480), -1);
  EXPECT_EQ(SetVideoSize(9, 640, 480), -1);
  EXPECT_EQ(GetVideoLastFrameTime(9), 0);
  EXPECT_EQ(GetVideoSendRate(9), -1);
  EXPECT_EQ(SendVideoChunk(9, nullptr, 0, 0), -1);

  ASSERT_EQ(OpenVideoStream(9, kLoopback, 5000, 1, 2, 0), 0);
  const uint8_t picture[8] = {};
  // A 641-pixel width is accepted by SetVideoSize yet a 641-wide picture is still refused;
  // likewise 2000 x 1600 is accepted as an encoder size but pushing a picture of that size fails.
  EXPECT_EQ(SetVideoSize(9, 641, 480), 0);           // silently refused
  EXPECT_EQ(PushVideoCameraFrame(9, picture, 641, 480, 0), -1);
  EXPECT_EQ(SetVideoEncoder(9, 2000, 1600, 0, "", ""), 0);  // 3.2 million pixels
  EXPECT_EQ(PushVideoCameraFrame(9, picture, 2000, 1600, 0), -1);
  EXPECT_EQ(GetVideoSendRate(9), 0);

  // A null owner leaves the display target as it was.
  auto board = std::make_shared<gfx::PaneBoard>(4);
  // Owner 0 leaves the board unheld (use count 1); owner 1 makes the stream hold a second
  // reference, and null with owner 1 releases it.
  EXPECT_EQ(SetVideoDisplay(9, 0, board), 0);
  EXPECT_EQ(board.use_count(), 1);
  EXPECT_EQ(SetVideoDisplay(9, 1, board), 0);
  EXPECT_EQ(board.use_count(), 2);
  EXPECT_EQ(SetVideoDisplay(9, 1, nullptr), 0);  // detached from the wall
  EXPECT_EQ(board.use_count(), 1);
}

TEST_F(VideoStreamTest, ExtensionBytes) {
  uint8_t ext[12];
  // Each value is written big-endian in four bytes: 258 = 0x0102 gives 0,0,1,2 and 772 = 0x0304
  // gives 0,0,3,4, while only 511's low byte 0xFF appears, at byte 8.
  BuildVideoExtension(258, 772, 511, ext);
  const uint8_t expected[12] = {0, 0, 1, 2, 0, 0, 3, 4, 0xFF, 0, 0, 0};
  EXPECT_EQ(0, memcmp(ext, expected, 12));
}

TEST_F(VideoStreamTest, EngineCleanupDestroysTheStream) {
  ASSERT_EQ(OpenVideoStream(11, kLoopback, 5000, 1, 2, 0), 0);
  DestroyAllSessions();
  std::lock_guard<std::mutex> lock(MediaRegistryLock());
  EXPECT_TRUE(VideoStreamRegistry().empty());
}

TEST_F(VideoStreamTest, HelperStartsOnceAndStopsWhenNeverStarted) {
  // Start returns true only when the helper is not already running, and Stop lets it start again.
  VideoStreamHelper never(INADDR_LOOPBACK, 5000, 1, nullptr, 0, 0, 0);
  never.Stop();  // only clears running
  VideoStreamHelper helper(INADDR_LOOPBACK, 5000, 1, nullptr, 0, 0, 0);
  EXPECT_TRUE(helper.Start());
  EXPECT_FALSE(helper.Start());
  helper.Stop();
  EXPECT_TRUE(helper.Start());  // a stopped helper starts again
}

// The camera path: NV21 pictures in, H.264 packets of our format out.
TEST_F(VideoStreamTest, CameraPicturesGoOutAsVideoPackets) {
  // Binding to port 0 lets the system pick a free port, read back with getsockname; the 30-second
  // receive timeout turns a missing packet into a failed recv instead of a hang.
  const int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = kLoopback;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  timeval timeout{30, 0};
  setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  ASSERT_EQ(OpenVideoStream(12, kLoopback, ntohs(a.sin_port), 258, 772, 0), 0);
  FindVideoStream(12)->SetEncodeIntervalMs(0);
  ASSERT_EQ(SetVideoEncoder(12, 160, 120, 200000, "ultrafast", "zerolatency"), 0);
  // NV21 holds 160 x 120 luma bytes then half as many interleaved chroma bytes; chroma stays at
  // 128 and the luma gets a ramp.
  std::vector<uint8_t> nv21(160 * 120 * 3 / 2, 128);
  for (size_t i = 0; i < 160 * 120; ++i) nv21[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(PushVideoCameraFrame(12, nv21.data(), 160, 120, 0), 0);

  // Collect one whole frame and check its trailer against its payloads.
  uint32_t crc = 0, length = 0;
  for (;;) {
    uint8_t d[2048];
    const ssize_t n = recv(server, d, sizeof(d), 0);
    // Every packet has a 36-byte header; byte 1 carries payload type 102 in its low seven bits,
    // and a clear high bit marks the frame's last packet.
    ASSERT_GT(n, 36) << "no video packet arrived";
    ASSERT_EQ(d[1] & 0x7F, 102);
    EXPECT_EQ(LoadBe32(d + 16), 258u);
    EXPECT_EQ(LoadBe32(d + 20), 772u);
    const bool last = (d[1] & 0x80) == 0;
    // The last packet also ends in a 4-byte trailer, so a 500-byte last packet carries 460 payload
    // bytes.
    const int32_t payload = static_cast<int32_t>(n) - 36 - (last ? 4 : 0);
    EXPECT_LT(payload, kMaxVideoUnit);
    // The CRC chains from 0 across the frame's payloads and, with their summed length, must give
    // the trailer's value.
    crc = Crc16Ccitt(d + 36, payload, crc);
    length += static_cast<uint32_t>(payload);
    if (last) {
      EXPECT_EQ(LoadBe32(d + n - 4), VideoTrailer(length, crc));
      break;
    }
  }
  close(server);
}

}  // namespace
}  // namespace media
