// The console under a real window manager (openbox on the test's private
// Xvfb display), against the demo service: the manager's title bar makes a
// maximised window's inside smaller than the screen, and the page must fill
// that inside, not the screen, or its bottom lies outside the window. The
// test logs in, waits for the main window to be shown maximised, and
// compares the size the page is shown at (the demo page reports its
// viewport at its start and on each change) with the window's inside as the
// manager gave it; then it asks the manager to put the window back and size
// it, and to maximise it again, and the page must follow each time. Every
// wait has a deadline, a watchdog ends a stuck run, and every child process
// is ended on the way out.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "tests/e2e/child_process.h"
#include "tests/e2e/console_under_openbox.h"
#include "tests/e2e/sim_web.h"
#include "tests/e2e/x_desktop.h"
#include "tests/support/watchdog.h"

namespace {

using namespace std::chrono_literals;
using e2e::ConsoleUnderOpenbox;
using e2e::WaitFor;

// The size the page reported last: (width, height); (0, 0) before any.
std::pair<int, int> PageSize(int web_port) {
  const std::vector<Json::Value> sizes = e2e::PageEvents(web_port, "view", "size");
  if (sizes.empty()) return {0, 0};
  const Json::Value& a = sizes.back()["args"];
  return {a[0].asInt(), a[1].asInt()};
}

TEST_F(ConsoleUnderOpenbox, ThePageFillsTheWindowsInsideAndFollowsItsSize) {
  ASSERT_NO_FATAL_FAILURE(Start("console-window-manager-e2e"));
  const int web = web_;
  e2e::XDesktop& desktop = *desktop_;
  const Window main_window = main_;

  // The page and the window's inside agree, whatever size the manager
  // settles on; how each looked last, for a failure's message.
  std::pair<int, int> inside, page;
  const auto page_fills_the_inside = [&] {
    inside = desktop.Size(main_window);
    page = PageSize(web);
    return page == inside;
  };

  // Shown maximised: the title bar takes its part of the screen.
  ASSERT_TRUE(WaitFor([&] { return page_fills_the_inside() && inside.first == kScreenWidth; }, 60s))
      << "maximised: the window's inside is " << e2e::SizeText(inside) << ", the page is shown at " << e2e::SizeText(page);
  EXPECT_LT(inside.second, kScreenHeight) << "the window manager took nothing of the screen's height";
  const std::pair<int, int> maximised = inside;
  std::printf("maximised: inside %s of a %dx%d screen, page %s\n", e2e::SizeText(inside).c_str(), kScreenWidth,
              kScreenHeight, e2e::SizeText(page).c_str());

  // Put back, then sized as dragging its border would.
  ASSERT_TRUE(desktop.Maximised(main_window));
  desktop.SetMaximised(main_window, false);
  ASSERT_TRUE(WaitFor([&] { return !desktop.Maximised(main_window); }, 60s)) << "the window stays maximised";
  const std::pair<int, int> sized{900, 600};
  desktop.Resize(main_window, sized.first, sized.second);
  EXPECT_TRUE(WaitFor([&] { return page_fills_the_inside() && inside == sized; }, 60s))
      << "sized: the window's inside is " << e2e::SizeText(inside) << ", the page is shown at " << e2e::SizeText(page);

  // Maximised again.
  desktop.SetMaximised(main_window, true);
  EXPECT_TRUE(WaitFor([&] { return desktop.Maximised(main_window) && page_fills_the_inside() && inside == maximised; },
                      60s))
      << "maximised again: the window's inside is " << e2e::SizeText(inside) << ", the page is shown at " << e2e::SizeText(page);

  desktop.RequestClose(main_window);
  const std::optional<int> exit_code = console_->WaitExit(60s);
  ASSERT_TRUE(exit_code) << "the console did not end after its window was closed; log:\n" << Log();
  EXPECT_EQ(*exit_code, 0) << Log();
  EXPECT_TRUE(WaitFor([&] { return !console_->GroupAlive(); }, 30s)) << "a process of the console outlived it";
  sim_->Signal(SIGTERM);
  EXPECT_EQ(sim_->WaitExit(30s), std::optional<int>(0));
}

}  // namespace
