/*
 * Holds each pane's latest picture, caption and blank flag under a per-pane mutex, and routes
 * every change through Changed to the owning board's RequestRepaint. The BGR24 SetPicture expands
 * rows into a new 32-bit PanePicture and hands it to the shared-pointer SetPicture, which swaps it
 * in. Snapshot copies the state, so painting reads shared, unchanging pixels. The board owns its
 * panes, gives each a back pointer and slot index, and keeps one atomic pending flag per slot so
 * that requests coalesce until MarkPainted.
 */
#include "platform/gfx/pane_buffer.h"

#include <cstring>

namespace gfx {

bool PanePicture::Reshape(int w, int h) {
  // Multiplying in 64 bits keeps 50000 x 50000 (2,500,000,000, beyond int) from wrapping, so it is
  // compared as it is, exceeds kMaxPanePixels and fails.
  if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > kMaxPanePixels) return false;
  width = w;
  height = h;
  stride = StrideFor(w);
  pixels.resize(static_cast<size_t>(stride) * static_cast<size_t>(h));
  return true;
}

std::vector<uint8_t> PaneSnapshot::Bgr24() const {
  std::vector<uint8_t> out;
  if (!picture) return out;
  out.reserve(static_cast<size_t>(picture->width) * 3 * static_cast<size_t>(picture->height));
  for (int y = 0; y < picture->height; ++y) {
    const uint8_t* px = picture->pixels.data() + static_cast<size_t>(picture->stride) * y;
    // Copies blue, green and red, and skips the fourth, unused byte of each pixel.
    for (int x = 0; x < picture->width; ++x, px += 4) out.insert(out.end(), px, px + 3);
  }
  return out;
}

bool PaneBuffer::SetPicture(std::shared_ptr<const PanePicture> picture, int draw_width, int draw_height) {
  // A buffer shorter than stride times height is refused, because the painter reads that many
  // bytes.
  if (!picture || picture->width <= 0 || picture->height <= 0 ||
      picture->pixels.size() < static_cast<size_t>(picture->stride) * static_cast<size_t>(picture->height)) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_.width = picture->width;
    state_.height = picture->height;
    state_.stamp = picture->stamp;
    state_.draw_width = draw_width;
    state_.draw_height = draw_height;
    state_.blank = false;
    ++state_.pictures;
    // The previous picture goes with the last snapshot that paints it.
    state_.picture.swap(picture);
  }
  // Called after the lock is released, so the repaint handler never runs under a pane's mutex.
  Changed();
  return true;
}

bool PaneBuffer::SetPicture(int width, int height, const uint8_t* bgr, int stride, int draw_width, int draw_height,
                            uint32_t stamp) {
  if (bgr == nullptr) return false;
  auto picture = std::make_shared<PanePicture>();
  if (!picture->Reshape(width, height)) return false;
  // Checked after Reshape, so width is already known to be positive when the row length width * 3
  // is compared.
  if (stride < 0 || static_cast<size_t>(stride) < static_cast<size_t>(width) * 3) return false;
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = bgr + static_cast<size_t>(stride) * y;
    uint8_t* out = picture->pixels.data() + static_cast<size_t>(picture->stride) * y;
    for (int x = 0; x < width; ++x, in += 3, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      // The fourth byte is unused by RGB24 and is zeroed.
      out[3] = 0;
    }
  }
  picture->stamp = stamp;
  return SetPicture(std::move(picture), draw_width, draw_height);
}

void PaneBuffer::SetCaption(const std::wstring& text, int x, int y) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const PaneCaption next{text, x, y};
    if (state_.has_caption && state_.caption == next) return;  // nothing to repaint
    state_.has_caption = true;
    state_.caption = next;
  }
  Changed();
}

void PaneBuffer::ClearCaption() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!state_.has_caption) return;
    state_.has_caption = false;
    state_.caption = PaneCaption{};
  }
  Changed();
}

void PaneBuffer::SetBlank(bool blank) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Not compared with the old value, so every call asks for a repaint.
    state_.blank = blank;
  }
  Changed();
}

void PaneBuffer::Invalidate() { Changed(); }

PaneSnapshot PaneBuffer::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The copy shares the picture and keeps it alive while it is painted, even if a newer picture
  // replaces it.
  return state_;
}

uint64_t PaneBuffer::Pictures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.pictures;
}

void PaneBuffer::Changed() {
  if (board_ != nullptr) board_->RequestRepaint(index_);
}

PaneBoard::PaneBoard(int pane_count) {
  const int n = pane_count > 0 ? pane_count : 0;
  pending_ = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto pane = std::make_unique<PaneBuffer>();
    pane->board_ = this;
    pane->index_ = i;
    panes_.push_back(std::move(pane));
    pending_[i].store(false);
  }
}

PaneBuffer* PaneBoard::Pane(int index) {
  if (index < 0 || index >= PaneCount()) return nullptr;
  return panes_[static_cast<size_t>(index)].get();
}

void PaneBoard::SetRepaintHandler(RepaintHandler handler) {
  std::lock_guard<std::mutex> lock(handler_mu_);
  handler_ = std::move(handler);
}

void PaneBoard::MarkPainted(int index) {
  if (index >= 0 && index < PaneCount()) pending_[index].store(false);
}

bool PaneBoard::RepaintPending(int index) const {
  return index >= 0 && index < PaneCount() && pending_[index].load();
}

// Unchecked index: it comes only from a pane's own index_, which the constructor sets within
// range.
void PaneBoard::RequestRepaint(int index) {
  if (pending_[index].exchange(true)) return;  // one request until painted
  // The handler is called while handler_mu_ is held, which is what lets SetRepaintHandler promise
  // that the old handler has finished.
  std::lock_guard<std::mutex> lock(handler_mu_);
  if (handler_) {
    handler_(index);
  } else {
    pending_[index].store(false);  // nobody to paint: a later handler is asked afresh
  }
}

}  // namespace gfx
