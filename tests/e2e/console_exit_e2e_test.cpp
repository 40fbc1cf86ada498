// However the console ends, it leaves nothing behind on the desktop: no
// process of its own (each run is a process group of its own) and no hold on
// the screen saver. Each case starts the real program on a private Xvfb
// display (and, to get past the login, the demo service), sees the console
// hold the saver, ends it one way (the window's close button, Escape in the
// login dialog, SIGTERM, SIGKILL; at the login dialog or at the main dialog) and then waits for
// the group to be gone and for the saver, as another X client sees it, to
// come on again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/e2e/console_steps.h"
#include "tests/e2e/sim_web.h"
#include "tests/e2e/x_desktop.h"
#include "tests/support/screen_saver_watch.h"
#include "tests/support/watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::ChildProcess;
using e2e::WaitFor;

enum class Where { Login, Main };
enum class How { CloseButton, Escape, Term, Kill };

struct Exit {
  const char* name;
  Where where;
  How how;
  int exit_code;  // -1: ended by the signal
};

void PrintTo(const Exit& e, std::ostream* out) { *out << e.name; }

class ConsoleExit : public ::testing::TestWithParam<Exit> {};

TEST_P(ConsoleExit, LeavesNoProcessAndNoHoldOnTheScreenSaver) {
  const Exit& c = GetParam();
  testing_support::Watchdog watchdog(300s, e2e::KillAllChildGroups);
  const fs::path bin = PELMORA_TEST_BINARY_DIR;
  const fs::path console = bin / "pelmora" / "pelmora";
  const fs::path simulator = bin / "tools" / "sim" / "pelmora-sim";
  ASSERT_TRUE(fs::exists(console) && fs::exists(simulator)) << "build pelmora and pelmora-sim first";

  const fs::path work = bin / "console-exit-e2e" / c.name;
  e2e::FreshRunFolder(work);

  e2e::PrivateDisplay display(work / "xvfb.log");
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start: " << e2e::ReadFile(work / "xvfb.log");
  e2e::XDesktop desktop(display.Name());
  ASSERT_TRUE(desktop.Connected());
  testing_support::ScreenSaverWatch saver(display.Name());
  ASSERT_TRUE(saver.Connected());
  ASSERT_TRUE(saver.HasExtension()) << "Xvfb has no MIT-SCREEN-SAVER extension";

  // At the login dialog no simulator runs: the console has no ports to reach.
  std::map<std::string, std::string> ports;
  std::unique_ptr<ChildProcess> sim;
  int web = 0;
  if (c.where == Where::Main) {
    sim = std::make_unique<ChildProcess>(ChildProcess::Options{
        {simulator.string(), "--ip", "127.0.0.1", "--web-port", "0", "--lookup-port", "0", "--ptt-port", "0",
         "--user", "1001:demo", "--demo-schedule", "off"},
        e2e::EnvironmentWith({}),
        work / "sim.log",
        {}});
    ASSERT_TRUE(sim->Started());
    ASSERT_TRUE(WaitFor([&] { return !(ports = e2e::SimPorts(e2e::ReadFile(work / "sim.log"))).empty() ||
                                     !sim->Running(); },
                        30s) &&
                !ports.empty())
        << e2e::ReadFile(work / "sim.log");
    web = std::stoi(ports["web"]);
  }

  ChildProcess pelmora({{console.string()}, e2e::EnvironmentWith(work, e2e::DemoConsoleChanges(display.Name(), "null", ports)), work / "console.log", {}});
  ASSERT_TRUE(pelmora.Started());
  auto console_log = [&] { return e2e::ReadFile(work / "console.log"); };

  // The login dialog holds the saver from the moment it shows.
  std::vector<Window> shown;
  ASSERT_TRUE(WaitFor([&] { return !(shown = desktop.Viewable(e2e::kConsoleTitle)).empty() || !pelmora.Running(); },
                      120s) &&
              !shown.empty())
      << "no login dialog; console log:\n" << console_log();
  if (c.where == Where::Main) {
    ASSERT_TRUE(e2e::LogIn(desktop, [&] { return pelmora.Running(); })) << "no login; console log:\n"
                                                                         << console_log();
    ASSERT_TRUE(WaitFor([&] { return !e2e::PageEvents(web, "external", "I_InitializeOcx").empty() ||
                                     !pelmora.Running(); },
                        60s) &&
                pelmora.Running())
        << "the page did not start the console; console log:\n" << console_log();
    ASSERT_TRUE(WaitFor([&] { return !(shown = desktop.Viewable(e2e::kConsoleTitle)).empty(); }, 60s));
  }
  EXPECT_TRUE(saver.Held()) << "the console does not hold the screen saver; console log:\n" << console_log();

  switch (c.how) {
    case How::CloseButton: desktop.RequestClose(shown.front()); break;
    case How::Escape: ASSERT_TRUE(desktop.PressKey(shown.front(), XK_Escape)); break;
    case How::Term: pelmora.Signal(SIGTERM); break;
    case How::Kill: pelmora.Signal(SIGKILL); break;
  }
  const std::optional<int> code = pelmora.WaitExit(60s);
  ASSERT_TRUE(code) << "the console did not end; log:\n" << console_log();
  EXPECT_EQ(*code, c.exit_code) << console_log();
  EXPECT_TRUE(WaitFor([&] { return !pelmora.GroupAlive(); }, 30s)) << "a process of the console outlived it";
  EXPECT_TRUE(saver.ComesOn()) << "the screen saver stays held after the console ended; log:\n" << console_log();

  if (sim) {
    sim->Signal(SIGTERM);
    EXPECT_EQ(sim->WaitExit(30s), std::optional<int>(0));
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ConsoleExit,
                         ::testing::Values(Exit{"LoginCloseButton", Where::Login, How::CloseButton, 0},
                                           Exit{"LoginEscape", Where::Login, How::Escape, 0},
                                           Exit{"LoginSigterm", Where::Login, How::Term, 0},
                                           Exit{"LoginSigkill", Where::Login, How::Kill, -1},
                                           Exit{"MainCloseButton", Where::Main, How::CloseButton, 0},
                                           Exit{"MainSigterm", Where::Main, How::Term, 0},
                                           Exit{"MainSigkill", Where::Main, How::Kill, -1}),
                         [](const ::testing::TestParamInfo<Exit>& info) { return std::string(info.param.name); });

}  // namespace
