/*
 * Lays out and runs the video wall. Pure functions work out tile rectangles for the supported pane
 * counts, caption places and text, and the page URLs. CPanel hosts the screen page and, unless in
 * SOS mode, a header page, plus one grid of CPreView tiles over a shared PaneBoard. Any thread
 * that changes a pane has the board post WM_PAINT with the pane index. The wall invalidates that
 * tile, and the tile marks the pane painted and draws its latest snapshot, or the placeholder. The
 * expected order is Create, LoadPages, then a single Layout call; OnSize reruns the stored grid
 * function.
 */
#include "pelmora/video_wall.h"

#include <cstdio>
#include <cwchar>

#include "pelmora/shell_support.h"
#include "platform/gfx/pane_painter.h"
#include "platform/post/window_messages.h"
#include "platform/sys/text_convert.h"
#include "platform/ui/ui.h"

namespace pelmora {
namespace {

constexpr size_t kMaxCaptionChars = 99;
// The picture an empty tile shows until a frame arrives.
constexpr int kPlaceholderWidth = 539;
constexpr int kPlaceholderHeight = 333;

// The index of the last tile clicked; 0 until a tile is clicked.
std::atomic<int32_t> g_selected_tile{0};

// Made once on the UI thread and kept for the process's life.
cairo_surface_t* Placeholder() {
  // The lambda runs once, on first use, and the surface is never destroyed.
  static cairo_surface_t* surface = [] {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPlaceholderWidth, kPlaceholderHeight);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.16, 0.18, 0.21);
    cairo_paint(cr);
    cairo_destroy(cr);
    return s;
  }();
  return surface;
}

}  // namespace

// --- Geometry ---------------------------------------------------------------------

bool IsPaneCount(int count) {
  return count == 1 || count == 4 || count == 6 || count == 8 || count == 12 || count == 16;
}

// Returns the column count and tile size; for count 4 on a 1000x1100 wall this is 2 columns of
// 400x500 tiles. Any other count gives nullopt.
std::optional<TileSize> TileSizeFor(int count, int width, int height) {
  switch (count) {
    case 1: return TileSize{1, width * 4 / 5, height * 10 / 11};
    case 4: return TileSize{2, width * 2 / 5, height * 10 / 22};
    case 6: return TileSize{3, width * 4 / 15, height * 10 / 22};
    case 8: return TileSize{4, width / 5, height * 10 / 22};
    case 12: return TileSize{4, width / 5, height * 10 / 33};
    case 16: return TileSize{4, width / 5, height * 10 / 44};
    default: return std::nullopt;
  }
}

namespace {

// Places count tiles of w x h in rows of columns, right of left and below
// the header strip (the top 1/11 of height).
TileGrid PlaceTiles(int left, int count, int columns, int w, int h, int height, int spacing) {
  // Tile i sits at row i/columns and column i%columns; x leaves spacing before every column.
  TileGrid grid;
  grid.columns = columns;
  for (int i = 0; i < count; ++i) {
    const int r = i / columns;
    const int c = i % columns;
    const int x = left + (c + 1) * spacing + c * w;
    // The first two tiles are placed by a formula of their own (by index,
    // not by row), which the others' differs from by the spacing.
    const int y = i < 2 ? height / 11 + r * h + r + 1 : height / 11 + (r + 1) * spacing + r * h;
    grid.tiles.push_back(ui::Rect{x, y, x + w, y + h});
  }
  return grid;
}

}  // namespace

// An unsupported count gives an empty grid, which MakeTiles ignores.
TileGrid LayoutTileGrid(int left, int count, int width, int height, int spacing) {
  const std::optional<TileSize> size = TileSizeFor(count, width, height);
  if (!size) return TileGrid{};
  return PlaceTiles(left, count, size->columns, size->width, size->height, height, spacing);
}

TileGrid LayoutColumnGrid(int left, int count, int columns, int width, int height, int spacing) {
  if (count <= 0 || columns <= 0) return TileGrid{};
  // Rows round up: 5 tiles in 2 columns need 3 rows, so each tile is width*4/10 wide and
  // height*10/33 high.
  const int rows = (count + columns - 1) / columns;
  return PlaceTiles(left, count, columns, width * 4 / (5 * columns), height * 10 / (11 * rows), height, spacing);
}

std::optional<PictureSize> PictureSizeOf(const TileGrid& grid) {
  // Every tile of a grid has the size of the first, so that size stands for all.
  if (grid.tiles.empty()) return std::nullopt;
  return PictureSize{grid.tiles.front().Width(), grid.tiles.front().Height()};
}

WallViewPlaces WallViewPlacesFor(bool sos, int cx, int cy) {
  // SOS: the screen page takes the left tenth of the top half and there is no header. Otherwise
  // the header is the top eleventh and the screen page is the left fifth below it.
  if (sos) return WallViewPlaces{ui::Rect{0, 0, cx / 10, cy / 2}, ui::Rect{}};
  return WallViewPlaces{ui::Rect{0, cy / 11, cx / 5, cy / 11 + cy * 10 / 11}, ui::Rect{0, 0, cx, cy / 11}};
}

TileGrid LayoutOneTileGrid(int left, int width, int height, int spacing) {
  // Unlike the other grids, the single tile starts at the top and takes the full height, not only
  // the part below the header strip.
  TileGrid grid;
  grid.columns = 1;
  const int x = left + spacing;
  grid.tiles.push_back(ui::Rect{x, 0, x + width * 4 / 5, height});
  return grid;
}

namespace {

// The place the slot's column and row give a caption, before it is kept
// inside its tile.
CaptionPoint CaptionOffset(int tile_count, int slot, int width, int height) {
  int c = 0;
  int y = 0;
  // Slots past the first row restart their column count; in 12 and 16 tile walls the later slots
  // also move down by a third or a half of height.
  switch (tile_count) {
    case 1:
    case 4: c = slot <= 1 ? slot : slot - 2; break;
    case 6: c = slot <= 2 ? slot : slot - 3; break;
    case 8: c = slot <= 3 ? slot : slot - 4; break;
    case 12:
      if (slot <= 3) c = slot;
      else if (slot <= 8) c = slot - 4;
      else c = slot - 8, y = height / 3;
      break;
    case 16:
      if (slot <= 3) c = slot;
      else if (slot <= 8) c = slot - 4;
      else if (slot <= 12) c = slot - 8, y = height / 2;
      else c = slot - 12, y = height / 2;
      break;
    default: break;
  }
  // For slot 1 of 4 on a 1920 wide wall, c is 1 and x is 1920/64 - 22 = 8.
  return CaptionPoint{(c * width) / 64 - 22 * c, y};
}

// A coordinate whose line would leave the tile (size tile) goes to the
// tile's edge at 0.
int KeptInside(int at, int room, int tile) { return at >= 0 && at + room <= tile ? at : 0; }

}  // namespace

CaptionPoint CaptionPosition(int tile_count, int slot, int width, int height) {
  const CaptionPoint offset = CaptionOffset(tile_count, slot, width, height);
  const std::optional<TileSize> tile = TileSizeFor(tile_count, width, height);
  // An unsupported tile count gives the tile's origin.
  if (!tile) return CaptionPoint{};
  return CaptionPoint{KeptInside(offset.x, kCaptionLeastWidth, tile->width),
                      KeptInside(offset.y, kCaptionRows, tile->height)};
}

std::wstring CaptionText(const std::optional<std::wstring>& name, std::time_t now) {
  // No name gives an empty caption, with no time either.
  if (!name) return L"";
  std::tm local{};
  localtime_r(&now, &local);
  wchar_t when[64];
  // The local time follows the name after two spaces, e.g. "  2000-01-31 08:05:09".
  std::wcsftime(when, sizeof when / sizeof when[0], L"  %Y-%m-%d %H:%M:%S", &local);
  std::wstring text = *name + when;
  // Long names are cut to kMaxCaptionChars, which can drop part or all of the time.
  if (text.size() > kMaxCaptionChars) text.resize(kMaxCaptionChars);
  return text;
}

// --- Pages ------------------------------------------------------------------------

WallPageUrls WallPageUrlsFor(const WallPages& pages) {
  // The group list is percent-encoded as UTF-8, so its separators and non-ASCII names survive in
  // the query.
  const std::string base = "http://" + pages.host + ":" + std::to_string(pages.port);
  std::string query = "?idforadmin=" + std::to_string(pages.user_id) + "&clientid=";
  AppendPercentEncoded(query, sys::WideToUtf8(pages.group_list));
  WallPageUrls urls;
  if (pages.sos) {
    urls.screen = base + "/Home/SosVideo/index.html" + query;
  } else {
    urls.screen = base + "/home/screen" + query;
    urls.header = base + "/Home/Screen/header.html";
  }
  return urls;
}

int32_t SelectedTileIndex() { return g_selected_tile.load(); }

// --- CPreView ---------------------------------------------------------------------

CPreView::CPreView(gfx::PaneBoard& board, int index) : board_(board), index_(index) {
  // A click selects this tile for SelectedTileIndex; the message still returns 0.
  SetPaintHandler([this](cairo_t* cr, int width, int height) { OnPaint(cr, width, height); });
  OnMessage(ui::WM_LBUTTONDOWN, [this](intptr_t, intptr_t) -> intptr_t {
    g_selected_tile.store(index_);
    return 0;
  });
}

bool CPreView::Create(ui::WindowId wall, ui::Rect rect) { return ui::Window::Create(wall, L"", rect, false); }

void CPreView::OnPaint(cairo_t* cr, int width, int height) {
  // Marked first: a picture that arrives while this one is painted asks again.
  board_.MarkPainted(index_);
  gfx::PaintPane(cr, Pane().Snapshot(), width, height, Placeholder());
}

// --- CPanel -----------------------------------------------------------------------

CPanel::CPanel(std::function<void()> on_close) : on_close_(std::move(on_close)) {
  // The wall is opaque white where neither a page nor a tile covers it.
  SetPaintHandler([](cairo_t* cr, int, int) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
  });
  OnMessage(post::WM_TALK_STATUS, [this](intptr_t w, intptr_t l) { return OnTalkStatus(w, l); });
  // Member statuses go through the same handler; OnTalkStatus tells them apart by their value.
  OnMessage(post::WM_MEMBER_STATUS, [this](intptr_t w, intptr_t l) { return OnTalkStatus(w, l); });
  OnMessage(post::WM_TILE_SHOW_ONE, [this](intptr_t w, intptr_t) { return OnShowOneTile(w); });
  OnMessage(post::WM_VIDEO_REFRESH, [this](intptr_t, intptr_t) { return OnVideoRefresh(); });
  // SOS notices are answered with 1 and nothing else is done.
  OnMessage(post::WM_SOS_RECEIVED, [](intptr_t, intptr_t) -> intptr_t { return 1; });
  // WM_PAINT arrives here from the board's repaint handler, with the pane index in wparam.
  OnMessage(ui::WM_PAINT, [this](intptr_t w, intptr_t) { return OnPaneChanged(w); });
  OnMessage(ui::WM_CLOSE, [this](intptr_t, intptr_t) -> intptr_t {
    OnClose();
    return 0;
  });
  OnMessage(ui::WM_SIZE, [this](intptr_t type, intptr_t size) { return OnSize(type, size); });
}

CPanel::~CPanel() {
  // No repaint request may reach for this wall once it is gone; a stream
  // still holding the board keeps writing into memory of its own.
  if (board_) board_->SetRepaintHandler(nullptr);
  // The tiles go before the wall's window is destroyed, so their child windows never outlive it.
  tiles_.clear();
  Destroy();
}

bool CPanel::Create(ui::WindowId main_window, ui::Rect rect, bool framed) {
  if (!ui::Window::Create(main_window, L"", rect, framed)) return false;
  rect_ = rect;
  // Only an unframed wall that exactly fills the parent's client area follows resizes; OnSize
  // returns at once for every other wall.
  covers_parent_ = !framed && rect == ui::GetClientRect(main_window);
  if (covers_parent_) FillParent();
  return true;
}

void CPanel::LoadPages(const WallPages& pages, int screen_width, int screen_height) {
  const WallPageUrls urls = WallPageUrlsFor(pages);
  const WallViewPlaces places = WallViewPlacesFor(pages.sos, screen_width, screen_height);
  pages_sos_ = pages.sos;
  // The screen page's right edge is remembered, so that OnSize can shift the tiles as much as that
  // edge moves.
  page_column_ = places.screen.right;
  screen_view_.OnDocumentComplete([this](const browser::DocumentCompleteInfo& info) {
    // Only the top-level document counts, not frames; until then CallScreenPage refuses every
    // call.
    if (info.top_level) screen_document_ = true;
  });
  screen_view_.Create(L"", WS_CHILD | WS_VISIBLE, places.screen, Id(), 1024);
  screen_view_.Navigate(urls.screen);
  if (pages.sos) return;
  header_view_.Create(L"", WS_CHILD | WS_VISIBLE, places.header, Id(), 1026);
  header_view_.Navigate(urls.header);
}

int CPanel::LayoutTiles(int left, int count) {
  // A count of 0 lays out nothing and returns 0; any other count returns 1, even when
  // LayoutTileGrid rejects it.
  if (count == 0) return 0;
  MakeTiles(left, [count](int l, int w, int h) { return LayoutTileGrid(l, count, w, h); });
  return 1;
}

int CPanel::LayoutOneTile(int left, int flag) {
  if (flag == 0) return 0;
  MakeTiles(left, [](int l, int w, int h) { return LayoutOneTileGrid(l, w, h); });
  return 1;
}

int CPanel::LayoutGrid(int left, int count, int columns) {
  if (count <= 0 || columns <= 0) return 0;
  MakeTiles(left, [count, columns](int l, int w, int h) { return LayoutColumnGrid(l, count, columns, w, h); });
  return 1;
}

void CPanel::MakeTiles(int left, GridFor grid_for) {
  const TileGrid grid = grid_for(left, rect_.Width(), rect_.Height());
  // An empty grid, or a wall that already has a board, leaves everything as it was.
  if (grid.tiles.empty() || board_) return;  // one layout per wall
  grid_for_ = std::move(grid_for);
  tiles_left_ = left;
  columns_ = grid.columns;
  // The board gets one pane per tile rectangle; a tile index is its pane index.
  board_ = std::make_shared<gfx::PaneBoard>(static_cast<int>(grid.tiles.size()));
  const ui::WindowId wall = Id();
  // Runs on whichever thread changed a pane: it only posts.
  board_->SetRepaintHandler([wall](int pane) { ui::PostMessage(wall, ui::WM_PAINT, pane, 0); });
  for (size_t i = 0; i < grid.tiles.size(); ++i) {
    auto tile = std::make_unique<CPreView>(*board_, static_cast<int>(i));
    // A tile whose window cannot be made is left out of tiles_, but its pane stays on the board.
    if (!tile->Create(wall, grid.tiles[i])) continue;
    tiles_.push_back(std::move(tile));
  }
  TakePictureSize(grid);
}

void CPanel::TakePictureSize(const TileGrid& grid) {
  picture_size_ = PictureSizeOf(grid);
  TellPictureSize();
}

void CPanel::FollowPictureSize(std::function<void(PictureSize)> follower) {
  picture_size_follower_ = std::move(follower);
  TellPictureSize();
}

void CPanel::TellPictureSize() {
  // The follower hears the size now, if one is known, and again after every layout or resize.
  if (picture_size_ && picture_size_follower_) picture_size_follower_(*picture_size_);
}

intptr_t CPanel::OnSize(intptr_t type, intptr_t size) {
  const int width = ui::SizeParamWidth(size);
  const int height = ui::SizeParamHeight(size);
  if (!covers_parent_ || type == ui::SIZE_MINIMIZED || (width == rect_.Width() && height == rect_.Height())) return 0;
  rect_ = ui::Rect{rect_.left, rect_.top, rect_.left + width, rect_.top + height};
  // The tiles keep their distance from the page column, which follows the
  // wall's width.
  int left = tiles_left_;
  // pages_sos_ holds a value only once LoadPages has run, so the page views are moved only then.
  if (pages_sos_) {
    const WallViewPlaces places = WallViewPlacesFor(*pages_sos_, width, height);
    screen_view_.MoveWindow(places.screen);
    if (!*pages_sos_) header_view_.MoveWindow(places.header);
    // Growing from 800 to 1000 wide moves the screen's right edge from 160 to 200, so the tiles
    // move 40 to the right.
    left += places.screen.right - page_column_;
  }
  if (!grid_for_) return 0;
  const TileGrid grid = grid_for_(left, width, height);
  for (auto& tile : tiles_) {
    // Each tile takes the rectangle of its own index; a tile with no rectangle keeps its place.
    if (static_cast<size_t>(tile->Index()) < grid.tiles.size()) tile->Move(grid.tiles[static_cast<size_t>(tile->Index())]);
  }
  TakePictureSize(grid);
  return 0;
}

CPreView* CPanel::Tile(int index) {
  if (index < 0 || index >= TileCount()) return nullptr;
  return tiles_[static_cast<size_t>(index)].get();
}

bool CPanel::CallScreenPage(const std::string& function, const std::vector<browser::ScriptArg>& args) {
  // A call before the page's document has loaded, or after OnClose, is refused with false.
  if (!screen_document_) return false;
  return screen_view_.CallPageFunction(function, args);
}

intptr_t CPanel::OnTalkStatus(intptr_t wparam, intptr_t lparam) {
  const int32_t id = static_cast<int32_t>(wparam);
  const int32_t status = static_cast<int32_t>(lparam);
  // Talking and stopped become 1 and 0 for the talk function; every other value goes unchanged to
  // the group function.
  if (status == post::kTalkerStopped || status == post::kTalkerTalking) {
    CallScreenPage("uschatvedioStaus", {id, 3, status == post::kTalkerTalking ? 1 : 0});
  } else {
    CallScreenPage("usingroupvedioStaus", {id, 3, status});
  }
  return 1;
}

intptr_t CPanel::OnShowOneTile(intptr_t wparam) {
  const int shown = static_cast<int>(wparam);
  for (auto& tile : tiles_) {
    // The chosen tile gets state 1 and is shown; a hidden tile that was in state 1 moves to 2, so
    // OnVideoRefresh can restore it.
    if (tile->Index() == shown) {
      tile->SetState(1);
      tile->Show(ui::ShowCmd::Show);
    } else {
      if (tile->State() == 1) tile->SetState(2);
      tile->Show(ui::ShowCmd::Hide);
    }
    tile->Invalidate();
  }
  return 1;
}

intptr_t CPanel::OnVideoRefresh() {
  CallScreenPage("updateforvideoweb", {});
  for (auto& tile : tiles_) {
    // Every tile is shown again and each state 2 returns to 1.
    if (tile->State() == 2) tile->SetState(1);
    tile->Show(ui::ShowCmd::Show);
    tile->Invalidate();
  }
  return 1;
}

intptr_t CPanel::OnPaneChanged(intptr_t pane) {
  // A pane index with no tile in tiles_ is ignored.
  if (CPreView* tile = Tile(static_cast<int>(pane))) tile->Invalidate();
  return 0;
}

void CPanel::OnClose() {
  // Page calls stop at once; the window is only hidden, so its tiles and board stay.
  screen_document_ = false;
  if (on_close_) on_close_();
  Show(ui::ShowCmd::Hide);
}

}  // namespace pelmora
