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

void VideoDisplay::Show(int32_t slot, int picture_width, int picture_height, int display_width, int display_height,
                        const uint8_t* bgr, uint32_t stamp) {
  const std::shared_ptr<gfx::PaneBoard> board = Board();
  if (!board) return;
  gfx::PaneBuffer* pane = board->Pane(slot);
  if (pane == nullptr) return;
  pane->SetPicture(picture_width, picture_height, bgr, picture_width * 3, display_width - 4, display_height - 8,
                   stamp);
}

}  // namespace media
