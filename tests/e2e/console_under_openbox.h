// A fixture for the whole-program tests under a real window manager:
// openbox on a private Xvfb display of 1280 x 1024, the demo service
// (pelmora-sim, its schedule off) and the console (pelmora) against it,
// logged in through the login dialog, with its page started and its main
// window shown maximised, at the inside the manager settled on. The run's
// files (logs, and what the test saves) stay in the build folder under the
// run's name. A watchdog ends a stuck run; every child process is ended on
// the way out.
//
// Used from the test's thread only. The fixture owns the display, the
// manager, the service and the console.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/e2e/console_steps.h"
#include "tests/e2e/sim_web.h"
#include "tests/e2e/x_desktop.h"
#include "tests/support/watchdog.h"

namespace e2e {

class ConsoleUnderOpenbox : public ::testing::Test {
 protected:
  static constexpr int kScreenWidth = 1280, kScreenHeight = 1024;

  // run: the name of the run's folder in the build folder.
  void Start(const std::string& run) {
    const std::filesystem::path bin = PELMORA_TEST_BINARY_DIR;
    const std::filesystem::path console = bin / "pelmora" / "pelmora";
    const std::filesystem::path simulator = bin / "tools" / "sim" / "pelmora-sim";
    ASSERT_TRUE(std::filesystem::exists(console) && std::filesystem::exists(simulator))
        << "build pelmora and pelmora-sim first";
    const std::filesystem::path manager = "/usr/bin/openbox";
    ASSERT_TRUE(std::filesystem::exists(manager))
        << "the window manager openbox is missing (scripts/install-deps installs it)";
    work_ = bin / run;
    FreshRunFolder(work_);

    display_ = std::make_unique<PrivateDisplay>(work_ / "xvfb.log", kScreenWidth, kScreenHeight);
    ASSERT_FALSE(display_->Name().empty()) << "Xvfb did not start: " << ReadFile(work_ / "xvfb.log");
    desktop_ = std::make_unique<XDesktop>(display_->Name());
    ASSERT_TRUE(desktop_->Connected());
    wm_ = std::make_unique<ChildProcess>(ChildProcess::Options{{manager.string(), "--sm-disable"},
                                                               EnvironmentWith(work_, {{"DISPLAY", display_->Name()}}),
                                                               work_ / "openbox.log",
                                                               {}});
    ASSERT_TRUE(wm_->Started());
    ASSERT_TRUE(WaitFor([&] { return desktop_->WindowManagerRuns() || !wm_->Running(); }, 60s) && wm_->Running())
        << "openbox did not take the display: " << ReadFile(work_ / "openbox.log");

    sim_ = std::make_unique<ChildProcess>(
        ChildProcess::Options{{simulator.string(), "--ip", "127.0.0.1", "--web-port", "0", "--lookup-port", "0",
                               "--ptt-port", "0", "--user", "1001:demo", "--demo-schedule", "off"},
                              EnvironmentWith({}),
                              work_ / "sim.log",
                              {}});
    ASSERT_TRUE(sim_->Started());
    std::map<std::string, std::string> ports;
    auto sim_ports = [&] { return ports = SimPorts(ReadFile(work_ / "sim.log")); };
    ASSERT_TRUE(WaitFor([&] { return !sim_ports().empty() || !sim_->Running(); }, 30s) && !ports.empty())
        << ReadFile(work_ / "sim.log");
    web_ = std::stoi(ports["web"]);

    console_ = std::make_unique<ChildProcess>(
        ChildProcess::Options{{console.string()},
                              EnvironmentWith(work_, DemoConsoleChanges(display_->Name(), "null", ports)),
                              work_ / "console.log",
                              {}});
    ASSERT_TRUE(console_->Started());
    ASSERT_TRUE(LogIn(*desktop_, [&] { return console_->Running(); })) << "no login; console log:\n" << Log();
    ASSERT_TRUE(
        WaitFor([&] { return !PageEvents(web_, "external", "I_InitializeOcx").empty() || !console_->Running(); },
                60s) &&
        console_->Running())
        << "the page did not start the console; console log:\n"
        << Log();
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::vector<Window> shown = desktop_->Viewable(kConsoleTitle);
          if (shown.size() != 1) return false;
          main_ = shown.front();
          return desktop_->Maximised(main_) && desktop_->Size(main_).first == kScreenWidth;
        },
        60s))
        << "no single maximised console window";
  }

  void TearDown() override {
    console_.reset();
    sim_.reset();
    wm_.reset();
  }

  std::string Log() { return ReadFile(work_ / "console.log"); }

  testing_support::Watchdog watchdog_{600s, KillAllChildGroups};
  std::filesystem::path work_;
  std::unique_ptr<PrivateDisplay> display_;
  std::unique_ptr<XDesktop> desktop_;
  std::unique_ptr<ChildProcess> wm_, sim_, console_;
  int web_ = 0;
  Window main_ = 0;
};

}  // namespace e2e
