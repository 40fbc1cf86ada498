// A newcomer's first command: scripts/run from the source tree, with this
// build folder (already built, so it only checks and starts), on a private
// Xvfb display and without a sound card. The console comes up against the
// demo service, the user logs in with Return, the page shows, and Ctrl-C
// (SIGINT to the script) stops the console and the service together. Every
// wait has a deadline, a watchdog ends a stuck run, and the script's whole
// process group is ended on the way out.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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

// The processes whose parent is `parent`, by program name.
std::map<std::string, pid_t> ChildrenOf(pid_t parent) {
  std::map<std::string, pid_t> out;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold spaces, the last ')' ends it.
    const std::string stat = e2e::ReadFile(e.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    out[stat.substr(open + 1, close - open - 1)] = static_cast<pid_t>(std::stoi(name));
  }
  return out;
}

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ScriptsRun, BringsTheConsoleUpAgainstTheDemoAndCtrlCStopsBoth) {
  testing_support::Watchdog watchdog(600s, e2e::KillAllChildGroups);
  const char* source = std::getenv("PELMORA_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "ctest gives the source folder";
  const fs::path script = fs::path(source) / "scripts" / "run";
  ASSERT_TRUE(fs::exists(script));

  const fs::path work = fs::path(PELMORA_TEST_BINARY_DIR) / "scripts-run-e2e";
  e2e::FreshRunFolder(work);

  e2e::PrivateDisplay display(work / "xvfb.log");
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start: " << e2e::ReadFile(work / "xvfb.log");
  e2e::XDesktop desktop(display.Name());
  ASSERT_TRUE(desktop.Connected());

  // Without a sound card the script chooses the null device itself; asking
  // for it here keeps a machine that has one quiet.
  ChildProcess run({{"/bin/bash", script.string()},
                    e2e::EnvironmentWith(work, {{"BUILD_DIR", PELMORA_TEST_BINARY_DIR},
                                          {"DISPLAY", display.Name()},
                                          {"WAYLAND_DISPLAY", std::nullopt},
                                          {"PELMORA_HEADLESS", std::nullopt},
                                          {"PELMORA_AUDIO", "null"}}),
                    work / "run.log",
                    {}});
  ASSERT_TRUE(run.Started());
  auto log = [&] { return e2e::ReadFile(work / "run.log"); };

  // The script says where the demo service listens once it is up.
  std::map<std::string, std::string> ports;
  ASSERT_TRUE(WaitFor([&] { return !(ports = e2e::SimPorts(log())).empty() || !run.Running(); }, 120s) &&
              !ports.empty())
      << log();
  const int web = std::stoi(ports["web"]);
  std::map<std::string, pid_t> children;
  ASSERT_TRUE(WaitFor([&] { return (children = ChildrenOf(run.Pid())).count("pelmora") == 1; }, 30s)) << log();
  ASSERT_EQ(children.count("pelmora-sim"), 1u) << log();
  const pid_t console = children["pelmora"], sim = children["pelmora-sim"];

  ASSERT_TRUE(e2e::LogIn(desktop, [&] { return run.Running(); })) << "no login; log:\n" << log();
  ASSERT_TRUE(WaitFor([&] { return !e2e::PageEvents(web, "external", "I_InitializeOcx").empty() || !run.Running(); },
                      60s) &&
              run.Running())
      << "the page did not start the console; log:\n" << log();

  Window window = 0;
  const std::optional<e2e::Picture> picture = e2e::LookAtConsole(desktop, &window);
  ASSERT_TRUE(picture) << "no console window";
  const fs::path shot = work / "console.png";
  EXPECT_TRUE(e2e::SavePng(*picture, shot));
  std::printf("screenshot of the console: %s (%dx%d)\n", shot.c_str(), picture->width, picture->height);
  EXPECT_TRUE(e2e::ShowsSomething(*picture)) << "the window looks blank: " << e2e::DistinctColours(*picture)
                                             << " colours, brightness spread " << e2e::BrightnessSpread(*picture);

  // Ctrl-C: the script stops both and ends as a shell ends on SIGINT.
  run.Signal(SIGINT);
  const std::optional<int> code = run.WaitExit(60s);
  ASSERT_TRUE(code) << "scripts/run did not stop; log:\n" << log();
  EXPECT_EQ(*code, 130) << log();
  EXPECT_TRUE(Gone(console)) << "the console outlived scripts/run";
  EXPECT_TRUE(Gone(sim)) << "the demo service outlived scripts/run";
  EXPECT_TRUE(WaitFor([&] { return !run.GroupAlive(); }, 30s)) << "a process started by scripts/run outlived it";
  EXPECT_NE(log().find("pelmora: ended"), std::string::npos) << "the console did not end cleanly; log:\n" << log();
}

}  // namespace
