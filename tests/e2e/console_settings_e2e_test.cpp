// A console started from a desktop with a settings file it cannot read says
// so where the user looks: the real program on a private Xvfb display shows
// a message box (and writes the reason to its log), and ends with 2 once the
// box is answered.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/e2e/console_steps.h"
#include "tests/e2e/x_desktop.h"
#include "tests/support/watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::ChildProcess;
using e2e::WaitFor;

TEST(ConsoleSettingsFile, AnUnreadableFileIsToldInABoxAndTheConsoleEndsWith2) {
  testing_support::Watchdog watchdog(300s, e2e::KillAllChildGroups);
  const fs::path bin = PELMORA_TEST_BINARY_DIR;
  const fs::path console = bin / "pelmora" / "pelmora";
  ASSERT_TRUE(fs::exists(console)) << "build pelmora first";

  const fs::path work = bin / "console-settings-e2e";
  e2e::FreshRunFolder(work, {"config/pelmora"});
  std::ofstream(work / "config" / "pelmora" / "pelmora.conf") << "this is no setting\n";

  e2e::PrivateDisplay display(work / "xvfb.log");
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start: " << e2e::ReadFile(work / "xvfb.log");
  e2e::XDesktop desktop(display.Name());
  ASSERT_TRUE(desktop.Connected());

  ChildProcess pelmora(
      {{console.string()}, e2e::EnvironmentWith(work, e2e::DemoConsoleChanges(display.Name(), "null")), work / "console.log", {}});
  ASSERT_TRUE(pelmora.Started());
  auto console_log = [&] { return e2e::ReadFile(work / "console.log"); };

  std::vector<Window> shown;
  ASSERT_TRUE(WaitFor([&] { return !(shown = desktop.Viewable(e2e::kConsoleTitle)).empty() || !pelmora.Running(); },
                      120s) &&
              !shown.empty())
      << "no box; console log:\n" << console_log();
  EXPECT_TRUE(pelmora.Running()) << "the console ended before the box was answered";
  // The box stays until it is answered: Return presses its OK.
  const Window box = shown.front();
  EXPECT_TRUE(WaitFor(
      [&] {
        if (!pelmora.Running()) return true;
        desktop.PressKey(box, XK_Return);
        return false;
      },
      60s, 2s));
  const std::optional<int> code = pelmora.WaitExit(60s);
  ASSERT_TRUE(code) << "the console did not end; log:\n" << console_log();
  EXPECT_EQ(*code, 2) << console_log();
  EXPECT_NE(console_log().find("pelmora.conf:1: expected \"key = value\""), std::string::npos) << console_log();
  fs::remove_all(work);
}

}  // namespace
