// The console's window taken away from outside, on the real programs: the
// console (GTK, WebKitGTK, on a private Xvfb display) logged in to the demo
// service and in a group, then its main window destroyed by another X
// client, its X connection cut by another client (as xkill does), or the X
// server itself ended. Each is an ordinary close: the PTT server hears the
// group's leave and the console ends with 0. Every wait has a deadline, a
// watchdog ends a stuck run, and every child process is ended on the way out.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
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

constexpr uint32_t kGroup = 3001;

enum class Loss { WindowDestroyed, ClientKilled, ServerEnded };

struct LossCase {
  const char* name;
  Loss loss;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

bool ReceivedGroupAction(int web_port, uint32_t action, uint32_t group) {
  for (const Json::Value& c : e2e::SimJson(web_port, "/sim/received")) {
    if (c["command"].asUInt() == 20 && c["action"].asUInt() == action && c["group"].asUInt() == group) return true;
  }
  return false;
}

class ConsoleDisplayLost : public ::testing::TestWithParam<LossCase> {};

TEST_P(ConsoleDisplayLost, LeavesTheGroupAndEndsWithZero) {
  const LossCase& c = GetParam();
  testing_support::Watchdog watchdog(300s, e2e::KillAllChildGroups);
  const fs::path bin = PELMORA_TEST_BINARY_DIR;
  const fs::path console = bin / "pelmora" / "pelmora";
  const fs::path simulator = bin / "tools" / "sim" / "pelmora-sim";
  ASSERT_TRUE(fs::exists(console) && fs::exists(simulator)) << "build pelmora and pelmora-sim first";

  // Everything of this run lives here; it stays after the run for a look.
  const fs::path work = bin / "console-display-lost-e2e" / c.name;
  e2e::FreshRunFolder(work);

  e2e::PrivateDisplay display(work / "xvfb.log");
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start: " << e2e::ReadFile(work / "xvfb.log");
  // Closed before the server is ended: this connection must not be the one
  // that finds it gone.
  std::optional<e2e::XDesktop> desktop(std::in_place, display.Name());
  ASSERT_TRUE(desktop->Connected());

  ChildProcess sim({{simulator.string(), "--ip", "127.0.0.1", "--web-port", "0", "--lookup-port", "0", "--ptt-port",
                     "0", "--user", "1001:demo", "--demo-schedule", "off"},
                    e2e::EnvironmentWith({}),
                    work / "sim.log",
                    {}});
  ASSERT_TRUE(sim.Started());
  std::map<std::string, std::string> ports;
  ASSERT_TRUE(WaitFor([&] { return !(ports = e2e::SimPorts(e2e::ReadFile(work / "sim.log"))).empty() || !sim.Running(); },
                      30s) &&
              !ports.empty())
      << e2e::ReadFile(work / "sim.log");
  const int web = std::stoi(ports["web"]);

  ChildProcess pelmora({{console.string()},
                        e2e::EnvironmentWith(work, e2e::DemoConsoleChanges(display.Name(), "null", ports)),
                        work / "console.log",
                        {}});
  ASSERT_TRUE(pelmora.Started());
  auto console_log = [&] { return e2e::ReadFile(work / "console.log"); };

  ASSERT_TRUE(e2e::LogIn(*desktop, [&] { return pelmora.Running(); })) << "no login; console log:\n" << console_log();
  ASSERT_TRUE(WaitFor([&] { return !e2e::PageEvents(web, "external", "I_InitializeOcx").empty() || !pelmora.Running(); },
                      60s) &&
              pelmora.Running())
      << "the page did not start the console; console log:\n" << console_log();
  ASSERT_EQ(e2e::SimWeb(web, "/sim/page?action=join&group=" + std::to_string(kGroup), "POST"), "{\"ok\":true}");
  ASSERT_TRUE(WaitFor([&] { return ReceivedGroupAction(web, 3, kGroup); }, 30s)) << console_log();
  Window window = 0;
  ASSERT_TRUE(e2e::LookAtConsole(*desktop, &window)) << "no console window";
  ASSERT_NE(window, 0u);

  switch (c.loss) {
    case Loss::WindowDestroyed:
      desktop->DestroyWindow(window);
      break;
    case Loss::ClientKilled:
      desktop->KillClientOf(window);
      break;
    case Loss::ServerEnded:
      desktop.reset();
      display.KillServer();
      break;
  }

  const std::optional<int> exit_code = pelmora.WaitExit(60s);
  ASSERT_TRUE(exit_code) << "the console did not end; log:\n" << console_log();
  EXPECT_EQ(*exit_code, 0) << console_log();
  // The PTT side records on a thread of its own: the leave went out before
  // the console ended, and is seen here a moment later at most.
  EXPECT_TRUE(WaitFor([&] { return ReceivedGroupAction(web, 4, kGroup); }, 30s))
      << "the console did not leave the group; log:\n" << console_log();

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.WaitExit(30s), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(Losses, ConsoleDisplayLost,
                         ::testing::Values(LossCase{"WindowDestroyed", Loss::WindowDestroyed},
                                           LossCase{"ClientKilled", Loss::ClientKilled},
                                           LossCase{"ServerEnded", Loss::ServerEnded}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

}  // namespace
