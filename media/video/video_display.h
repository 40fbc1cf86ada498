// VideoDisplay: where a video stream puts its decoded pictures, the pane
// buffers of the video wall (platform/gfx), addressed by source slot.
//
// Called on the stream's decode workers (Show) and the UI thread (SetTarget,
// Close); its own lock (a leaf) guards the target, and a picture is written
// into its pane outside it. Shares the wall's board, so the board outlives
// every picture being written into it; the owner window id is kept for the
// caller and not used for drawing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/gfx/pane_buffer.h"
#include "platform/post/poster.h"

namespace media {

class VideoDisplay {
 public:
  void SetTarget(post::WindowId owner, std::shared_ptr<gfx::PaneBoard> board);
  void Close() { SetTarget(0, nullptr); }

  // The size a picture takes in a pane of display_width x display_height.
  static int DrawWidth(int display_width) { return display_width - 4; }
  static int DrawHeight(int display_height) { return display_height - 8; }

  // Puts a ready picture into the pane of slot, at (display_width - 4) x
  // (display_height - 8). Nothing when no board is set or it has no pane
  // for the slot; true when the pane took it.
  bool Show(int32_t slot, std::shared_ptr<const gfx::PanePicture> picture, int display_width, int display_height);

  post::WindowId Owner() const;
  std::shared_ptr<gfx::PaneBoard> Board() const;

 private:
  mutable std::mutex mu_;
  post::WindowId owner_ = 0;
  std::shared_ptr<gfx::PaneBoard> board_;
};

}  // namespace media
