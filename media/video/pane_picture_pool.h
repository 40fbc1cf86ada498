// PanePicturePool: the pictures a video stream's decode workers make for the
// wall's panes, used again instead of allocated for every frame. A picture
// the size of a pane is megabytes; a fresh one each frame costs a page fault
// for every 4 kB of it on first write (and the pages go back to the system
// when it is freed), which is more than decoding the frame. A picture taken
// here comes back to the pool when its last holder (the worker, the pane or
// a snapshot being painted) lets go of it, so it is never written while
// anyone still reads it.
//
// Threads: Take on the decode workers; pictures come back on whichever
// thread drops the last reference (a worker, or the UI thread after a
// paint). One lock, a leaf, guards the spares. Created by make_shared only:
// every picture taken holds the pool, so the pool outlives the stream that
// made it for as long as a pane shows one of its pictures. Owns its spares.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gfx/pane_buffer.h"

namespace media {

class PanePicturePool : public std::enable_shared_from_this<PanePicturePool> {
 public:
  // keep: the most spares held back for later frames; more are freed.
  explicit PanePicturePool(size_t keep);
  PanePicturePool(const PanePicturePool&) = delete;
  PanePicturePool& operator=(const PanePicturePool&) = delete;

  // A picture nobody else holds, reshaped to width x height (a spare when
  // one fits, else a new one); null for a size Reshape refuses. Its pixels
  // are whatever the last frame left: the caller writes all of them.
  std::shared_ptr<gfx::PanePicture> Take(int width, int height);

  // Pictures held back now.
  size_t Spares() const;

 private:
  void Return(gfx::PanePicture* picture);

  const size_t keep_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<gfx::PanePicture>> spares_;
};

}  // namespace media
