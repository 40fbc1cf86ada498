// Real video through the whole receive path: H.264 streams made by ffmpeg
// (libx264) from a test pattern are cut by our sender, carried over loopback
// UDP to a stream opened with the engine's plain functions, decoded per
// source slot and put into the wall's pane buffers at the panes' size; each
// picture is compared with ffmpeg's own decode of the same stream, scaled by
// ffmpeg to that size.
//
// Threshold: H.264 decoding is bit-exact, so the only difference from
// ffmpeg's picture is the scaling and YUV to BGR conversion (one scaler pass
// here, ffmpeg's filter chain there): a few levels at colour edges, well
// above 35 dB. A wrong picture (another sender's references, a skipped frame, a
// missed key frame) falls far below 25 dB.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "media/media_engine.h"
#include "media/transport/udpendpoint.h"
#include "media/video/send_video_transaction.h"
#include "media/video/video_format.h"
#include "media/video/video_slots.h"
#include "media/video/video_stream.h"
#include "media/video/video_stream_helper.h"
#include "platform/gfx/pane_buffer.h"
#include "tests/media/video/h264_reference.h"
#include "tests/media/video/video_test_util.h"

namespace media {
namespace {

using video_test::Datagram;
using video_test::ReferenceStream;

constexpr double kMinPsnr = 35.0;
constexpr int kKey = 4321;

// Polls cond until it holds or a generous deadline passes (a failing run
// ends there; a passing one returns as soon as the condition holds).
template <typename Cond>
bool WaitFor(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class VideoLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = video_test::MakeTempDir();
    VideoSlots().ClearSlots();
    VideoSlots().ClearCaptionSources();
  }
  void TearDown() override {
    CloseVideoStream(kKey);
    VideoSlots().ClearSlots();
    VideoSlots().ClearCaptionSources();
    std::system(("rm -rf " + dir_).c_str());
  }

  // Opens the stream as the console does and points the server at it.
  void OpenStream(int panes) {
    board_ = std::make_shared<gfx::PaneBoard>(panes);
    ASSERT_EQ(OpenVideoStream(kKey, htonl(INADDR_LOOPBACK), server_.Port(), 100, 200, 0), 0);
    ASSERT_EQ(SetVideoDisplay(kKey, 1, board_), 0);
    ASSERT_EQ(SetVideoDisplaySize(kKey, 640, 480), 0);
    ASSERT_EQ(SetVideoEnabled(kKey, 0), 0);
    ASSERT_EQ(SetVideoRawMode(kKey, 0, 0), 0);
    helper_ = FindVideoStream(kKey);
    ASSERT_NE(helper_, nullptr);
    ASSERT_TRUE(server_.LearnClient(helper_->Endpoint()));
  }

  std::vector<ReferenceStream> MakeStreams(int count, int width, int height, int frames, int gop) {
    // ffmpeg's pictures at the size the 640 x 480 panes show them.
    std::vector<ReferenceStream> streams =
        video_test::MakeReferenceStreams(dir_, count, width, height, frames, gop, 636, 472);
    for (int s = 0; s < count; ++s) {
      if (streams[s].frames.size() != static_cast<size_t>(frames) ||
          streams[s].pictures.size() != static_cast<size_t>(frames)) {
        ADD_FAILURE() << "ffmpeg could not make test stream " << s;
      }
    }
    return streams;
  }

  // One sender per member, all sending from the server's socket.
  std::unique_ptr<SendVideoTransaction> MakeSender(uint32_t member) {
    BuildVideoExtension(member, 100, 0, extension_);
    return std::make_unique<SendVideoTransaction>(INADDR_LOOPBACK, 1, nullptr, &VideoPacketPool, kKey, extension_,
                                                  12, 0);
  }

  // stamp: the RTP timestamp the frame's packets carry, which its pane keeps
  // with its picture.
  std::vector<Datagram> Cut(SendVideoTransaction& sender, const std::vector<uint8_t>& frame, uint32_t stamp = 40) {
    const uint32_t ts = stamp;
    EXPECT_EQ(sender.SendFrame(frame.data(), static_cast<int32_t>(frame.size()), &ts, nullptr, nullptr), 0);
    std::vector<Datagram> datagrams = video_test::TakeDatagrams(sender);
    for (Datagram& d : datagrams) StoreBe32(d.data() + 4, stamp);
    return datagrams;
  }

  void ExpectPane(int slot, const ReferenceStream& stream, size_t frame) {
    const gfx::PaneSnapshot snap = board_->Pane(slot)->Snapshot();
    // Made at the size it is shown.
    ASSERT_EQ(snap.width, 636);
    ASSERT_EQ(snap.height, 472);
    EXPECT_EQ(snap.draw_width, 636);
    EXPECT_EQ(snap.draw_height, 472);
    EXPECT_GT(video_test::Psnr(snap.Bgr24(), stream.pictures[frame]), kMinPsnr) << "slot " << slot << " frame " << frame;
  }

  // Sends frame after frame, member after member, checking each picture.
  void RunMembers(const std::vector<ReferenceStream>& streams, size_t frames) {
    std::vector<std::unique_ptr<SendVideoTransaction>> senders;
    for (size_t s = 0; s < streams.size(); ++s) senders.push_back(MakeSender(static_cast<uint32_t>(500 + s)));
    for (size_t f = 0; f < frames; ++f) {
      for (size_t s = 0; s < streams.size(); ++s) {
        for (const Datagram& d : Cut(*senders[s], streams[s].frames[f])) server_.Send(d);
        gfx::PaneBuffer* pane = board_->Pane(static_cast<int>(s));
        ASSERT_TRUE(WaitFor([&] { return pane->Pictures() == f + 1; })) << "member " << s << " frame " << f;
        ExpectPane(static_cast<int>(s), streams[s], f);
      }
    }
    EXPECT_EQ(helper_->DecodeFailures(), 0u);
    const auto captions = VideoSlots().CaptionSources();
    for (size_t s = 0; s < streams.size(); ++s) EXPECT_EQ(captions.at(static_cast<int>(s)), 500 + static_cast<int>(s));
  }

  std::string dir_;
  video_test::LoopbackServer server_;
  std::shared_ptr<gfx::PaneBoard> board_;
  VideoStreamHelper* helper_ = nullptr;
  uint8_t extension_[12];
};

TEST_F(VideoLoopbackTest, OneSenderMatchesFfmpegsDecode) {
  const auto streams = MakeStreams(1, 320, 240, 20, 10);
  OpenStream(1);
  RunMembers(streams, 20);
  EXPECT_GT(GetVideoLastFrameTime(kKey), 0);
}

TEST_F(VideoLoopbackTest, FourSendersKeepTheirOwnPanesAndReferences) {
  const auto streams = MakeStreams(4, 176, 144, 12, 6);
  OpenStream(4);
  RunMembers(streams, 12);
}

TEST_F(VideoLoopbackTest, SixteenSendersFillSixteenPanes) {
  const auto streams = MakeStreams(16, 176, 144, 5, 5);
  OpenStream(16);
  RunMembers(streams, 5);
}

TEST_F(VideoLoopbackTest, AfterLossThePaneRecoversAtTheNextKeyFrame) {
  const auto streams = MakeStreams(1, 176, 144, 30, 10);
  OpenStream(4);
  auto sender = MakeSender(500);
  std::mt19937 rng(11);
  size_t dropped = 0;
  for (size_t f = 0; f < 30; ++f) {
    const uint64_t read_before = helper_->Endpoint()->BytesReceived();
    uint64_t sent = 0;
    bool lossy = false;
    const std::vector<Datagram> datagrams = Cut(*sender, streams[0].frames[f], static_cast<uint32_t>(f));
    for (size_t p = 0; p < datagrams.size(); ++p) {
      // About 5% of the packets of frames 1 to 14 are lost, never a frame's
      // last (so each loss breaks one frame only); frame 20 is the next key
      // frame after the damage.
      if (f >= 1 && f < 15 && p + 1 < datagrams.size() && rng() % 20 == 0) {
        ++dropped;
        lossy = true;
        continue;
      }
      server_.Send(datagrams[p]);
      sent += datagrams[p].size();
    }
    // No more losses than those above: the next frame goes once the stream's
    // socket has given up this one, so that its buffer never overflows, and
    // once the stream has decoded what came (a camera's pace: a burst would
    // make it skip to a key frame).
    ASSERT_TRUE(WaitFor([&] { return helper_->Endpoint()->BytesReceived() >= read_before + sent; })) << "frame " << f;
    if (!lossy) {
      ASSERT_TRUE(WaitFor([&] { return helper_->LastFrameStamp() == f; })) << "frame " << f;
    }
    ASSERT_TRUE(WaitFor([&] { return helper_->DecodeIdle(); })) << "frame " << f;
  }
  EXPECT_GT(dropped, 0u);
  gfx::PaneBuffer* pane = board_->Pane(0);
  EXPECT_TRUE(WaitFor([&] {
    const gfx::PaneSnapshot s = pane->Snapshot();
    return s.width == 636 && s.stamp == 29 && video_test::Psnr(s.Bgr24(), streams[0].pictures[29]) > kMinPsnr;
  })) << "the pane shows frame " << pane->Snapshot().stamp;
  // Fewer pictures than frames came through, and the stream still runs.
  EXPECT_LT(pane->Pictures(), 30u);
  EXPECT_EQ(FindVideoStream(kKey), helper_);
}

TEST_F(VideoLoopbackTest, ASeventeenthSenderIsShownNowhere) {
  const auto streams = MakeStreams(1, 176, 144, 2, 1);
  OpenStream(16);
  std::vector<std::unique_ptr<SendVideoTransaction>> senders;
  for (uint32_t s = 0; s < 17; ++s) senders.push_back(MakeSender(500 + s));
  for (uint32_t s = 0; s < 17; ++s) {
    for (const Datagram& d : Cut(*senders[s], streams[0].frames[0])) server_.Send(d);
    if (s < 16) {
      ASSERT_TRUE(WaitFor([&] { return board_->Pane(static_cast<int>(s))->Pictures() == 1; }));
    }
  }
  // A later frame of the first sender shows that the 17th's frame was taken.
  for (const Datagram& d : Cut(*senders[0], streams[0].frames[1])) server_.Send(d);
  ASSERT_TRUE(WaitFor([&] { return board_->Pane(0)->Pictures() == 2; }));
  for (int s = 1; s < 16; ++s) EXPECT_EQ(board_->Pane(s)->Pictures(), 1u) << s;
  EXPECT_EQ(VideoSlots().SlotOf(516), -1);
}

TEST_F(VideoLoopbackTest, ClosingTheStreamLeavesTheWallsBoardIntact) {
  const auto streams = MakeStreams(1, 176, 144, 1, 1);
  OpenStream(4);
  auto sender = MakeSender(500);
  for (const Datagram& d : Cut(*sender, streams[0].frames[0])) server_.Send(d);
  ASSERT_TRUE(WaitFor([&] { return board_->Pane(0)->Pictures() == 1; }));
  // The wall lets go of its board first: the stream keeps it alive.
  std::weak_ptr<gfx::PaneBoard> weak = board_;
  board_.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(CloseVideoStream(kKey), 0);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace media
