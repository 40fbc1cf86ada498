// The video wall of a video call: CPanel, a window over the main dialog that
// holds the dispatch service's two video pages (a column on the left, a
// header strip on top) and a grid of CPreView tiles, each showing one pane
// of the wall's gfx::PaneBoard (picture, caption, blank flag).
//
// Threads: the wall, its tiles and its page calls belong to the UI thread.
// Pictures and captions reach the panes from the media engine's decode
// workers and the wall's caption and refresh threads (video_wall_threads.h)
// through the board's locked buffers; the board's repaint requests come back
// as a post to the wall (WM_PAINT, wParam the pane), so no worker touches
// GTK.
//
// Ownership: the main dialog owns the wall of a video call, the spare video
// dialog (videodlg.h) a wall of its own; each destroys its wall only after
// the stream that draws into it is closed (and the wall's threads, where it
// runs them, are joined).
// The wall owns its tiles, its two browser views and its board; a stream
// shares the board, so a picture in flight never lands in freed memory, and
// the wall's destructor removes the board's repaint handler before the wall
// goes. The close handler and the picture size's follower are the main
// dialog's and must outlive the wall.
#pragma once

#include <cairo.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelmora/browser_host.h"
#include "platform/gfx/pane_buffer.h"
#include "platform/ui/window.h"

namespace pelmora {

// --- Geometry (pure) --------------------------------------------------------------

// The gap term of every layout formula: adjacent tiles overlap by one pixel.
inline constexpr int kTileSpacing = -1;

// True for the pane counts a wall is laid out with: 1, 4, 6, 8, 12, 16.
bool IsPaneCount(int count);

struct TileSize {
  int columns = 0;
  int width = 0;
  int height = 0;
};
// Columns and tile size of a grid of count tiles on a wall of width x height;
// nullopt for another count.
std::optional<TileSize> TileSizeFor(int count, int width, int height);

struct TileGrid {
  int columns = 0;
  std::vector<ui::Rect> tiles;  // by index
};

// The size a stream draws its pictures at in a grid's tiles: the size of
// its tiles, which are all of one size; nullopt for a grid without tiles.
struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};
std::optional<PictureSize> PictureSizeOf(const TileGrid& grid);

// The grid of count tiles right of left and below the header strip (a
// count that is not a pane count gives no tiles).
TileGrid LayoutTileGrid(int left, int count, int width, int height, int spacing = kTileSpacing);
// A grid of count tiles in the given number of columns, sized as the pane
// counts' grids are: the columns share 4/5 of the width, the rows 10/11 of
// the height, placed as LayoutTileGrid places them. No tiles for a count or
// a column count of 0 or below.
TileGrid LayoutColumnGrid(int left, int count, int columns, int width, int height, int spacing = kTileSpacing);
// The SOS wall's single tile: 4/5 of the width, the full height, at left.
TileGrid LayoutOneTileGrid(int left, int width, int height, int spacing = kTileSpacing);

// Where the pages' views go for a wall laid out for cx x cy: the screen
// view, a column on the left below the header strip (the SOS page's view:
// the top of a narrower column), and the header view, the strip on top
// (empty for the SOS wall, whose header view shows nothing).
struct WallViewPlaces {
  ui::Rect screen;
  ui::Rect header;
  bool operator==(const WallViewPlaces&) const = default;
};
WallViewPlaces WallViewPlacesFor(bool sos, int cx, int cy);

// The rows a caption's line takes in the pane painter's font (13 pixels,
// about 17 rows with its ascent and descent), and the least of its width a
// tile must show.
inline constexpr int kCaptionRows = 18;
inline constexpr int kCaptionLeastWidth = 16;

// Where a slot's caption is drawn inside its tile, for a wall of tile_count
// tiles over a main window of width x height: a few pixels right of the
// tile's left edge by the slot's column (more on a wider window), at its top.
// A place that would put the caption's line outside its tile (to the left on
// a window narrower than 1408 pixels, below the tile for the rows past the
// second, or on a tile too narrow) moves to that edge of the tile instead,
// so every tile shows its member's name.
struct CaptionPoint {
  int x = 0;
  int y = 0;
  bool operator==(const CaptionPoint&) const = default;
};
CaptionPoint CaptionPosition(int tile_count, int slot, int width, int height);
// A member's caption: the name, two blanks and the local time
// ("%Y-%m-%d %H:%M:%S"), at most 99 characters; empty for a member without
// a name.
std::wstring CaptionText(const std::optional<std::wstring>& name, std::time_t now);

// --- Pages ------------------------------------------------------------------------

struct WallPages {
  std::string host;   // the login address
  uint16_t port = 0;  // the dispatch service's web port
  uint32_t user_id = 0;
  std::wstring group_list;  // the call's member list (clientid)
  bool sos = false;
};
struct WallPageUrls {
  std::string screen;
  std::string header;  // empty for the SOS wall
};
// The SOS page, or the screen and header pages; the query's values are
// percent-encoded.
WallPageUrls WallPageUrlsFor(const WallPages& pages);

// The index of the last tile clicked with the left button (0 at first).
int32_t SelectedTileIndex();

// --- Windows ----------------------------------------------------------------------

class CPreView : public ui::Window {
 public:
  // board: the wall's, borrowed; it outlives the tile.
  CPreView(gfx::PaneBoard& board, int index);

  bool Create(ui::WindowId wall, ui::Rect rect);
  int Index() const { return index_; }
  // 1 shown, 2 hidden while another tile is shown alone.
  int State() const { return state_; }
  void SetState(int state) { state_ = state; }
  void SetMainWindow(ui::WindowId window) { main_window_ = window; }
  ui::WindowId MainWindow() const { return main_window_; }
  gfx::PaneBuffer& Pane() { return *board_.Pane(index_); }

 private:
  void OnPaint(cairo_t* cr, int width, int height);

  gfx::PaneBoard& board_;
  int index_ = 0;
  int state_ = 1;
  ui::WindowId main_window_ = 0;
};

class CPanel : public ui::Window {
 public:
  // on_close: what the wall's own close does besides releasing its pages
  // (the main dialog closes the stream and ends the call).
  explicit CPanel(std::function<void()> on_close);
  ~CPanel() override;

  // A child of main_window at rect, or, with a frame (the SOS wall), a window
  // of its own with a title bar, owned by main_window. A child wall made to
  // cover main_window's inside keeps covering it: when that inside gets a
  // new size (a window manager that maximises the window under its title
  // bar, or sizes it), the wall lays its views and tiles out again for it,
  // as they were laid out for the first (the tiles right of the page
  // column as far as they were), and tells its picture size's follower.
  bool Create(ui::WindowId main_window, ui::Rect rect, bool framed);
  // Places the pages' views and navigates them; screen_width and
  // screen_height size the views.
  void LoadPages(const WallPages& pages, int screen_width, int screen_height);

  // Lay out the tiles once per wall: 1 done, 0 for a count (or flag) of 0.
  int LayoutTiles(int left, int count);
  int LayoutOneTile(int left, int flag);
  // A grid of count tiles in columns columns (LayoutColumnGrid): 1 done, 0
  // for a count or column count of 0 or below.
  int LayoutGrid(int left, int count, int columns);

  // What sizes the pictures of the stream that draws into the wall: called
  // with the tiles' picture size (PictureSizeOf) at once, once they are
  // laid out, and again whenever the wall lays them out anew; null: nothing
  // is told. Called on the UI thread; it must outlive the wall or be replaced.
  void FollowPictureSize(std::function<void(PictureSize)> follower);

  int TileCount() const { return static_cast<int>(tiles_.size()); }
  int Columns() const { return columns_; }
  CPreView* Tile(int index);
  // Null before a layout.
  const std::shared_ptr<gfx::PaneBoard>& Board() const { return board_; }
  ui::Rect Placement() const { return rect_; }

  CWebBrowser2& ScreenView() { return screen_view_; }
  CWebBrowser2& HeaderView() { return header_view_; }

  // The wall's handling of WM_CLOSE: its pages let go, then on_close, then
  // it hides (the main dialog disposes of it).
  void OnClose();

 private:
  // A grid of tiles for a left offset and a wall's size.
  using GridFor = std::function<TileGrid(int left, int width, int height)>;
  void MakeTiles(int left, GridFor grid_for);
  // Keeps the picture size of grid's tiles and tells the follower of it.
  void TakePictureSize(const TileGrid& grid);
  void TellPictureSize();
  intptr_t OnSize(intptr_t type, intptr_t size);
  intptr_t OnTalkStatus(intptr_t wparam, intptr_t lparam);
  intptr_t OnShowOneTile(intptr_t wparam);
  intptr_t OnVideoRefresh();
  intptr_t OnPaneChanged(intptr_t pane);
  bool CallScreenPage(const std::string& function, const std::vector<browser::ScriptArg>& args);

  std::function<void()> on_close_;
  ui::Rect rect_;
  bool covers_parent_ = false;      // a child wall over its parent's whole inside
  std::optional<bool> pages_sos_;  // set once the views are placed: whether for the SOS page
  int page_column_ = 0;            // the right edge of the page column as placed
  int tiles_left_ = 0;             // the tiles' left offset as laid out
  GridFor grid_for_;               // the layout made, for a new size
  int columns_ = 0;
  std::optional<PictureSize> picture_size_;  // of the tiles as laid out now
  std::function<void(PictureSize)> picture_size_follower_;
  std::shared_ptr<gfx::PaneBoard> board_;
  std::vector<std::unique_ptr<CPreView>> tiles_;
  CWebBrowser2 screen_view_;
  CWebBrowser2 header_view_;
  bool screen_document_ = false;  // the screen page completed and was not let go
};

}  // namespace pelmora
