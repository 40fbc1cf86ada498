// The video wall on the real GTK backend (scripts/test runs the suite under
// xvfb-run): a four-tile wall over a main window, fed by a video stream
// opened with the engine's plain functions and H.264 that ffmpeg (libx264)
// made, sent over loopback UDP to the address the stream's heartbeat came
// from. A screenshot of the screen must show each tile as the pane painter
// draws that tile's picture and caption. The screenshot is kept in the build
// folder (video_wall_4.png) for a look.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "media/media_engine.h"
#include "media/video/send_video_transaction.h"
#include "media/video/video_slots.h"
#include "media/video/video_stream.h"
#include "pelmora/browser_host.h"
#include "pelmora/impidispatch.h"
#include "pelmora/shell_support.h"
#include "pelmora/video_wall.h"
#include "pelmora/video_wall_threads.h"
#include "platform/gfx/pane_painter.h"
#include "platform/ui/gtk_backend.h"
#include "platform/ui/ui.h"
#include "tests/media/video/h264_reference.h"
#include "tests/media/video/video_test_util.h"
#include "tests/support/gtk_pump.h"
#include "platform/sys/toolkit_sanitizer_suppressions.h"
#include "tests/support/watchdog.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PumpUntil;

constexpr int kKey = 777;
constexpr uint32_t kFirstMember = 2001;
// Our window against our painter on the same pixels: what differs is only
// what the X server does to the copy (nothing, on a 24-bit screen).
constexpr double kMinPsnr = 40.0;
constexpr int kMargin = 4;

// The media server's socket: learns the stream's address from its heartbeat.
class MediaSocket {
 public:
  MediaSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Generous: the first heartbeat may be late on a loaded machine.
    timeval wait{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~MediaSocket() { close(fd_); }
  uint16_t Port() const { return port_; }
  bool LearnStream() {
    uint8_t buf[64];
    socklen_t len = sizeof stream_;
    return recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&stream_), &len) == 16;
  }
  void Send(const video_test::Datagram& d) {
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&stream_), sizeof stream_);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in stream_{};
};

class VideoWallGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    watchdog_ = std::make_unique<testing_support::Watchdog>(std::chrono::seconds(300));
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run (scripts/test does)";
    ASSERT_TRUE(ui::Initialize(ui::BackendKind::Gtk));
    pelmora::SetApplicationDispatch(&dispatch_);
    media::VideoSlots().ClearSlots();
    media::VideoSlots().ClearCaptionSources();
    pelmora::MemberNames().Clear();
    dir_ = video_test::MakeTempDir();
  }
  void TearDown() override {
    if (!ui::IsInitialized()) return;
    media::CloseVideoStream(kKey);
    wall_.reset();
    main_.Destroy();
    pelmora::SetApplicationDispatch(nullptr);
    ui::Shutdown();
    media::VideoSlots().ClearSlots();
    media::VideoSlots().ClearCaptionSources();
    pelmora::MemberNames().Clear();
    std::system(("rm -rf " + dir_).c_str());
  }

  std::unique_ptr<testing_support::Watchdog> watchdog_;
  pelmora::CImpIDispatch dispatch_;
  ui::Window main_;
  std::unique_ptr<pelmora::CPanel> wall_;
  std::string dir_;
};

// The region r of a screenshot as BGR24 rows, and the painter's drawing of a
// pane at that size, for comparison.
std::vector<uint8_t> Crop(GdkPixbuf* shot, ui::Rect r) {
  std::vector<uint8_t> out;
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      out.insert(out.end(), {p[2], p[1], p[0]});
    }
  }
  return out;
}

std::vector<uint8_t> Painted(const gfx::PaneSnapshot& pane, int width, int height) {
  cairo_surface_t* placeholder = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 539, 333);
  cairo_t* p = cairo_create(placeholder);
  cairo_set_source_rgb(p, 0.16, 0.18, 0.21);
  cairo_paint(p);
  cairo_destroy(p);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  gfx::PaintPane(cr, pane, width, height, placeholder);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  std::vector<uint8_t> out;
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface) +
                                                        y * cairo_image_surface_get_stride(surface));
    for (int x = 0; x < width; ++x) out.insert(out.end(), {uint8_t(row[x]), uint8_t(row[x] >> 8), uint8_t(row[x] >> 16)});
  }
  cairo_surface_destroy(surface);
  cairo_surface_destroy(placeholder);
  return out;
}

// Where tile i of a four-tile wall is on a width x height screen: the
// layout's place, clipped to the screen.
ui::Rect TileOnScreen(int i, int width, int height) {
  ui::Rect r = pelmora::LayoutTileGrid(width / 5, 4, width, height).tiles[static_cast<size_t>(i)];
  r.right = std::min(r.right, width);
  r.bottom = std::min(r.bottom, height);
  return r;
}

// How close the screenshot's tile at r is to the painter's drawing of the
// pane there, compared inside a margin (neighbouring tiles overlap at their
// edges).
double ShownAsPainted(GdkPixbuf* shot, const gfx::PaneSnapshot& pane, ui::Rect r) {
  const std::vector<uint8_t> painted = Painted(pane, r.Width(), r.Height());
  std::vector<uint8_t> expected;
  for (int y = kMargin; y < r.Height() - kMargin; ++y) {
    const auto row = painted.begin() + (static_cast<long>(y) * r.Width() + kMargin) * 3;
    expected.insert(expected.end(), row, row + (r.Width() - 2 * kMargin) * 3);
  }
  const ui::Rect inner{r.left + kMargin, r.top + kMargin, r.right - kMargin, r.bottom - kMargin};
  return video_test::Psnr(Crop(shot, inner), expected);
}

TEST_F(VideoWallGtk, AScreenshotShowsFourTilesWithPicturesAndCaptions) {
  const int width = ui::GetSystemMetrics(ui::SM_CXSCREEN);
  const int height = ui::GetSystemMetrics(ui::SM_CYSCREEN);
  ASSERT_TRUE(main_.Create(0, L"PTT", ui::Rect{0, 0, width, height}, true));
  main_.Show(ui::ShowCmd::Show);
  wall_ = std::make_unique<pelmora::CPanel>(nullptr);
  ASSERT_TRUE(wall_->Create(main_.Id(), ui::Rect{0, 0, width, height}, false));
  wall_->Show(ui::ShowCmd::Show);
  ASSERT_EQ(wall_->LayoutTiles(width / 5, 4), 1);
  ASSERT_EQ(wall_->TileCount(), 4);

  const auto tile = pelmora::TileSizeFor(4, width, height);
  ASSERT_TRUE(tile.has_value());
  // ffmpeg's pictures at the size the tiles show them.
  const auto streams = video_test::MakeReferenceStreams(dir_, 4, 320, 240, 3, 3, tile->width - 4, tile->height - 8);
  for (const auto& s : streams) ASSERT_EQ(s.frames.size(), 3u) << "ffmpeg could not make the test streams";

  MediaSocket server;
  ASSERT_EQ(media::OpenVideoStream(kKey, htonl(INADDR_LOOPBACK), server.Port(), 1001, 7000, 0), 0);
  ASSERT_EQ(media::SetVideoDisplay(kKey, main_.Id(), wall_->Board()), 0);
  ASSERT_EQ(media::StartVideoHeartbeat(kKey, 1001), 0);
  ASSERT_EQ(media::SetVideoDisplaySize(kKey, tile->width, tile->height), 0);
  ASSERT_TRUE(server.LearnStream());

  pelmora::MemberNames().Record(L"2001;2002;2003;2004", L"Alice;Bob;Carol;Dave");
  for (uint32_t m = 0; m < 4; ++m) {
    uint8_t extension[12];
    media::BuildVideoExtension(kFirstMember + m, 7000, 0, extension);
    media::SendVideoTransaction sender(INADDR_LOOPBACK, 1, nullptr, &media::VideoPacketPool, kKey, extension, 12, 0);
    // Frame by frame, as a camera sends them: a burst would make the stream
    // skip to a key frame that these short streams do not have.
    gfx::PaneBuffer& pane = wall_->Tile(static_cast<int>(m))->Pane();
    ASSERT_NO_FATAL_FAILURE(video_test::SendFramesAndAwaitEach(
        sender, streams[m].frames, [&](const video_test::Datagram& d) { server.Send(d); },
        [&](const std::function<bool()>& done) { return PumpUntil(done, 60s); }, [&] { return pane.Pictures(); }))
        << "member " << m;
  }
  const pelmora::VideoWallThreads::Wall captions{wall_->Board(), 4, width, height};
  pelmora::VideoWallThreads::WriteCaptions(captions, std::time(nullptr));

  // Painted: no repaint is pending.
  ASSERT_TRUE(PumpUntil(
      [&] {
        for (int i = 0; i < 4; ++i)
          if (wall_->Board()->RepaintPending(i)) return false;
        return true;
      },
      60s));
  // The X server has the drawing a moment after the loop painted it: the
  // screen is taken until it shows every tile as painted (or the deadline
  // passes), and the last picture taken is judged.
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = nullptr;
  PumpUntil(
      [&] {
        if (shot != nullptr) g_object_unref(shot);
        shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
        if (shot == nullptr) return false;
        for (int i = 0; i < 4; ++i) {
          if (ShownAsPainted(shot, wall_->Tile(i)->Pane().Snapshot(), TileOnScreen(i, width, height)) <= kMinPsnr)
            return false;
        }
        return true;
      },
      60s);
  ASSERT_NE(shot, nullptr);
  gdk_pixbuf_save(shot, (std::string(PELMORA_TEST_BINARY_DIR) + "/video_wall_4.png").c_str(), "png", nullptr,
                  nullptr);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const gfx::PaneSnapshot pane = wall_->Tile(i)->Pane().Snapshot();
    ASSERT_TRUE(pane.has_caption);
    EXPECT_EQ(pane.width, tile->width - 4) << "made at the size it is shown";
    EXPECT_GT(ShownAsPainted(shot, pane, TileOnScreen(i, width, height)), kMinPsnr);
    // And the picture is ffmpeg's: the pane holds its decode of the stream.
    EXPECT_GT(video_test::Psnr(pane.Bgr24(), streams[static_cast<size_t>(i)].pictures.back()), 35.0);
  }
  const std::wstring names[] = {L"Alice  ", L"Bob  ", L"Carol  ", L"Dave  "};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(wall_->Tile(i)->Pane().Snapshot().caption.text.rfind(names[i], 0), 0u) << i;
  }
  g_object_unref(shot);
}

}  // namespace
