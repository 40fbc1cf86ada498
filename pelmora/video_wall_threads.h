// The two worker threads of a running video call's wall:
// - the caption thread writes each member's name and the current time into
//   the pane of the slot that shows that member (every caption period);
// - the tile refresh thread asks every pane to be repainted while the page
//   has asked for a refresh (every refresh period; see TileRefreshPass).
// Both write only into the wall's pane board (locked buffers, shared with
// the wall), never into a window.
//
// Threads: Start and Stop on the UI thread. The threads run until Stop, or
// until the call's active flag (borrowed, owned by the main dialog, which
// outlives this object) is cleared; Stop wakes and joins them, so the maps
// and the board they read can be cleared or let go right after it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/gfx/pane_buffer.h"

namespace pelmora {

// The refresh thread's pass rule, process-wide: a pass refreshes the tiles
// while the refresh flag is set, and the flag is cleared at the pass the
// counter reaches 1. So the first refresh asked for in the process's life
// runs on two passes, every later one on one.
class TileRefreshPass {
 public:
  // One pass: true when the tiles are to be refreshed now.
  bool Step(std::atomic<bool>& tile_refresh);

 private:
  int counter_ = 0;
};
TileRefreshPass& ProcessTileRefreshPass();

class VideoWallThreads {
 public:
  struct Wall {
    std::shared_ptr<gfx::PaneBoard> board;
    int tile_count = 0;
    int main_width = 0;  // the main window's size (caption positions)
    int main_height = 0;
  };
  struct Periods {
    std::chrono::milliseconds caption{5};
    std::chrono::milliseconds refresh{10000};
  };

  VideoWallThreads() = default;
  ~VideoWallThreads() { Stop(); }
  VideoWallThreads(const VideoWallThreads&) = delete;
  VideoWallThreads& operator=(const VideoWallThreads&) = delete;

  // Starts both threads (any running ones are stopped first).
  void Start(Wall wall, Periods periods, const std::atomic<bool>& active, std::atomic<bool>& tile_refresh);
  // Wakes and joins both; idempotent.
  void Stop();
  bool Running() const { return caption_thread_.joinable(); }

  // One caption pass: every caption source of a slot the board has gets its
  // member's caption. Any thread; tests call it directly.
  static void WriteCaptions(const Wall& wall, std::time_t now);

 private:
  void CaptionLoop(Wall wall, std::chrono::milliseconds period, const std::atomic<bool>* active);
  void RefreshLoop(Wall wall, std::chrono::milliseconds period, const std::atomic<bool>* active,
                   std::atomic<bool>* tile_refresh);
  // Sleeps up to period; true when asked to stop.
  bool Sleep(std::chrono::milliseconds period);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread caption_thread_;
  std::thread refresh_thread_;
};

}  // namespace pelmora
