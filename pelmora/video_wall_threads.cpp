/*
 * Runs a wall's caption and tile refresh workers. Start spawns both, and each loops while the
 * borrowed active flag holds: it does one pass, then sleeps on a condition variable that Stop
 * signals. The caption pass reads a snapshot of member names and the video slots' caption sources,
 * and writes text and position into the board's panes. The refresh pass asks the process-wide
 * TileRefreshPass whether to invalidate every pane.
 */
#include "pelmora/video_wall_threads.h"

#include <ctime>

#include "media/video/video_slots.h"
#include "pelmora/shell_support.h"
#include "pelmora/video_wall.h"

namespace pelmora {

bool TileRefreshPass::Step(std::atomic<bool>& tile_refresh) {
  if (!tile_refresh.load()) return false;
  // Trace: with the counter at 0, the first set flag gives a pass and leaves the counter at 1. The
  // next pass finds 1, clears the flag and refreshes once more. From then on the counter rests at
  // 1, so any later request is cleared on its first pass.
  if (counter_ == 1) {
    tile_refresh.store(false);
    counter_ = 0;
  }
  ++counter_;
  return true;
}

TileRefreshPass& ProcessTileRefreshPass() {
  // Only the refresh thread steps it; one such thread runs at a time.
  static TileRefreshPass pass;
  return pass;
}

void VideoWallThreads::Start(Wall wall, Periods periods, const std::atomic<bool>& active,
                             std::atomic<bool>& tile_refresh) {
  Stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // stop_ is cleared only after Stop has joined the old threads; if it stayed set, the new
    // threads would leave at their first sleep.
    stop_ = false;
  }
  // Each lambda gets its own copy of the wall, so each thread holds a share of the board; the two
  // flags are borrowed by pointer.
  caption_thread_ = std::thread([this, wall, period = periods.caption, a = &active] { CaptionLoop(wall, period, a); });
  refresh_thread_ = std::thread([this, wall, period = periods.refresh, a = &active, r = &tile_refresh] {
    RefreshLoop(wall, period, a, r);
  });
}

void VideoWallThreads::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Setting the flag under the mutex means a thread between its predicate check and its wait
    // cannot miss the notify.
    stop_ = true;
  }
  cv_.notify_all();
  if (caption_thread_.joinable()) caption_thread_.join();
  if (refresh_thread_.joinable()) refresh_thread_.join();
}

bool VideoWallThreads::Sleep(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns true when stop_ is set at wake-up, whether by a notify or at the timeout; a plain
  // timeout returns false.
  return cv_.wait_for(lock, period, [this] { return stop_; });
}

void VideoWallThreads::WriteCaptions(const Wall& wall, std::time_t now) {
  if (!wall.board) return;
  // One snapshot per pass, so every caption in a pass comes from a single state of the name map.
  const auto names = MemberNames().Snapshot();
  for (const auto& [slot, source] : media::VideoSlots().CaptionSources()) {
    gfx::PaneBuffer* pane = wall.board->Pane(slot);
    if (pane == nullptr) continue;  // no tile for the slot
    std::optional<std::wstring> name;
    // A source with no name leaves name empty, and CaptionText then clears that pane's caption.
    if (auto it = names.find(source); it != names.end()) name = it->second;
    const CaptionPoint at = CaptionPosition(wall.tile_count, slot, wall.main_width, wall.main_height);
    pane->SetCaption(CaptionText(name, now), at.x, at.y);
  }
}

void VideoWallThreads::CaptionLoop(Wall wall, std::chrono::milliseconds period, const std::atomic<bool>* active) {
  while (active->load()) {
    // One timestamp per pass, shared by every caption written in it.
    WriteCaptions(wall, std::time(nullptr));
    if (Sleep(period)) break;
  }
}

void VideoWallThreads::RefreshLoop(Wall wall, std::chrono::milliseconds period, const std::atomic<bool>* active,
                                   std::atomic<bool>* tile_refresh) {
  while (active->load()) {
    // Step runs before the board test, so the pass still counts toward clearing the flag when
    // there is no board.
    if (ProcessTileRefreshPass().Step(*tile_refresh) && wall.board) {
      for (int i = 0; i < wall.board->PaneCount(); ++i) wall.board->Pane(i)->Invalidate();
    }
    if (Sleep(period)) break;
  }
}

}  // namespace pelmora
