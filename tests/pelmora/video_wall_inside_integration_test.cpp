// The video wall under a window manager, on the headless ui: the manager's
// title bar and borders leave the main window an inside smaller than the
// screen, and the wall of a video call the page places is laid out for that
// inside, as the page is, not for the screen; when the manager gives the
// window another inside after the wall opened (it settled the maximised
// size late, or the window was put back and sized), the wall's views and
// tiles follow it.
#include "pelmora/video_wall.h"
#include "tests/pelmora/console_dialog_fixture.h"

namespace {

using namespace console_test;

constexpr uint32_t kWallGroup = 7000;

class WallInside : public ConsoleDialog {
 protected:
  void SetUp() override {
    ConsoleDialog::SetUp();
    ptt_->SetNextTemporaryGroupId(kWallGroup);
  }

  // The manager gives the main window an inside of width x height.
  void GiveInside(int width, int height) {
    ASSERT_TRUE(ui::headless::SetInside(dialog_->Id(), width, height));
    ui::headless::RunUntilIdle();
  }

  // The wall covers width x height, its pages' views and its tiles placed
  // for that size.
  void ExpectLaidOutFor(int width, int height, int panes) {
    SCOPED_TRACE(testing::Message() << width << "x" << height);
    pelmora::CPanel* wall = dialog_->VideoWall();
    ASSERT_NE(wall, nullptr);
    EXPECT_EQ(ui::headless::StateOf(wall->Id())->rect, (ui::Rect{0, 0, width, height}));
    const pelmora::WallViewPlaces places = pelmora::WallViewPlacesFor(false, width, height);
    EXPECT_EQ(browser::headless::PageOf(wall->ScreenView().View())->Placement(), places.screen);
    EXPECT_EQ(browser::headless::PageOf(wall->HeaderView().View())->Placement(), places.header);
    const pelmora::TileGrid grid = pelmora::LayoutTileGrid(width / 5, panes, width, height);
    ASSERT_EQ(wall->TileCount(), panes);
    for (int i = 0; i < panes; ++i) {
      EXPECT_EQ(ui::headless::StateOf(wall->Tile(i)->Id())->rect, grid.tiles[static_cast<size_t>(i)]) << i;
    }
    // The last row's tiles end inside the window.
    EXPECT_LE(grid.tiles.back().bottom, height);
  }
};

TEST_F(WallInside, TheWallIsLaidOutForTheMainWindowsInsideAndFollowsIt) {
  Open();
  Connect();
  Call("m_SetVideoNum", {16.0});
  // Maximised under a title bar: 1920 x 1050 of the 1920 x 1080 screen.
  GiveInside(1920, 1050);
  Call("m_video_call", {double(kUser), std::string("2001;2002")});
  ASSERT_NO_FATAL_FAILURE(ExpectLaidOutFor(1920, 1050, 16));
  // The manager puts the window back and sizes it, then maximises it again.
  GiveInside(1280, 1005);
  ASSERT_NO_FATAL_FAILURE(ExpectLaidOutFor(1280, 1005, 16));
  GiveInside(1920, 1050);
  ASSERT_NO_FATAL_FAILURE(ExpectLaidOutFor(1920, 1050, 16));
}

}  // namespace
