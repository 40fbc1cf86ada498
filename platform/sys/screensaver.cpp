/*
 * Suspends the X server's screen saver for this client while the saver is switched off or the
 * display must stay on. SetScreenSaverActive and KeepDisplayOn record a wish and call Update.
 * Update compares the wish with held_ and sends a checked suspend request on the connection that
 * Connection opens lazily, at most once. A missing display, a failed connection, a missing
 * extension or a refused request is logged once through CannotHold and leaves held_ unchanged.
 * ScreenSaver() answers the installed control, or a local one with no display.
 */
#include "platform/sys/screensaver.h"

#include <fcntl.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>

namespace sys {

namespace {

std::atomic<ScreenSaverControl*> g_control{nullptr};

// The extension's suspend request came with its version 1.1.
bool ServerCanSuspend(xcb_connection_t* c) {
  // An absent extension or a server below 1.1 reads as unable: 1.0 gives false, while 1.1 or 2.0
  // gives true.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_screensaver_id);
  if (ext == nullptr || !ext->present) return false;
  xcb_screensaver_query_version_reply_t* version =
      xcb_screensaver_query_version_reply(c, xcb_screensaver_query_version(c, 1, 1), nullptr);
  if (version == nullptr) return false;
  const bool ok = version->server_major_version > 1 ||
                  (version->server_major_version == 1 && version->server_minor_version >= 1);
  std::free(version);
  return ok;
}

}  // namespace

XScreenSaverControl::XScreenSaverControl(std::optional<std::string> display, Log log)
    : display_(std::move(display)), log_(std::move(log)) {}

XScreenSaverControl::~XScreenSaverControl() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

void XScreenSaverControl::CannotHold(const std::string& why) {
  if (told_) return;
  told_ = true;
  if (log_) log_("screen saver: " + why + "; it is left as it is");
}

xcb_connection_t* XScreenSaverControl::Connection() {
  // Only the first call tries to connect; after a failure connection_ stays null, so later calls
  // answer nullptr without a retry.
  if (!opened_) {
    opened_ = true;
    if (!display_) {
      CannotHold("no display");
      return nullptr;
    }
    xcb_connection_t* c = xcb_connect(display_->empty() ? nullptr : display_->c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      CannotHold("cannot connect to the display");
      return nullptr;
    }
    // A program the console starts must not inherit the connection: it
    // would keep the hold past the console's end.
    ::fcntl(xcb_get_file_descriptor(c), F_SETFD, FD_CLOEXEC);
    connection_ = c;
    can_suspend_ = ServerCanSuspend(c);
    if (!can_suspend_) CannotHold("the display has no screen-saver extension");
  }
  // A lost connection answers nothing and holds nothing any more.
  if (connection_ != nullptr && xcb_connection_has_error(connection_)) return nullptr;
  return connection_;
}

bool XScreenSaverControl::IsScreenSaverActive() {
  xcb_connection_t* c = Connection();
  if (c == nullptr) return false;
  xcb_get_screen_saver_reply_t* saver = xcb_get_screen_saver_reply(c, xcb_get_screen_saver(c), nullptr);
  if (saver == nullptr) return false;
  // A timeout of 0 means the server's saver is off; while this control holds a suspend, the saver
  // reads as inactive even with a timeout.
  const bool enabled = saver->timeout != 0;
  std::free(saver);
  return enabled && !held_;
}

void XScreenSaverControl::SetScreenSaverActive(bool active) {
  saver_off_ = !active;
  Update();
}

void XScreenSaverControl::KeepDisplayOn(bool on) {
  keep_on_ = on;
  Update();
}

void XScreenSaverControl::Update() {
  const bool want = saver_off_ || keep_on_;
  // A request goes out only on a change, so KeepDisplayOn(true) while the saver is already
  // switched off keeps want true and sends nothing.
  if (want == held_) return;
  xcb_connection_t* c = Connection();
  if (c == nullptr || !can_suspend_) return;
  // Checked, so that the server has taken it when this returns.
  xcb_generic_error_t* error = xcb_request_check(c, xcb_screensaver_suspend_checked(c, want ? 1 : 0));
  if (error != nullptr) {
    std::free(error);
    CannotHold("the display refused the hold");
    return;
  }
  held_ = want;
}

void InstallScreenSaverControl(ScreenSaverControl* control) { g_control.store(control); }

ScreenSaverControl& ScreenSaver() {
  static XScreenSaverControl none(std::nullopt, {});
  ScreenSaverControl* c = g_control.load();
  return c ? *c : none;
}

}  // namespace sys
