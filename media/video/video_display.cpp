/*
 * Keeps the wall's board and owner under the lock; Show copies the board pointer under it, then
 * draws outside it, so a concurrent Close cannot free the board mid-write.
 */
#include "media/video/video_display.h"

namespace media {

void VideoDisplay::SetTarget(post::WindowId owner, std::shared_ptr<gfx::PaneBoard> board) {
  std::lock_guard<std::mutex> lock(mu_);
  owner_ = owner;
  board_ = std::move(board);
}

post::WindowId VideoDisplay::Owner() const {
  std::lock_guard<std::mutex> lock(mu_);
  return owner_;
}

std::shared_ptr<gfx::PaneBoard> VideoDisplay::Board() const {
  std::lock_guard<std::mutex> lock(mu_);
  return board_;
}

bool VideoDisplay::Show(int32_t slot, std::shared_ptr<const gfx::PanePicture> picture, int display_width,
                        int display_height) {
  const std::shared_ptr<gfx::PaneBoard> board = Board();
  if (!board) return false;
  gfx::PaneBuffer* pane = board->Pane(slot);
  // No board or no pane for the slot both give false, and nothing is drawn.
  if (pane == nullptr) return false;
  pane->SetPicture(std::move(picture), DrawWidth(display_width), DrawHeight(display_height));
  return true;
}

}  // namespace media
