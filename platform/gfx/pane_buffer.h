// Pane buffers: what the video wall shows in each of its panes, held apart
// from the windows so that worker threads never touch GTK.
//
// A PaneBuffer keeps the last picture drawn into one pane (a PanePicture:
// 32-bit pixels in the painter's own format, made once by the writer and
// shared, never copied, with the size it is to be stretched to), the pane's
// caption and its blank flag. Writers are the media engine's video decode
// workers (pictures) and the shell's caption and refresh threads (captions,
// refresh requests); the UI thread takes a snapshot and paints it
// (pane_painter.h). Every operation takes the pane's own lock only to swap a
// reference or copy a caption, so no writer ever waits for painting and a
// paint converts nothing.
//
// A PaneBoard is the fixed set of panes of one wall, addressed by slot index.
// Boards are shared (std::shared_ptr): a video stream that draws into a wall
// keeps the board alive, so closing the wall cannot leave the stream writing
// into freed memory. When a pane changes, the board calls its repaint handler
// once until the UI thread has painted the pane again (requests coalesce);
// the handler runs on the writer's thread and must only post.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gfx {

// Largest picture a pane takes (width times height).
inline constexpr int64_t kMaxPanePixels = 4096LL * 4096LL;

// A picture ready to paint: rows top first, stride bytes apart, each pixel
// 32 bits holding blue, green and red in the low three bytes (cairo's RGB24;
// in memory B, G, R, unused on this little-endian machine). Immutable once
// handed to a pane; shared by the pane and the snapshots being painted.
struct PanePicture {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> pixels;
  uint32_t stamp = 0;  // the sender's timestamp of the frame it shows

  // The row length a picture of that width uses (what the painter needs).
  static int StrideFor(int width) { return width * 4; }
  // Sizes the pixels for width x height at StrideFor(width); false (nothing
  // changes) for a size of 0 or below or more than kMaxPanePixels.
  bool Reshape(int width, int height);
};

struct PaneCaption {
  std::wstring text;
  int x = 0;
  int y = 0;
  bool operator==(const PaneCaption&) const = default;
};

// A copy of one pane's state, taken under its lock.
struct PaneSnapshot {
  int width = 0;   // picture size; 0 when nothing was drawn
  int height = 0;
  int draw_width = 0;  // the size the picture is stretched to in the pane
  int draw_height = 0;
  std::shared_ptr<const PanePicture> picture;  // null when nothing was drawn
  uint32_t stamp = 0;                          // the sender's timestamp of the frame shown
  bool blank = false;
  bool has_caption = false;
  PaneCaption caption;
  uint64_t pictures = 0;  // pictures drawn so far

  // The picture as 24-bit BGR, width * 3 bytes per row (empty without one).
  std::vector<uint8_t> Bgr24() const;
};

class PaneBoard;

class PaneBuffer {
 public:
  PaneBuffer() = default;
  PaneBuffer(const PaneBuffer&) = delete;
  PaneBuffer& operator=(const PaneBuffer&) = delete;

  // Shows a ready picture, to be stretched to draw_width x draw_height (the
  // pane's size when 0). False (nothing changes) for a null or empty
  // picture. Clears the blank flag, as drawing into a tile does.
  bool SetPicture(std::shared_ptr<const PanePicture> picture, int draw_width, int draw_height);
  // The same from a BGR24 picture whose rows lie stride bytes apart, converted
  // here. False (nothing changes) when a size is 0 or below, the picture is
  // larger than kMaxPanePixels, the stride is shorter than a row or the data
  // is null. stamp: the sender's timestamp of the frame.
  bool SetPicture(int width, int height, const uint8_t* bgr, int stride, int draw_width, int draw_height,
                  uint32_t stamp = 0);
  // Caption drawn over the picture; an empty text still occupies the pane.
  void SetCaption(const std::wstring& text, int x, int y);
  void ClearCaption();
  void SetBlank(bool blank);
  // Asks for a repaint without changing anything (the wall's refresh).
  void Invalidate();

  PaneSnapshot Snapshot() const;
  uint64_t Pictures() const;

 private:
  friend class PaneBoard;
  void Changed();

  PaneBoard* board_ = nullptr;
  int index_ = 0;
  mutable std::mutex mu_;
  PaneSnapshot state_;
};

class PaneBoard {
 public:
  using RepaintHandler = std::function<void(int pane)>;

  // pane_count panes (negative counts as 0).
  explicit PaneBoard(int pane_count);
  PaneBoard(const PaneBoard&) = delete;
  PaneBoard& operator=(const PaneBoard&) = delete;

  int PaneCount() const { return static_cast<int>(panes_.size()); }
  // The pane of slot index, or null when the board has no such pane.
  PaneBuffer* Pane(int index);

  // Installs the handler told of changed panes (null: nobody is told). Once
  // this returns, the previous handler is not running and will not run again.
  void SetRepaintHandler(RepaintHandler handler);
  // UI thread, before it paints pane index: later changes ask again.
  void MarkPainted(int index);
  // True while a repaint of pane index was asked for and not yet painted.
  bool RepaintPending(int index) const;

 private:
  friend class PaneBuffer;
  void RequestRepaint(int index);

  std::vector<std::unique_ptr<PaneBuffer>> panes_;
  std::unique_ptr<std::atomic<bool>[]> pending_;
  mutable std::mutex handler_mu_;
  RepaintHandler handler_;
};

}  // namespace gfx
