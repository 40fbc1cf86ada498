// The video wall's geometry, captions and refresh passes, and the wall's own
// handling of the console's private messages, on the headless ui backend.
#include <gtest/gtest.h>

#include <cairo.h>

#include <optional>
#include <vector>

#include "media/video/video_slots.h"
#include "pelmora/browser_host.h"
#include "pelmora/impidispatch.h"
#include "pelmora/shell_support.h"
#include "pelmora/video_wall.h"
#include "pelmora/video_wall_threads.h"
#include "platform/browser/headless.h"
#include "platform/gfx/pane_painter.h"
#include "platform/sys/toolkit_sanitizer_suppressions.h"
#include "platform/ui/headless.h"
#include "platform/ui/ui.h"

namespace {

using pelmora::CaptionPoint;

// Each row gives a supported tile count on a 1920 x 1080 window, the column count the layout
// should pick, and its first and last tile. Rects are left, top, right, bottom. For four tiles,
// the first spans 1151 - 383 = 768 by 589 - 99 = 490, and the last has the same size, so one table
// row fixes both the tile size and where the grid ends.
TEST(VideoWallGeometry, GridsAt1920x1080) {
  const struct {
    int count;
    int columns;
    ui::Rect first;
    ui::Rect last;
  } cases[] = {
      {1, 1, {383, 99, 1919, 1080}, {383, 99, 1919, 1080}},
      {4, 2, {383, 99, 1151, 589}, {1150, 586, 1918, 1076}},
      {6, 3, {383, 99, 895, 589}, {1405, 586, 1917, 1076}},
      {8, 4, {383, 99, 767, 589}, {1532, 586, 1916, 1076}},
      {12, 4, {383, 99, 767, 426}, {1532, 749, 1916, 1076}},
      {16, 4, {383, 99, 767, 344}, {1532, 829, 1916, 1074}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    // The left edge passed is 1920 / 5 = 384, yet every expected first tile starts one column
    // earlier, at 383.
    const pelmora::TileGrid grid = pelmora::LayoutTileGrid(1920 / 5, c.count, 1920, 1080);
    EXPECT_EQ(grid.columns, c.columns);
    ASSERT_EQ(grid.tiles.size(), static_cast<size_t>(c.count));
    EXPECT_EQ(grid.tiles.front(), c.first);
    EXPECT_EQ(grid.tiles.back(), c.last);
  }
  // Tiles 0 and 1 are placed by a formula of their own; the others overlap
  // their neighbours by one pixel.
  const auto four = pelmora::LayoutTileGrid(384, 4, 1920, 1080).tiles;
  // Tile 1 shares tile 0's top (99) and starts at 1150, one column inside tile 0's right edge of
  // 1151.
  EXPECT_EQ(four[1], (ui::Rect{1150, 99, 1918, 589}));
  // Tile 2 starts at row 586, three rows above tile 0's bottom of 589, so rows overlap by more
  // than columns do.
  EXPECT_EQ(four[2], (ui::Rect{383, 586, 1151, 1076}));
  // Only 1, 4, 6, 8, 12 and 16 have a table entry. Zero, the unsupported counts in between, 17 and
  // a negative count all give no tiles and no tile size.
  for (int n : {0, 2, 3, 5, 9, 17, -4}) {
    EXPECT_TRUE(pelmora::LayoutTileGrid(384, n, 1920, 1080).tiles.empty()) << n;
    EXPECT_FALSE(pelmora::TileSizeFor(n, 1920, 1080).has_value()) << n;
  }
  // The SOS wall: half the screen, one tile 4/5 of its width.
  const auto sos = pelmora::LayoutOneTileGrid(1920 / 10, 960, 540).tiles;
  ASSERT_EQ(sos.size(), 1u);
  EXPECT_EQ(sos[0], (ui::Rect{191, 0, 959, 540}));
}

// Given the column count the table layout chose, the general column layout must reproduce the
// table's tiles exactly, rect for rect.
TEST(VideoWallGeometry, ColumnGridsSizeTheirTilesAsThePaneCountGridsDo) {
  for (int count : {1, 4, 6, 8, 12, 16}) {
    SCOPED_TRACE(count);
    const pelmora::TileGrid table = pelmora::LayoutTileGrid(384, count, 1920, 1080);
    const pelmora::TileGrid general = pelmora::LayoutColumnGrid(384, count, table.columns, 1920, 1080);
    EXPECT_EQ(general.columns, table.columns);
    EXPECT_EQ(general.tiles, table.tiles);
  }
  // Nine tiles in three columns on a 661 x 345 wall: 176 x 104 each; the
  // first two rows' tiles 0 and 1 sit two pixels lower than tile 2.
  const pelmora::TileGrid nine = pelmora::LayoutColumnGrid(400, 9, 3, 661, 345);
  // Tile 0 is 575 - 399 = 176 wide and 136 - 32 = 104 high. Columns step by 175 and rows by 101
  // (tile 4's top is 133), so neighbours overlap by one column and three rows.
  EXPECT_EQ(nine.columns, 3);
  ASSERT_EQ(nine.tiles.size(), 9u);
  EXPECT_EQ(nine.tiles[0], (ui::Rect{399, 32, 575, 136}));
  EXPECT_EQ(nine.tiles[1], (ui::Rect{574, 32, 750, 136}));
  EXPECT_EQ(nine.tiles[2], (ui::Rect{749, 30, 925, 134}));
  EXPECT_EQ(nine.tiles[4], (ui::Rect{574, 133, 750, 237}));
  EXPECT_EQ(nine.tiles[8], (ui::Rect{749, 236, 925, 340}));
  // An incomplete last row, and nothing for empty counts or columns.
  EXPECT_EQ(pelmora::LayoutColumnGrid(0, 5, 3, 600, 330).tiles.back(), (ui::Rect{158, 178, 318, 328}));
  const struct {
    int count;
    int columns;
  } empty[] = {{0, 3}, {-1, 3}, {9, 0}, {9, -3}};
  for (const auto& e : empty) {
    EXPECT_TRUE(pelmora::LayoutColumnGrid(400, e.count, e.columns, 661, 345).tiles.empty()) << e.count << "/" << e.columns;
  }
}

// PictureSizeOf reports the one size every tile of a grid shares, which is the size the stream's
// pictures are made at. It gives nullopt when the grid has no tiles.
TEST(VideoWallGeometry, APictureIsMadeAtTheSizeOfItsGridsTiles) {
  const struct {
    const char* grid;
    pelmora::TileGrid tiles;
    std::optional<pelmora::PictureSize> picture;
  } cases[] = {
      {"1 of 1920 x 1080", pelmora::LayoutTileGrid(384, 1, 1920, 1080), pelmora::PictureSize{1536, 981}},
      {"4 of 1920 x 1080", pelmora::LayoutTileGrid(384, 4, 1920, 1080), pelmora::PictureSize{768, 490}},
      {"16 of 1920 x 1080", pelmora::LayoutTileGrid(384, 16, 1920, 1080), pelmora::PictureSize{384, 245}},
      {"4 of 1000 x 700", pelmora::LayoutTileGrid(200, 4, 1000, 700), pelmora::PictureSize{400, 318}},
      {"the SOS wall's", pelmora::LayoutOneTileGrid(192, 960, 540), pelmora::PictureSize{768, 540}},
      {"9 in 3 columns", pelmora::LayoutColumnGrid(400, 9, 3, 661, 345), pelmora::PictureSize{176, 104}},
      {"no tiles", pelmora::LayoutTileGrid(384, 5, 1920, 1080), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grid);
    EXPECT_EQ(pelmora::PictureSizeOf(c.tiles), c.picture);
    // For the "no tiles" row this loop has nothing to iterate, so the empty optional is never
    // dereferenced.
    for (const ui::Rect& tile : c.tiles.tiles) {
      EXPECT_EQ(tile.Width(), c.picture->width);
      EXPECT_EQ(tile.Height(), c.picture->height);
    }
  }
}

// Each row gives a tile count, a slot, a window size and the caption's expected offset inside that
// slot's tile. Every y here is 0, and the x values differ by count, slot and window width. For
// example, 16 tiles, slot 3 gives 24 at 1920 x 1080 but 54 at 2560 x 1440.
TEST(VideoWallGeometry, CaptionPositions) {
  const struct {
    int tiles;
    int slot;
    int width;
    int height;
    CaptionPoint at;
  } cases[] = {
      // Where the caption's place lies inside its tile, it stays.
      {16, 0, 1920, 1080, {0, 0}},
      {16, 3, 1920, 1080, {24, 0}},
      {16, 4, 1920, 1080, {0, 0}},
      {16, 8, 1920, 1080, {32, 0}},
      {12, 8, 1920, 1080, {32, 0}},
      {8, 4, 1920, 1080, {0, 0}},
      {8, 7, 1920, 1080, {24, 0}},
      {6, 2, 1920, 1080, {16, 0}},
      {6, 5, 1920, 1080, {16, 0}},
      {4, 1, 1920, 1080, {8, 0}},
      {4, 3, 1920, 1080, {8, 0}},
      {1, 0, 1920, 1080, {0, 0}},
      {5, 3, 1920, 1080, {0, 0}},
      {16, 3, 2560, 1440, {54, 0}},
      // Below the tile (540 rows down a tile 245 high): at its top.
      {16, 10, 1920, 1080, {16, 0}},
      {16, 9, 1920, 1080, {8, 0}},
      {16, 13, 1920, 1080, {8, 0}},
      {16, 15, 1920, 1080, {24, 0}},
      {12, 9, 1920, 1080, {8, 0}},
      {12, 11, 1920, 1080, {24, 0}},
      // Left of the tile on a window narrower than 1408 pixels: at its left edge.
      {16, 3, 1280, 1024, {0, 0}},
      {16, 10, 1280, 1024, {0, 0}},
      {6, 2, 800, 600, {0, 0}},
      {4, 1, 1407, 900, {0, 0}},
      {4, 1, 1408, 900, {0, 0}},
      {4, 1, 1472, 900, {1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pelmora::CaptionPosition(c.tiles, c.slot, c.width, c.height), c.at)
        << c.tiles << " tiles, slot " << c.slot << ", " << c.width << "x" << c.height;
  }
}

// How many of the tile's pixels the caption's text darkens, painted by the
// pane painter on a blank (white) tile of that size.
int CaptionPixelsShown(const std::wstring& text, CaptionPoint at, int width, int height) {
  // A blank pane with a caption, so the only dark pixels the painter can leave are the caption's
  // text.
  gfx::PaneSnapshot pane;
  pane.blank = true;
  pane.has_caption = true;
  pane.caption = gfx::PaneCaption{text, at.x, at.y};
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  // No placeholder surface is passed, because a blank pane needs none here.
  gfx::PaintPane(cr, pane, width, height, nullptr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  int dark = 0;
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface) +
                                                        y * cairo_image_surface_get_stride(surface));
    // On an RGB24 surface the low byte of each 32-bit pixel is blue. A value under 128 counts as
    // darkened, since white has 255 there.
    for (int x = 0; x < width; ++x) dark += (row[x] & 0xFF) < 128 ? 1 : 0;
  }
  cairo_surface_destroy(surface);
  return dark;
}

// Every tile of every layout shows its caption inside it, on every window
// from 800 x 600 to 1920 x 1080: the caption's line lies within the tile as
// the wall lays it out, and the painter's drawing of it shows in the tile.
TEST(VideoWallGeometry, EveryTilesCaptionLiesInsideItsTile) {
  // The line the painter draws fits the rows the position leaves it.
  cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  // Measures the 13-point font on a throwaway one-pixel surface. Only its extents are needed, so
  // the surface and context are freed before the check.
  cairo_t* pcr = cairo_create(probe);
  cairo_set_font_size(pcr, 13);
  cairo_font_extents_t font;
  cairo_font_extents(pcr, &font);
  cairo_destroy(pcr);
  cairo_surface_destroy(probe);
  EXPECT_LE(font.ascent + font.descent, pelmora::kCaptionRows);

  // Time 0 still yields the name, two spaces and a formatted timestamp, so the text is as long as
  // a real caption.
  const std::wstring caption = pelmora::CaptionText(std::wstring(L"Unit 2013"), 0);
  const std::pair<int, int> sizes[] = {{800, 600},  {1024, 768}, {1280, 720},  {1280, 1005},
                                       {1280, 1024}, {1366, 768}, {1600, 900}, {1920, 1080}};
  // Six counts, eight window sizes and every slot: 47 tiles per size, 376 checks in all.
  for (int count : {1, 4, 6, 8, 12, 16}) {
    for (const auto& [width, height] : sizes) {
      const pelmora::TileGrid grid = pelmora::LayoutTileGrid(width / 5, count, width, height);
      ASSERT_EQ(grid.tiles.size(), static_cast<size_t>(count));
      for (int slot = 0; slot < count; ++slot) {
        SCOPED_TRACE(testing::Message() << count << " tiles, slot " << slot << ", " << width << "x" << height);
        const ui::Rect tile = grid.tiles[static_cast<size_t>(slot)];
        const CaptionPoint at = pelmora::CaptionPosition(count, slot, width, height);
        EXPECT_GE(at.x, 0);
        EXPECT_GE(at.y, 0);
        // Both the least width the caption needs and its rows must fit inside the tile as the grid
        // lays it out, not just inside the window.
        EXPECT_LE(at.x + pelmora::kCaptionLeastWidth, tile.Width());
        EXPECT_LE(at.y + pelmora::kCaptionRows, tile.Height());
        // More than 20 dark pixels shows that the painter really drew text within the tile at that
        // offset, not merely that the numbers fit.
        EXPECT_GT(CaptionPixelsShown(caption, at, tile.Width(), tile.Height()), 20);
      }
    }
  }
}

TEST(VideoWallGeometry, CaptionTexts) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 2024, March. A tm_isdst of -1 lets
  // mktime choose, and the round trip through local time keeps the expected text independent of
  // the time zone.
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_sec = 9;
  t.tm_isdst = -1;
  const std::time_t when = std::mktime(&t);
  EXPECT_EQ(pelmora::CaptionText(std::wstring(L"Alice"), when), L"Alice  2024-03-05 14:07:09");
  // With no name there is no caption at all. An empty name still gets the two spaces and the time.
  EXPECT_EQ(pelmora::CaptionText(std::nullopt, when), L"");
  EXPECT_EQ(pelmora::CaptionText(std::wstring(L""), when), L"  2024-03-05 14:07:09");
  // The text is capped at 99 characters, and the name comes first. A 120-character name leaves no
  // room for the time, and an 80-character one gives 80 + 2 + 19 = 101 characters, cut to 99.
  EXPECT_EQ(pelmora::CaptionText(std::wstring(120, L'n'), when), std::wstring(99, L'n'));
  EXPECT_EQ(pelmora::CaptionText(std::wstring(80, L'n'), when).size(), 99u);
}

TEST(VideoWallGeometry, PageUrlsEncodeTheMemberList) {
  pelmora::WallPages pages{"10.0.0.5", 9995, 1001, L"11;22&x=1", false};
  auto urls = pelmora::WallPageUrlsFor(pages);
  // The member list is percent-encoded (";" to %3B, "&" to %26, "=" to %3D), so its own & and =
  // stay inside clientid instead of splitting the query.
  EXPECT_EQ(urls.screen, "http://10.0.0.5:9995/home/screen?idforadmin=1001&clientid=11%3B22%26x%3D1");
  EXPECT_EQ(urls.header, "http://10.0.0.5:9995/Home/Screen/header.html");
  pages.sos = true;
  pages.group_list = L"5005";
  urls = pelmora::WallPageUrlsFor(pages);
  // The SOS wall uses its own page and the group list as clientid, and has no header page, so its
  // header URL is empty.
  EXPECT_EQ(urls.screen, "http://10.0.0.5:9995/Home/SosVideo/index.html?idforadmin=1001&clientid=5005");
  EXPECT_EQ(urls.header, "");
}

TEST(VideoWallRefresh, TheFirstRefreshOfTheProcessTakesTwoPassesLaterOnesOne) {
  // Step returns true while a pass should run, and clears the flag once its passes are done. The
  // first time the flag is raised it runs twice and clears on the second step. A later raise runs
  // once and clears at once.
  pelmora::TileRefreshPass pass;
  std::atomic<bool> refresh{false};
  EXPECT_FALSE(pass.Step(refresh));
  refresh = true;
  EXPECT_TRUE(pass.Step(refresh));
  EXPECT_TRUE(pass.Step(refresh));
  EXPECT_FALSE(refresh.load());
  EXPECT_FALSE(pass.Step(refresh));
  refresh = true;
  EXPECT_TRUE(pass.Step(refresh));
  EXPECT_FALSE(refresh.load());
  EXPECT_FALSE(pass.Step(refresh));
}

class WallWindow : public ::testing::Test {
 protected:
  // Each test gets a headless 1920 x 1080 main window and a full-window wall with four tiles at
  // left edge 384. The wall's close callback counts into closes_. LayoutTiles returns 1 on
  // success.
  void SetUp() override {
    ASSERT_TRUE(ui::Initialize(ui::BackendKind::Headless));
    pelmora::SetApplicationDispatch(&dispatch_);
    ASSERT_TRUE(main_.Create(0, L"PTT", ui::Rect{0, 0, 1920, 1080}, true));
    wall_ = std::make_unique<pelmora::CPanel>([this] { ++closes_; });
    ASSERT_TRUE(wall_->Create(main_.Id(), ui::Rect{0, 0, 1920, 1080}, false));
    wall_->LoadPages(pelmora::WallPages{"127.0.0.1", 9995, 1001, L"2001", false}, 1920, 1080);
    ASSERT_EQ(wall_->LayoutTiles(384, 4), 1);
    page_ = browser::headless::PageOf(wall_->ScreenView().View());
    ASSERT_NE(page_, nullptr);
    // Caption sources and member names live outside the wall, so they are cleared here and again
    // in TearDown to keep tests from seeing each other's entries.
    media::VideoSlots().ClearCaptionSources();
    pelmora::MemberNames().Clear();
  }
  void TearDown() override {
    // The wall goes before its parent window, and the dispatch is unset before the ui shuts down.
    wall_.reset();
    main_.Destroy();
    pelmora::SetApplicationDispatch(nullptr);
    ui::Shutdown();
    media::VideoSlots().ClearCaptionSources();
    pelmora::MemberNames().Clear();
  }

  pelmora::CImpIDispatch dispatch_;
  ui::Window main_;
  std::unique_ptr<pelmora::CPanel> wall_;
  browser::headless::Page* page_ = nullptr;
  int closes_ = 0;
};

TEST_F(WallWindow, TalkStatusesGoToTheScreenPageOnceItCompleted) {
  // Sent before the screen page's document completed, the status must not reach the page.
  wall_->SendMessage(post::WM_TALK_STATUS, 1001, -1);
  EXPECT_TRUE(page_->Calls().empty());
  page_->CompleteDocument(page_->Navigations().back());
  const struct {
    intptr_t status;
    browser::headless::PageCall call;
  } cases[] = {
      {-1, {"uschatvedioStaus", {int32_t(1001), int32_t(3), int32_t(1)}}},
      {0xFFFFFFFF, {"uschatvedioStaus", {int32_t(1001), int32_t(3), int32_t(1)}}},
      {0, {"uschatvedioStaus", {int32_t(1001), int32_t(3), int32_t(0)}}},
      {2, {"usingroupvedioStaus", {int32_t(1001), int32_t(3), int32_t(2)}}},
  };
  // The engine's talk reports and the server's member statuses alike.
  for (uint32_t message : {post::WM_TALK_STATUS, post::WM_MEMBER_STATUS}) {
    for (const auto& c : cases) {
      page_->ClearCalls();
      // SendMessage returns 1 for both message kinds, and each produces exactly one page call.
      EXPECT_EQ(wall_->SendMessage(message, 1001, c.status), 1);
      ASSERT_EQ(page_->Calls().size(), 1u) << message << " " << c.status;
      EXPECT_EQ(page_->Calls()[0], c.call);
    }
  }
}

TEST_F(WallWindow, ShowOneTileHidesTheOthersUntilARefresh) {
  // The chosen tile reports state 1 and stays shown, and the three others report 2 and are hidden.
  wall_->SendMessage(post::WM_TILE_SHOW_ONE, 2, 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(wall_->Tile(i)->State(), i == 2 ? 1 : 2) << i;
    EXPECT_EQ(ui::headless::StateOf(wall_->Tile(i)->Id())->shown, i == 2) << i;
  }
  // Before the page completed: no page call, but every tile is back.
  wall_->SendMessage(post::WM_VIDEO_REFRESH, 0, 0);
  EXPECT_TRUE(page_->Calls().empty());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(wall_->Tile(i)->State(), 1);
    EXPECT_TRUE(ui::headless::StateOf(wall_->Tile(i)->Id())->shown);
  }
  page_->CompleteDocument(page_->Navigations().back());
  wall_->SendMessage(post::WM_VIDEO_REFRESH, 0, 0);
  ASSERT_EQ(page_->Calls().size(), 1u);
  EXPECT_EQ(page_->Calls()[0].function, "updateforvideoweb");
}

TEST_F(WallWindow, AChangedPaneRepaintsItsTileWhichPaintsThePicture) {
  gfx::PaneBuffer& pane = wall_->Tile(1)->Pane();
  std::vector<uint8_t> red(8 * 8 * 3);
  // Pixels are BGR, so byte 2 of each triple is red. The stride is 8 * 3 = 24 bytes.
  for (size_t i = 0; i < red.size(); i += 3) red[i + 2] = 255;
  ASSERT_TRUE(pane.SetPicture(8, 8, red.data(), 24, 0, 0));
  ui::headless::RunUntilIdle();
  // Only the pane that changed asks for a repaint: one invalidation on tile 1 and none on tile 0.
  EXPECT_EQ(ui::headless::StateOf(wall_->Tile(1)->Id())->invalidations, 1);
  EXPECT_EQ(ui::headless::StateOf(wall_->Tile(0)->Id())->invalidations, 0);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 100, 60);
  cairo_t* cr = cairo_create(surface);
  wall_->Tile(1)->Paint(cr, 100, 60);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const auto* px = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface) +
                                                     30 * cairo_image_surface_get_stride(surface));
  // An 8 x 8 picture painted into 100 x 60 fills the tile, so the centre pixel is red in xRGB
  // order.
  EXPECT_EQ(px[50] & 0xFFFFFF, 0xFF0000u);  // the picture, stretched
  cairo_surface_destroy(surface);
  // Painting the tile consumes its pending repaint.
  EXPECT_FALSE(wall_->Board()->RepaintPending(1));

  // A click on the wall itself does not select. The click on tile 3 then makes 3 the selected
  // index.
  wall_->SendMessage(ui::WM_LBUTTONDOWN, 0, 0);
  wall_->Tile(3)->SendMessage(ui::WM_LBUTTONDOWN, 0, 0);
  EXPECT_EQ(pelmora::SelectedTileIndex(), 3);
}

TEST_F(WallWindow, CaptionsNameTheMemberOfEachSlotTheWallHas) {
  media::VideoSlots().NoteCaptionSource(0, 2001);
  media::VideoSlots().NoteCaptionSource(3, 2004);
  // Slot 7 has no tile on a four-tile wall, so its source and Hugo's name must be ignored.
  media::VideoSlots().NoteCaptionSource(7, 2008);  // no tile for slot 7
  pelmora::MemberNames().Record(L"2001;2008", L"Alice;Hugo");
  const pelmora::VideoWallThreads::Wall wall{wall_->Board(), 4, 1920, 1080};
  // At time 0, Alice gets the usual name-and-time text. Member 2004 has a source but no recorded
  // name, so slot 3 gets an empty text at (8, 0), which is CaptionPosition for 4 tiles, slot 3.
  // Slot 1 has no source and so no caption.
  pelmora::VideoWallThreads::WriteCaptions(wall, 0);
  const gfx::PaneSnapshot first = wall_->Tile(0)->Pane().Snapshot();
  ASSERT_TRUE(first.has_caption);
  EXPECT_EQ(first.caption.text, pelmora::CaptionText(std::wstring(L"Alice"), 0));
  const gfx::PaneSnapshot fourth = wall_->Tile(3)->Pane().Snapshot();
  ASSERT_TRUE(fourth.has_caption);
  EXPECT_EQ(fourth.caption, (gfx::PaneCaption{L"", 8, 0}));
  EXPECT_FALSE(wall_->Tile(1)->Pane().Snapshot().has_caption);
}

// A wall made over its main window's whole inside lays its views and tiles
// out again when that inside changes; a smaller wall (the video dialog's)
// stays as it was made.
TEST_F(WallWindow, OnlyAWallOverTheWholeInsideFollowsIt) {
  // Made at 1740 x 980, this wall is smaller than the main window's inside, so it must keep its
  // layout when the inside changes.
  pelmora::CPanel smaller(nullptr);
  ASSERT_TRUE(smaller.Create(main_.Id(), ui::Rect{0, 0, 1740, 980}, false));
  ASSERT_EQ(smaller.LayoutTiles(400, 4), 1);
  const ui::Rect smaller_first = ui::headless::StateOf(smaller.Tile(0)->Id())->rect;

  ASSERT_TRUE(ui::headless::SetInside(main_.Id(), 1280, 1005));
  ui::headless::RunUntilIdle();
  EXPECT_EQ(wall_->Placement(), (ui::Rect{0, 0, 1280, 1005}));
  const pelmora::WallViewPlaces places = pelmora::WallViewPlacesFor(false, 1280, 1005);
  EXPECT_EQ(page_->Placement(), places.screen);
  // The tiles' left edge comes from the screen view's right edge in the new places.
  const pelmora::TileGrid grid = pelmora::LayoutTileGrid(places.screen.right, 4, 1280, 1005);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ui::headless::StateOf(wall_->Tile(i)->Id())->rect, grid.tiles[static_cast<size_t>(i)]) << i;
  }
  EXPECT_EQ(smaller.Placement(), (ui::Rect{0, 0, 1740, 980}));
  EXPECT_EQ(ui::headless::StateOf(smaller.Tile(0)->Id())->rect, smaller_first);
}

// What sizes the stream's pictures hears the tiles' size when it starts to
// follow it and whenever a new inside of the main window lays them out anew.
TEST_F(WallWindow, ThePictureSizesFollowerHearsTheTilesSizeAtOnceAndOnEveryNewLayout) {
  std::vector<pelmora::PictureSize> told;
  wall_->FollowPictureSize([&](pelmora::PictureSize size) { told.push_back(size); });
  // The follower is called at once with the current tile size, 768 x 490 for four tiles on 1920 x
  // 1080.
  EXPECT_EQ(told, (std::vector<pelmora::PictureSize>{{768, 490}}));

  ASSERT_TRUE(ui::headless::SetInside(main_.Id(), 1280, 1005));
  ui::headless::RunUntilIdle();
  const ui::Rect first = ui::headless::StateOf(wall_->Tile(0)->Id())->rect;
  EXPECT_EQ(told, (std::vector<pelmora::PictureSize>{{768, 490}, {first.Width(), first.Height()}}));
  // At 1280 x 1005 the first tile becomes 512 x 456, and the follower hears that exactly once.
  EXPECT_EQ(told.back(), (pelmora::PictureSize{512, 456}));

  // Without a follower the tiles still move, and nobody is told.
  wall_->FollowPictureSize(nullptr);
  ASSERT_TRUE(ui::headless::SetInside(main_.Id(), 1000, 700));
  ui::headless::RunUntilIdle();
  // At 1000 x 700 the first tile is 400 wide, as in the four-tile 1000 x 700 case above. Only the
  // tiles moved, because no follower was set.
  EXPECT_EQ(ui::headless::StateOf(wall_->Tile(0)->Id())->rect.Width(), 400);
  EXPECT_EQ(told.size(), 2u);
}

TEST_F(WallWindow, ItsOwnCloseLetsThePagesGoAndHides) {
  page_->CompleteDocument(page_->Navigations().back());
  wall_->Show(ui::ShowCmd::Show);
  // Closing runs the close callback once and hides the wall without destroying it. Later statuses
  // no longer reach the page, even though its document completed.
  wall_->SendMessage(ui::WM_CLOSE, 0, 0);
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(wall_->IsCreated());
  EXPECT_FALSE(ui::headless::StateOf(wall_->Id())->shown);
  wall_->SendMessage(post::WM_TALK_STATUS, 1001, 0);
  EXPECT_TRUE(page_->Calls().empty());
}

TEST_F(WallWindow, TheBoardOutlivesTheWallForAStreamThatStillHoldsIt) {
  // The board is shared, so a stream holding it can still hand it pictures after the wall is gone.
  std::shared_ptr<gfx::PaneBoard> board = wall_->Board();
  wall_.reset();
  std::vector<uint8_t> bgr(4 * 4 * 3, 7);
  EXPECT_TRUE(board->Pane(0)->SetPicture(4, 4, bgr.data(), 12, 0, 0));  // no repaint request reaches anyone
  // Runs any work the picture queued, with no wall left to take a repaint.
  ui::headless::RunUntilIdle();
}

}  // namespace
