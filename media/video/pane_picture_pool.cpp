/*
 * Lends pane pictures out as shared_ptrs whose deleter hands them back to a spare list guarded by
 * mu_. Take reuses the newest spare, reshapes it and captures the pool in the deleter; Return
 * keeps it only while fewer than keep_ spares are held, and frees it otherwise.
 */
#include "media/video/pane_picture_pool.h"

#include <cstdint>

namespace media {

PanePicturePool::PanePicturePool(size_t keep) : keep_(keep) {}

std::shared_ptr<gfx::PanePicture> PanePicturePool::Take(int width, int height) {
  std::unique_ptr<gfx::PanePicture> picture;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!spares_.empty()) {
      picture = std::move(spares_.back());
      spares_.pop_back();
    }
  }
  // A negative width or height counts as 0 here, so wanted is 0 and any spare with allocated
  // pixels is replaced; Reshape alone decides whether the size is refused.
  const size_t wanted = static_cast<size_t>(gfx::PanePicture::StrideFor(width > 0 ? width : 0)) *
                        static_cast<size_t>(height > 0 ? height : 0);
  // A spare made for a much larger pane would keep its memory for good.
  if (!picture || picture->pixels.capacity() > 2 * wanted) picture = std::make_unique<gfx::PanePicture>();
  if (!picture->Reshape(width, height)) return nullptr;
  picture->stamp = 0;
  // shared_from_this throws std::bad_weak_ptr unless a shared_ptr already owns the pool.
  std::shared_ptr<PanePicturePool> self = shared_from_this();
  return std::shared_ptr<gfx::PanePicture>(picture.release(),
                                           [self](gfx::PanePicture* done) { self->Return(done); });
}

size_t PanePicturePool::Spares() const {
  std::lock_guard<std::mutex> lock(mu_);
  return spares_.size();
}

void PanePicturePool::Return(gfx::PanePicture* picture) {
  std::unique_ptr<gfx::PanePicture> owned(picture);
  std::lock_guard<std::mutex> lock(mu_);
  if (spares_.size() < keep_) spares_.push_back(std::move(owned));
}

}  // namespace media
