#include "platform/gfx/pane_buffer.h"

#include <cstring>

namespace gfx {

bool PaneBuffer::SetPicture(int width, int height, const uint8_t* bgr, int stride, int draw_width, int draw_height,
                            uint32_t stamp) {
  if (bgr == nullptr || width <= 0 || height <= 0) return false;
  if (static_cast<int64_t>(width) * height > kMaxPanePixels) return false;
  const size_t row = static_cast<size_t>(width) * 3;
  if (stride < 0 || static_cast<size_t>(stride) < row) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_.bgr.resize(row * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
      std::memcpy(state_.bgr.data() + row * y, bgr + static_cast<size_t>(stride) * y, row);
    }
    state_.width = width;
    state_.height = height;
    state_.draw_width = draw_width;
    state_.draw_height = draw_height;
    state_.stamp = stamp;
    state_.blank = false;
    ++state_.pictures;
  }
  Changed();
  return true;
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
    state_.blank = blank;
  }
  Changed();
}

void PaneBuffer::Invalidate() { Changed(); }

PaneSnapshot PaneBuffer::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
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

void PaneBoard::RequestRepaint(int index) {
  if (pending_[index].exchange(true)) return;  // one request until painted
  std::lock_guard<std::mutex> lock(handler_mu_);
  if (handler_) {
    handler_(index);
  } else {
    pending_[index].store(false);  // nobody to paint: a later handler is asked afresh
  }
}

}  // namespace gfx
