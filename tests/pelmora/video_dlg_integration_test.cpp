// The spare video dialog over a main dialog that is signed in to the local
// PTT and web servers and joined to a group on the local media server: its
// nine-tile wall and texts, the resize of its texts, the one stream its
// first tick opens (checked at the media server: the heartbeat, the ids the
// stream sends with, pictures ffmpeg made landing in the dialog's wall), and
// every way it ends releasing that stream.
#include <arpa/inet.h>

#include <memory>

#include "media/video/send_video_transaction.h"
#include "media/video/video_stream.h"
#include "media/video/video_stream_helper.h"
#include "pelmora/dialog_template.h"
#include "pelmora/videodlg.h"
#include "tests/media/video/h264_reference.h"
#include "tests/media/video/video_test_util.h"
#include "tests/pelmora/console_dialog_fixture.h"

namespace {

using namespace console_test;
using pelmora::CVideoDlg;

constexpr uint32_t kMember = 2001;

uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

intptr_t SizeParam(int width, int height) { return static_cast<intptr_t>((height << 16) | (width & 0xFFFF)); }

class VideoDialog : public ConsoleDialog {
 protected:
  // The main dialog signed in and in a group, so it has a media server and
  // a partner.
  void OpenInGroup() {
    Open();
    Connect();
    JoinGroup();
    ASSERT_NE(dialog_->MediaIp(), 0u);
    ASSERT_NE(dialog_->PeerId(), 0u);
  }

  std::unique_ptr<CVideoDlg> OpenVideoDialog() {
    auto dlg = std::make_unique<CVideoDlg>(*dialog_);
    EXPECT_TRUE(dlg->CreateModeless());
    return dlg;
  }

  // The first tick one second after opening: the stream's key.
  int32_t StartVideo(CVideoDlg& dlg) {
    ui::headless::AdvanceBy(CVideoDlg::kStartPeriodMs);
    EXPECT_TRUE(dlg.Started());
    EXPECT_NE(media::FindVideoStream(dlg.StreamKey()), nullptr);
    return dlg.StreamKey();
  }

  // Datagrams the media server received from one local port.
  std::vector<sim::ReceivedDatagram> ReceivedFrom(uint16_t port) {
    std::vector<sim::ReceivedDatagram> out;
    for (auto& d : media_->Received()) {
      if (ntohs(d.source.sin_port) == port) out.push_back(d);
    }
    return out;
  }

  // The dialog's texts by id, where they are now.
  std::map<int, ui::Rect> TextRects(const CVideoDlg& dlg) {
    std::map<int, ui::Rect> out;
    for (const auto& c : ui::headless::ControlsOf(dlg.Id())) out[c.spec.id] = c.spec.rect;
    return out;
  }
};

TEST(VideoDialogScaling, TextsScaleByTheNewSizeOverTheReferenceOnlyWhenTheReferenceIsKnown) {
  const ui::Rect text{15, 354, 270, 377};
  const struct {
    const char* name;
    ui::Rect reference;
    int width;
    int height;
    std::optional<ui::Rect> scaled;
  } cases[] = {
      {"same size", {0, 0, 841, 445}, 841, 445, text},
      {"twice the size", {0, 0, 841, 445}, 1682, 890, ui::Rect{30, 708, 540, 754}},
      {"a reference away from the origin", {100, 50, 941, 495}, 1682, 890, ui::Rect{30, 708, 540, 754}},
      {"integer arithmetic truncates", {0, 0, 4, 4}, 3, 3, ui::Rect{11, 265, 202, 282}},
      {"to nothing", {0, 0, 841, 445}, 0, 0, ui::Rect{}},
      {"no reference yet", {}, 841, 445, std::nullopt},
      {"a reference without width", {0, 0, 0, 445}, 841, 445, std::nullopt},
      {"a reference without height", {0, 0, 841, 0}, 841, 445, std::nullopt},
      {"an inverted reference", {841, 445, 0, 0}, 841, 445, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pelmora::ScaleToSize(text, c.reference, c.width, c.height), c.scaled) << c.name;
  }
}

TEST_F(VideoDialog, OpensWithNineTilesRightOfThePageColumnAndItsTextsBelowTheWall) {
  Open();
  Connect();
  CVideoDlg dlg(*dialog_);
  ASSERT_TRUE(dlg.CreateModeless());
  EXPECT_FALSE(dlg.CreateModeless());  // one window per object

  const auto state = ui::headless::StateOf(dlg.Id());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->title, L"Dialog");
  EXPECT_EQ(state->rect, (ui::Rect{0, 0, 841, 445}));
  EXPECT_TRUE(state->top_level && state->shown);
  EXPECT_EQ(dlg.Parent(), dialog_->Id());
  EXPECT_EQ(dlg.ClientWidth(), 841);
  EXPECT_EQ(dlg.ClientHeight(), 445);
  EXPECT_EQ(dlg.LayoutSize(), (ui::Rect{0, 0, 841, 445}));

  pelmora::CPanel& wall = dlg.Wall();
  EXPECT_EQ(wall.Parent(), dlg.Id());
  EXPECT_EQ(wall.Placement(), (ui::Rect{0, 0, 661, 345}));
  EXPECT_TRUE(ui::headless::StateOf(wall.Id())->shown);
  ASSERT_EQ(wall.TileCount(), 9);
  EXPECT_EQ(wall.Columns(), 3);
  const pelmora::TileGrid grid = pelmora::LayoutColumnGrid(400, 9, 3, 661, 345);
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    const pelmora::CPreView* tile = wall.Tile(i);
    EXPECT_EQ(ui::headless::StateOf(tile->Id())->rect, grid.tiles[static_cast<size_t>(i)]);
    EXPECT_EQ(tile->State(), 1);
    EXPECT_EQ(tile->MainWindow(), dlg.Id());
  }
  EXPECT_EQ(ui::headless::StateOf(wall.Tile(0)->Id())->rect, (ui::Rect{399, 32, 575, 136}));

  // The wall shows the page column of the signed-in user.
  browser::headless::Page* screen = browser::headless::PageOf(wall.ScreenView().View());
  ASSERT_NE(screen, nullptr);
  ASSERT_EQ(screen->Navigations().size(), 1u);
  EXPECT_EQ(screen->Navigations()[0],
            "http://127.0.0.1:" + std::to_string(web_->port()) + "/home/screen?idforadmin=1001&clientid=");

  // The six texts, two rows of three below the wall.
  const auto texts = ui::headless::ControlsOf(dlg.Id());
  ASSERT_EQ(texts.size(), 6u);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].spec.kind, ui::ControlKind::Label);
    EXPECT_EQ(texts[i].spec.id, pelmora::kWideDialogTexts[i].id);
    EXPECT_EQ(texts[i].spec.rect, pelmora::DialogUnitsToPixels(pelmora::kWideDialogTexts[i].units));
    EXPECT_GE(texts[i].spec.rect.top, wall.Placement().bottom);
  }
  EXPECT_EQ(texts[0].spec.rect, (ui::Rect{15, 354, 270, 377}));
  EXPECT_FALSE(dlg.Started());
  EXPECT_EQ(dlg.StreamKey(), 0);
}

TEST_F(VideoDialog, ResizingScalesTheTextsFromTheLastSizeAndSkipsWhileThatSizeIsUnknown) {
  Open();
  CVideoDlg dlg(*dialog_);
  ASSERT_TRUE(dlg.CreateModeless());
  const ui::Rect first{15, 354, 270, 377};
  const ui::Rect last{555, 393, 810, 416};
  ASSERT_EQ(TextRects(dlg)[1007], first);
  ASSERT_EQ(TextRects(dlg)[1012], last);
  const struct {
    const char* name;
    intptr_t type;
    int width;
    int height;
    ui::Rect first;
    ui::Rect last;
    ui::Rect layout;
  } steps[] = {
      {"twice the size", ui::SIZE_RESTORED, 1682, 890, {30, 708, 540, 754}, {1110, 786, 1620, 832}, {0, 0, 1682, 890}},
      {"minimised", ui::SIZE_MINIMIZED, 0, 0, {30, 708, 540, 754}, {1110, 786, 1620, 832}, {0, 0, 1682, 890}},
      {"back to the template's size", ui::SIZE_RESTORED, 841, 445, first, last, {0, 0, 841, 445}},
      {"to nothing", ui::SIZE_RESTORED, 0, 0, {}, {}, {0, 0, 0, 0}},
      // The reference is empty now: the texts stay, the new size is taken.
      {"from nothing", ui::SIZE_RESTORED, 841, 445, {}, {}, {0, 0, 841, 445}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    dlg.SendMessage(ui::WM_SIZE, s.type, SizeParam(s.width, s.height));
    const auto rects = TextRects(dlg);
    EXPECT_EQ(rects.at(1007), s.first);
    EXPECT_EQ(rects.at(1012), s.last);
    EXPECT_EQ(dlg.LayoutSize(), s.layout);
  }
  // The wall keeps its place through all of it.
  EXPECT_EQ(ui::headless::StateOf(dlg.Wall().Id())->rect, (ui::Rect{0, 0, 661, 345}));
}

TEST_F(VideoDialog, TheFirstTickOpensOneStreamFromTheMainDialogsMediaServerThatPlaysIntoTheWall) {
  OpenInGroup();
  const auto dlg = OpenVideoDialog();
  ui::headless::AdvanceBy(CVideoDlg::kStartPeriodMs - 1);
  EXPECT_FALSE(dlg->Started());
  EXPECT_TRUE(media::VideoStreamRegistry().empty());
  const int32_t key = StartVideo(*dlg);
  EXPECT_GE(key, 1);
  EXPECT_LE(key, 32767);
  EXPECT_EQ(dlg->VideoWindow(), dlg->Id());
  media::VideoStreamHelper* stream = media::FindVideoStream(key);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->PeerAddress(), ntohl(dialog_->MediaIp()));
  EXPECT_EQ(stream->PeerAddress(), INADDR_LOOPBACK);
  EXPECT_EQ(stream->PeerPort(), media_->Port());
  ui::headless::AdvanceBy(5 * CVideoDlg::kStartPeriodMs);
  EXPECT_EQ(dlg->StreamKey(), key) << "later ticks open nothing";
  EXPECT_EQ(media::VideoStreamRegistry().size(), 1u);

  // The stream announces itself from its own port with the user's id...
  const uint16_t port = stream->LocalPort();
  ASSERT_TRUE(Pump([&] {
    for (const auto& d : ReceivedFrom(port)) {
      if (sim::IsMediaHeartbeat(d.bytes.data(), d.bytes.size())) return true;
    }
    return false;
  })) << "no heartbeat from the stream's port";

  // ...and what it would send carries the user as id A and the partner as id
  // B (the dialog leaves sending off; the test turns it on to see them).
  ASSERT_EQ(media::SetVideoEnabled(key, 1), 0);
  stream->SetEncodeIntervalMs(0);
  ASSERT_EQ(media::SetVideoEncoder(key, 160, 120, 200000, "ultrafast", "zerolatency"), 0);
  std::vector<uint8_t> nv21(160 * 120 * 3 / 2, 128);
  ASSERT_EQ(media::PushVideoCameraFrame(key, nv21.data(), 160, 120, 0), 0);
  std::vector<uint8_t> video;
  ASSERT_TRUE(Pump([&] {
    for (const auto& d : ReceivedFrom(port)) {
      if (d.bytes.size() > 36 && (d.bytes[1] & 0x7F) == 102) {
        video = d.bytes;
        return true;
      }
    }
    return false;
  })) << "no video packet from the stream";
  EXPECT_EQ(LoadBe32(video.data() + 16), kUser);
  EXPECT_EQ(LoadBe32(video.data() + 20), dialog_->PeerId());

  // Pictures sent to the stream land in the dialog's wall at 432 x 576 less
  // the tile's frame.
  const std::string dir = video_test::MakeTempDir();
  const auto streams = video_test::MakeReferenceStreams(dir, 1, 176, 144, 2, 2, 432 - 4, 576 - 8);
  ASSERT_EQ(streams[0].frames.size(), 2u);
  uint8_t extension[12];
  media::BuildVideoExtension(kMember, dialog_->PeerId(), 0, extension);
  media::SendVideoTransaction sender(INADDR_LOOPBACK, 1, nullptr, &media::VideoPacketPool, 99, extension, 12, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  gfx::PaneBuffer& pane = dlg->Wall().Tile(0)->Pane();
  ASSERT_NO_FATAL_FAILURE(video_test::SendFramesAndAwaitEach(
      sender, streams[0].frames, [&](const video_test::Datagram& d) { media_->SendRaw(to, d.data(), d.size()); },
      [&](const std::function<bool()>& done) { return Pump(done); }, [&] { return pane.Pictures(); }));
  const gfx::PaneSnapshot snap = pane.Snapshot();
  EXPECT_GT(video_test::Psnr(snap.Bgr24(), streams[0].pictures.back()), 35.0);
  EXPECT_EQ(snap.draw_width, 432 - 4);
  EXPECT_EQ(snap.draw_height, 576 - 8);
  std::filesystem::remove_all(dir);
}

TEST_F(VideoDialog, EveryEndOfTheDialogReleasesItsStreamBeforeTheWallGoes) {
  OpenInGroup();
  const struct {
    const char* name;
    std::function<void(std::unique_ptr<CVideoDlg>&)> end;
    bool window_stays;
  } ends[] = {
      {"close", [](auto& dlg) { dlg->SendMessage(ui::WM_CLOSE); }, false},
      {"OK", [](auto& dlg) { dlg->SendMessage(ui::WM_COMMAND, ui::IDOK); }, false},
      {"Cancel", [](auto& dlg) { EXPECT_TRUE(dlg->PostMessage(ui::WM_COMMAND, ui::IDCANCEL)); }, false},
      {"the object goes", [](auto& dlg) { dlg.reset(); }, false},
      {"the wall's own close", [](auto& dlg) { dlg->Wall().SendMessage(ui::WM_CLOSE); }, true},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    auto dlg = OpenVideoDialog();
    const int32_t key = StartVideo(*dlg);
    const ui::WindowId window = dlg->Id();
    const ui::WindowId wall_window = dlg->Wall().Id();
    std::weak_ptr<gfx::PaneBoard> board = dlg->Wall().Board();
    EXPECT_EQ(board.use_count(), 2) << "the wall and the stream share the board";

    e.end(dlg);
    ui::headless::RunUntilIdle();
    EXPECT_EQ(media::FindVideoStream(key), nullptr);
    EXPECT_EQ(ui::IsWindow(window), e.window_stays);
    EXPECT_EQ(ui::IsWindow(wall_window), e.window_stays);
    if (dlg) {
      EXPECT_EQ(board.use_count(), 1) << "only the wall holds its board";
      EXPECT_EQ(dlg->StreamKey(), 0);
      // Later ticks open nothing again.
      ui::headless::AdvanceBy(2 * CVideoDlg::kStartPeriodMs);
      EXPECT_TRUE(media::VideoStreamRegistry().empty());
      dlg.reset();
    }
    EXPECT_TRUE(board.expired());
  }
  // The main dialog was left alone: still in its group.
  EXPECT_TRUE(dialog_->HasMediaSession());
}

}  // namespace
