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
#include "tests/e2e/console_steps.h"
#include "tests/e2e/sim_web.h"
#include "tests/e2e/x_desktop.h"
#include "tests/support/watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::ChildProcess;
using e2e::WaitFor;

constexpr int kScreenWidth = 1280, kScreenHeight = 1024;

// The size the page reported last: (width, height); (0, 0) before any.
std::pair<int, int> PageSize(int web_port) {
  const std::vector<Json::Value> sizes = e2e::PageEvents(web_port, "view", "size");
  if (sizes.empty()) return {0, 0};
  const Json::Value& a = sizes.back()["args"];
  return {a[0].asInt(), a[1].asInt()};
}

TEST(ConsoleUnderAWindowManager, ThePageFillsTheWindowsInsideAndFollowsItsSize) {
  testing_support::Watchdog watchdog(600s, e2e::KillAllChildGroups);
  const fs::path bin = PELMORA_TEST_BINARY_DIR;
  const fs::path console = bin / "pelmora" / "pelmora";
  const fs::path simulator = bin / "tools" / "sim" / "pelmora-sim";
  ASSERT_TRUE(fs::exists(console) && fs::exists(simulator)) << "build pelmora and pelmora-sim first";
  const fs::path manager = "/usr/bin/openbox";
  ASSERT_TRUE(fs::exists(manager)) << "the window manager openbox is missing (scripts/install-deps installs it)";

  // Everything of this run lives here; it stays after the run for a look at
  // the logs.
  const fs::path work = bin / "console-window-manager-e2e";
  e2e::FreshRunFolder(work);

  e2e::PrivateDisplay display(work / "xvfb.log", kScreenWidth, kScreenHeight);
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start: " << e2e::ReadFile(work / "xvfb.log");
  e2e::XDesktop desktop(display.Name());
  ASSERT_TRUE(desktop.Connected());
  // The manager with its shipped settings (the run's own config folder
  // holds none), and no session manager.
  ChildProcess wm({{manager.string(), "--sm-disable"},
                   e2e::EnvironmentWith(work, {{"DISPLAY", display.Name()}}),
                   work / "openbox.log",
                   {}});
  ASSERT_TRUE(wm.Started());
  ASSERT_TRUE(WaitFor([&] { return desktop.WindowManagerRuns() || !wm.Running(); }, 60s) && wm.Running())
      << "openbox did not take the display: " << e2e::ReadFile(work / "openbox.log");

  ChildProcess sim({{simulator.string(), "--ip", "127.0.0.1", "--web-port", "0", "--lookup-port", "0", "--ptt-port",
                     "0", "--user", "1001:demo", "--demo-schedule", "off"},
                    e2e::EnvironmentWith({}),
                    work / "sim.log",
                    {}});
  ASSERT_TRUE(sim.Started());
  std::map<std::string, std::string> ports;
  auto sim_ports = [&] { return ports = e2e::SimPorts(e2e::ReadFile(work / "sim.log")); };
  ASSERT_TRUE(WaitFor([&] { return !sim_ports().empty() || !sim.Running(); }, 30s) && !ports.empty())
      << e2e::ReadFile(work / "sim.log");
  const int web = std::stoi(ports["web"]);

  ChildProcess pelmora({{console.string()},
                        e2e::EnvironmentWith(work, e2e::DemoConsoleChanges(display.Name(), "null", ports)),
                        work / "console.log",
                        {}});
  ASSERT_TRUE(pelmora.Started());
  auto console_log = [&] { return e2e::ReadFile(work / "console.log"); };
  ASSERT_TRUE(e2e::LogIn(desktop, [&] { return pelmora.Running(); })) << "no login; console log:\n" << console_log();
  ASSERT_TRUE(WaitFor([&] { return PageSize(web) != std::pair{0, 0} || !pelmora.Running(); }, 60s) &&
              pelmora.Running())
      << "the page never came; console log:\n" << console_log();

  // The main window: the largest one titled "PTT" once the login dialog has
  // gone.
  Window main_window = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<Window> shown = desktop.Viewable(e2e::kConsoleTitle);
        if (shown.size() != 1) return false;
        main_window = shown.front();
        return true;
      },
      60s))
      << "no single console window";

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
  const std::optional<int> exit_code = pelmora.WaitExit(60s);
  ASSERT_TRUE(exit_code) << "the console did not end after its window was closed; log:\n" << console_log();
  EXPECT_EQ(*exit_code, 0) << console_log();
  EXPECT_TRUE(WaitFor([&] { return !pelmora.GroupAlive(); }, 30s)) << "a process of the console outlived it";
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.WaitExit(30s), std::optional<int>(0));
}

}  // namespace
