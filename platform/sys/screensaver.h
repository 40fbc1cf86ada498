// The screen saver and the display's power state, as the login dialog turns
// them off for the console's session and the main dialog's shut-down puts
// them back.
//
// The real control drives xdg-screensaver (when it is not installed, the
// screen saver reads as inactive and nothing is changed). Tests install a
// recording control (tests/support). Thread: the UI thread.
#pragma once

#include <cstdint>

#include "platform/sys/command_runner.h"

namespace sys {

class ScreenSaverControl {
 public:
  virtual ~ScreenSaverControl() = default;
  // Whether the screen saver is enabled in this session.
  virtual bool IsScreenSaverActive() = 0;
  // Enables or disables the screen saver for this session only.
  virtual void SetScreenSaverActive(bool active) = 0;
  // true: the display and the system are needed continuously; false: that
  // request ends.
  virtual void KeepDisplayOn(bool on) = 0;
};

// xdg-screensaver: "status" tells whether the saver is enabled; while the
// saver is switched off or the display is to stay on, the session is held
// with "suspend <window>", and "resume <window>" lets go. The window is the
// one given by SetWindow (an X window id), else the root window.
class XdgScreenSaver : public ScreenSaverControl {
 public:
  explicit XdgScreenSaver(CommandRunner runner = RunCommand) : run_(std::move(runner)) {}
  void SetWindow(uint64_t x_window_id) { window_ = x_window_id; }

  bool IsScreenSaverActive() override;
  void SetScreenSaverActive(bool active) override;
  void KeepDisplayOn(bool on) override;

 private:
  void Update();
  uint64_t WindowToHold();

  CommandRunner run_;
  uint64_t window_ = 0;
  uint64_t held_window_ = 0;  // the window of the current suspend, 0 when none
  bool saver_off_ = false;
  bool keep_on_ = false;
};

// nullptr restores the real control.
void InstallScreenSaverControl(ScreenSaverControl* control);
ScreenSaverControl& ScreenSaver();

}  // namespace sys
