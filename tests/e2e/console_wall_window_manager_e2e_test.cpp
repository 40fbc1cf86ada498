// The video wall and the SOS video's window under a real window manager
// (openbox on the test's private Xvfb display), with the console against
// the demo service:
// - the manager's title bar leaves the maximised main window an inside
//   smaller than the screen; a 16-pane wall the page opens is laid out for
//   that inside, so that its last row of tiles ends inside the window (its
//   lower frame and the wall below it, both white, show on the window's last
//   row), and it follows the inside when the manager puts the window back
//   and sizes it;
// - the SOS video's window, opened by the OK of the SOS question, closes on
//   the manager's close (wmctrl -c, as its title bar's button does), which
//   ends the SOS video as the window's own close does (the console closes
//   the call at the PTT server).
// Every wait has a deadline, a watchdog ends a stuck run, and every child
// process is ended on the way out.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tests/e2e/child_process.h"
#include "tests/e2e/console_under_openbox.h"
#include "tests/e2e/sim_web.h"
#include "tests/e2e/x_desktop.h"
#include "tests/support/watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::ChildProcess;
using e2e::ConsoleUnderOpenbox;
using e2e::SimJson;
using e2e::SimWeb;
using e2e::WaitFor;

constexpr const char* kSosTitle = "sos alarm video";

// The UserCloseGroupCallReq the PTT server has had from the console.
int CallCloses(int web_port) {
  int n = 0;
  for (const Json::Value& c : SimJson(web_port, "/sim/received")) n += c["name"].asString() == "UserCloseGroupCallReq";
  return n;
}

// The pixel's highest channel.
int Lightness(const e2e::Picture& p, int x, int y) {
  const size_t i = (static_cast<size_t>(y) * p.width + x) * 3;
  return std::max({p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]});
}

// Whether the last row of tiles of a 16-pane wall laid out for the
// picture's size ends inside it: below the middle of each of the four tile
// columns, the tile's inside (dark: the placeholder, or a member's video)
// shows within the picture's last 40 rows, and the picture's last row is
// white (the tiles' lower frame, or the wall below them). A wall laid out
// for more rows than the inside has shows its last tiles' inside on the last
// row instead; a window not covered by the wall shows no dark there.
bool LastTilesEndInside(const e2e::Picture& p) {
  const int left = p.width / 5, tile = p.width / 5;
  for (int c = 0; c < 4; ++c) {
    const int x = left + c * tile + tile / 2;
    if (Lightness(p, x, p.height - 1) < 240) return false;
    bool dark = false;
    for (int y = p.height - 40; y < p.height - 1 && !dark; ++y) dark = Lightness(p, x, y) < 150;
    if (!dark) return false;
  }
  return true;
}

// Whether the page column left of the tiles shows the wall's page (dark,
// unlike the white wall beneath it) at its middle.
bool PageColumnShown(const e2e::Picture& p) { return Lightness(p, p.width / 10, p.height / 2) < 150; }

TEST_F(ConsoleUnderOpenbox, TheWallIsLaidOutForTheWindowsInsideAndFollowsIt) {
  ASSERT_NO_FATAL_FAILURE(Start("console-wall-window-manager-e2e"));
  const std::pair<int, int> maximised = desktop_->Size(main_);
  ASSERT_LT(maximised.second, kScreenHeight) << "the window manager took nothing of the screen's height";
  ASSERT_EQ(SimWeb(web_, "/sim/page?action=video-call&members=2001;2002&panes=16", "POST"), "{\"ok\":true}");
  std::optional<e2e::Picture> seen;
  const auto wall_fits = [&](std::pair<int, int> inside) {
    seen = desktop_->Grab(main_);
    return seen && std::pair{seen->width, seen->height} == inside && LastTilesEndInside(*seen) &&
           PageColumnShown(*seen);
  };
  EXPECT_TRUE(WaitFor([&] { return wall_fits(maximised); }, 60s))
      << "maximised at " << e2e::SizeText(maximised) << ": the last tiles run past the window's inside; console log:\n"
      << Log();
  if (seen) e2e::SavePng(*seen, work_ / "wall-maximised.png");

  // Put back and sized, as dragging its border does: the wall follows.
  desktop_->SetMaximised(main_, false);
  ASSERT_TRUE(WaitFor([&] { return !desktop_->Maximised(main_); }, 60s)) << "the window stays maximised";
  const std::pair<int, int> sized{1000, 700};
  desktop_->Resize(main_, sized.first, sized.second);
  EXPECT_TRUE(WaitFor([&] { return wall_fits(sized); }, 60s))
      << "sized to " << e2e::SizeText(sized) << ": the wall did not follow the window's inside";
  if (seen) e2e::SavePng(*seen, work_ / "wall-sized.png");
}

TEST_F(ConsoleUnderOpenbox, TheSosVideosWindowClosesFromTheWindowManagerAndEndsTheVideo) {
  ASSERT_NO_FATAL_FAILURE(Start("console-sos-window-manager-e2e"));
  ASSERT_EQ(SimWeb(web_, "/sim/sos?member=2001", "POST"), "{\"ok\":true}");
  // The question (a box titled "Warn"): Return is its OK.
  std::vector<Window> sos;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (!(sos = desktop_->Viewable(kSosTitle)).empty()) return true;
        for (Window box : desktop_->Viewable("Warn")) desktop_->PressKey(box, XK_Return);
        return false;
      },
      60s, 1s))
      << "no SOS video window; console log:\n" << Log();
  const int closes = CallCloses(web_);

  ChildProcess wmctrl({{"/usr/bin/wmctrl", "-c", kSosTitle},
                       e2e::EnvironmentWith(work_, {{"DISPLAY", display_->Name()}}),
                       work_ / "wmctrl.log",
                       {}});
  ASSERT_TRUE(wmctrl.Started());
  ASSERT_EQ(wmctrl.WaitExit(30s), std::optional<int>(0)) << e2e::ReadFile(work_ / "wmctrl.log");
  EXPECT_TRUE(WaitFor([&] { return desktop_->Viewable(kSosTitle).empty(); }, 60s))
      << "the SOS video's window stays after the window manager's close; console log:\n" << Log();
  EXPECT_TRUE(WaitFor([&] { return CallCloses(web_) > closes; }, 60s))
      << "the SOS video's call was not closed; console log:\n" << Log();
  EXPECT_TRUE(console_->Running());
}

}  // namespace
