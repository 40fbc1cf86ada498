// CVideoDlg: a spare dialog that plays one video stream on a nine-tile video
// wall of its own. It is made for the main dialog: one second after it opens
// it opens the stream from the main dialog's current media server, with the
// user's own id and the call partner's id, and draws it into its wall. The
// wall fills the dialog but for a column on the right and a strip at the
// bottom, where the template's six static texts sit; a resize scales the
// texts with the dialog.
//
// Threads: UI thread only; the stream's receive thread reaches the wall only
// through the wall's pane board (video_wall.h).
//
// Ownership: the main dialog is borrowed and must outlive the dialog's
// window (it owns that window: the window goes with it). The dialog owns its
// wall, its texts and its stream; the stream is closed as soon as the wall's
// window starts to go, whichever way the dialog ends (OK, Cancel, close, its
// owner going, the object going), so nothing is drawn for a wall that is gone.
// One window per object: the wall is laid out once.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>

#include "pelmora/dialog_template.h"
#include "pelmora/video_wall.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"

namespace pelmora {

class CPelmoraDlg;

// rect scaled from a window of reference's size to width x height: left and
// right times width / the reference's width, top and bottom times height /
// its height, in integer arithmetic. nullopt while the reference has no
// width or no height (its size is not known yet).
std::optional<ui::Rect> ScaleToSize(ui::Rect rect, ui::Rect reference, int width, int height);

class CVideoDlg : public ui::Dialog {
 public:
  static constexpr uint32_t kStartTimer = 1;
  static constexpr uint32_t kStartPeriodMs = 1000;
  static constexpr int kTileCount = 9;
  // The tiles start right of the wall's page column.
  static constexpr int kTileLeft = 400;
  // What the wall leaves of the dialog: a column on the right, a strip below.
  static constexpr int kWallMarginRight = 180;
  static constexpr int kWallMarginBottom = 100;
  // The size the stream draws its pictures at.
  static constexpr int kDisplayWidth = 432;
  static constexpr int kDisplayHeight = 576;

  explicit CVideoDlg(CPelmoraDlg& parent);
  ~CVideoDlg() override;

  // Makes the window (owned by the main dialog) with its texts, initialises
  // it and shows it; the main dialog's loop delivers its messages. False when
  // the object had its window already or the main dialog has none.
  bool CreateModeless();
  bool OnInitDialog() override;

  bool Started() const { return started_; }
  // The key of the stream the dialog opened (0: none open).
  int32_t StreamKey() const { return stream_key_; }
  // The dialog's window as it was when the video started.
  ui::WindowId VideoWindow() const { return video_window_; }
  // The size the next resize scales the texts from.
  ui::Rect LayoutSize() const { return layout_size_; }
  int ClientWidth() const { return client_width_; }
  int ClientHeight() const { return client_height_; }
  CPanel& Wall() { return wall_; }

 private:
  void CreateTexts();
  intptr_t OnTimer(intptr_t id);
  intptr_t OnSize(intptr_t type, intptr_t size);
  void StartVideo();
  // Closes the dialog's stream; safe to repeat.
  void ReleaseStream();

  CPelmoraDlg& parent_;
  bool created_once_ = false;
  ui::WindowId video_window_ = 0;
  bool started_ = false;
  ui::Rect layout_size_;
  int client_width_ = 0;
  int client_height_ = 0;
  int32_t stream_key_ = 0;
  CPanel wall_;
  std::array<ui::Label, std::size(kWideDialogTexts)> texts_;  // by kWideDialogTexts
};

}  // namespace pelmora
