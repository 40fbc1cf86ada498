// The screen saver as another X client sees it, for the tests of the
// console's hold on it. On a connection of its own to the display under
// test, the watch sets a one-second saver timeout and reads the server's
// saver state and idle time. While some client holds the saver (the
// screen-saver extension's suspend) it stays off however long the server is
// idle; without a hold it comes on one timeout after the last input or
// reset. The server keeps the timeout while the watch stays connected.
//
// Used from the test's thread only; owns its connection.
#pragma once

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/wait_until.h"

namespace testing_support {

class ScreenSaverWatch {
 public:
  static constexpr uint16_t kTimeoutSeconds = 1;

  explicit ScreenSaverWatch(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (!Connected()) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    SetTimeout(kTimeoutSeconds);
  }
  ~ScreenSaverWatch() { xcb_disconnect(c_); }
  ScreenSaverWatch(const ScreenSaverWatch&) = delete;
  ScreenSaverWatch& operator=(const ScreenSaverWatch&) = delete;

  bool Connected() const { return xcb_connection_has_error(c_) == 0; }
  bool HasExtension() const {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_screensaver_id);
    return ext != nullptr && ext->present;
  }

  // The server's saver timeout in seconds (0: the saver is disabled).
  void SetTimeout(uint16_t seconds) {
    std::free(xcb_request_check(
        c_, xcb_set_screen_saver_checked(c_, seconds, 0, XCB_BLANKING_DEFAULT, XCB_EXPOSURES_DEFAULT)));
  }

  // Turns the saver off and starts the idle time anew, as input does.
  void Reset() { std::free(xcb_request_check(c_, xcb_force_screen_saver_checked(c_, XCB_SCREEN_SAVER_RESET))); }

  // Whether the saver comes on (the server idle one timeout after the last
  // reset with nothing holding it) within the deadline.
  bool ComesOn() {
    return WaitUntil([this] { return Read().on; });
  }

  // Whether the saver is held: after a reset, the server's idle time passes
  // twice the timeout while the saver stays off. The server runs its expired
  // timers before it answers a request, so a saver that was free to come on
  // is on by the time a reply tells of that much idle time.
  bool Held() {
    Reset();
    Info last;
    WaitUntil([&] {
      last = Read();
      return last.on || !last.known || last.idle >= std::chrono::seconds(2 * kTimeoutSeconds);
    });
    return last.known && !last.on && last.idle >= std::chrono::seconds(2 * kTimeoutSeconds);
  }

 private:
  struct Info {
    bool known = false;
    bool on = false;
    std::chrono::milliseconds idle{0};
  };
  Info Read() {
    Info info;
    xcb_screensaver_query_info_reply_t* r =
        xcb_screensaver_query_info_reply(c_, xcb_screensaver_query_info(c_, root_), nullptr);
    if (r == nullptr) return info;
    info.known = true;
    info.on = r->state == XCB_SCREENSAVER_STATE_ON;
    info.idle = std::chrono::milliseconds(r->ms_since_user_input);
    std::free(r);
    return info;
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

}  // namespace testing_support
