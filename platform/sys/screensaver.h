// The screen saver and the display's power state, as the login dialog turns
// them off for the console's session and the main dialog's shut-down puts
// them back.
//
// The real control holds the screen saver through the X screen-saver
// extension on a connection of its own: the X server lets go of such a hold
// when the connection closes, so the hold ends with the process however the
// process ends (an orderly exit, a signal, a crash), and no helper process
// is started for it. Without a display (headless) or without the extension
// nothing is held. Tests install a recording control (tests/support).
// Thread: the UI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

struct xcb_connection_t;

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

// While the saver is switched off or the display is to stay on, the X
// server's screen saver (and with it the display's power saving) is
// suspended for this client; when neither is wanted any more, or the
// connection closes, it runs again. The saver reads as enabled when the
// server has a saver timeout and this control does not hold it.
// Owns its X connection, opened at the first use.
class XScreenSaverControl : public ScreenSaverControl {
 public:
  using Log = std::function<void(const std::string& line)>;

  // display: the X display ("" for $DISPLAY), nullopt for none. log hears,
  // once, why nothing can be held.
  XScreenSaverControl(std::optional<std::string> display, Log log);
  // Closes the connection, which ends a hold.
  ~XScreenSaverControl() override;
  XScreenSaverControl(const XScreenSaverControl&) = delete;
  XScreenSaverControl& operator=(const XScreenSaverControl&) = delete;

  bool IsScreenSaverActive() override;
  void SetScreenSaverActive(bool active) override;
  void KeepDisplayOn(bool on) override;

 private:
  // The connection; null when there is none or it failed.
  xcb_connection_t* Connection();
  void Update();
  void CannotHold(const std::string& why);

  std::optional<std::string> display_;
  Log log_;
  xcb_connection_t* connection_ = nullptr;
  bool opened_ = false;       // the connection was tried
  bool can_suspend_ = false;  // the server has the extension's suspend
  bool told_ = false;         // log heard why nothing is held
  bool held_ = false;
  bool saver_off_ = false;
  bool keep_on_ = false;
};

// Installs the control the console uses; nullptr restores the default, which
// has no display and holds nothing. The installed control must outlive its
// installation.
void InstallScreenSaverControl(ScreenSaverControl* control);
ScreenSaverControl& ScreenSaver();

}  // namespace sys
