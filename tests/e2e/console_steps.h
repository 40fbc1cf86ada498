// Steps of a user at the console that both whole-program tests take: log in
// through the login dialog, and look at the console's window until it shows
// the page. Both windows are titled "PTT".
//
// Used from the test's thread only; borrows the desktop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/e2e/x_desktop.h"

namespace e2e {

inline constexpr const char* kConsoleTitle = "PTT";

// Waits for the login dialog (filled in from the environment) and presses
// Return in it until it goes (again only when a press was missed). False
// when no dialog came, it stayed, or running() turned false.
inline bool LogIn(XDesktop& desktop, const std::function<bool()>& running, std::chrono::seconds limit = 120s) {
  std::vector<Window> shown;
  if (!WaitFor([&] { return !(shown = desktop.Viewable(kConsoleTitle)).empty() || !running(); }, limit) ||
      shown.empty())
    return false;
  const Window dialog = shown.front();
  return WaitFor(
             [&] {
               if (!running()) return true;
               const std::vector<Window> now = desktop.Viewable(kConsoleTitle);
               if (std::find(now.begin(), now.end(), dialog) == now.end()) return true;
               desktop.PressKey(dialog, XK_Return);
               return false;
             },
             limit, 5s) &&
         running();
}

// Whether a picture shows something: more than a few colours and some
// contrast, unlike an empty or single-colour window.
inline bool ShowsSomething(const Picture& p) { return DistinctColours(p) > 32 && BrightnessSpread(p) > 10.0; }

// The console's main window (the largest one titled "PTT") once it shows
// something (the page paints a moment after it has loaded); the last
// picture taken when it never did, nullopt when there was none.
inline std::optional<Picture> LookAtConsole(XDesktop& desktop, Window* window, std::chrono::seconds limit = 60s) {
  std::optional<Picture> picture;
  WaitFor(
      [&] {
        const std::vector<Window> shown = desktop.Viewable(kConsoleTitle);
        if (shown.empty()) return false;
        *window = shown.front();
        picture = desktop.Grab(*window);
        return picture && ShowsSomething(*picture);
      },
      limit, 250ms);
  return picture;
}

}  // namespace e2e
