// The screen-saver hold on a real X server, as another client of the server
// sees it: held while the console wants the saver off or the display on,
// free when it wants neither, and free again as soon as the connection that
// took the hold is gone, however the process that took it ended. Each test
// has a private Xvfb server, so that no other test's hold or saver setting
// meets its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/sys/command_runner.h"
#include "platform/sys/screensaver.h"
#include "tests/e2e/x_desktop.h"
#include "tests/support/screen_saver_watch.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScreenSaverWatch;

// The processes this process started that still exist.
std::set<pid_t> ChildrenOfThisProcess() {
  std::set<pid_t> out;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) out.insert(pid);
  }
  return out;
}

class XScreenSaverHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-saver-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    display_ = std::make_unique<e2e::PrivateDisplay>(dir_ / "xvfb.log");
    ASSERT_FALSE(display_->Name().empty()) << "Xvfb did not start: " << e2e::ReadFile(dir_ / "xvfb.log");
    watch_ = std::make_unique<ScreenSaverWatch>(display_->Name());
    ASSERT_TRUE(watch_->Connected());
    ASSERT_TRUE(watch_->HasExtension()) << "the server has no MIT-SCREEN-SAVER extension";
    // Nothing holds the saver yet: it comes on (so the watch tells a held
    // saver from a free one).
    watch_->Reset();
    ASSERT_TRUE(watch_->ComesOn());
  }
  void TearDown() override {
    watch_.reset();
    display_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::unique_ptr<e2e::PrivateDisplay> display_;
  std::unique_ptr<ScreenSaverWatch> watch_;
};

TEST_F(XScreenSaverHoldTest, HeldWhileTheSaverIsOffOrTheDisplayKeptOnAndStartsNoProcess) {
  enum class Act { SaverOff, SaverOn, DisplayOn, DisplayOff };
  struct Step {
    Act act;
    bool held;
  } steps[] = {
      {Act::SaverOff, true},   {Act::DisplayOn, true},  {Act::SaverOn, true},  // the display still on
      {Act::DisplayOff, false}, {Act::DisplayOn, true}, {Act::DisplayOn, true}, {Act::DisplayOff, false},
      {Act::SaverOff, true},   {Act::SaverOn, false},
  };
  const std::set<pid_t> children = ChildrenOfThisProcess();
  std::vector<std::string> log;
  sys::XScreenSaverControl control(display_->Name(), [&](const std::string& line) { log.push_back(line); });
  int n = 0;
  for (const Step& s : steps) {
    switch (s.act) {
      case Act::SaverOff: control.SetScreenSaverActive(false); break;
      case Act::SaverOn: control.SetScreenSaverActive(true); break;
      case Act::DisplayOn: control.KeepDisplayOn(true); break;
      case Act::DisplayOff: control.KeepDisplayOn(false); break;
    }
    EXPECT_EQ(watch_->Held(), s.held) << "step " << n;
    EXPECT_EQ(ChildrenOfThisProcess(), children) << "step " << n;
    ++n;
  }
  EXPECT_TRUE(log.empty()) << log.front();
}

TEST_F(XScreenSaverHoldTest, TheHoldEndsWhenItsConnectionCloses) {
  auto control = std::make_unique<sys::XScreenSaverControl>(display_->Name(), nullptr);
  control->SetScreenSaverActive(false);
  control->KeepDisplayOn(true);
  ASSERT_TRUE(watch_->Held());
  control.reset();  // never let go by a call
  EXPECT_TRUE(watch_->ComesOn());
}

// A process that holds the saver and started a program that lives on: the
// hold ends with the process whichever way it ends, the program's life
// notwithstanding.
TEST_F(XScreenSaverHoldTest, TheHoldEndsWithTheProcessThatTookIt) {
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"killed", SIGKILL}, {"terminated", SIGTERM}, {"aborted", SIGABRT}};
  for (const Case& c : cases) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      // The holder: takes the hold, starts a program that outlives it, tells
      // the program's pid, and waits for its end.
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      sys::XScreenSaverControl control(display_->Name(), nullptr);
      control.SetScreenSaverActive(false);
      control.KeepDisplayOn(true);
      std::string out;
      if (sys::RunCommand({"sh", "-c", "sleep 600 & echo $!"}, &out) != 0) ::_exit(1);
      if (::write(ready[1], out.data(), out.size()) < 0) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    std::string pid_text;
    pollfd p{ready[0], POLLIN, 0};
    char buf[32];
    ssize_t got = 0;
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testing_support::kPatience).count())) == 1)
      got = ::read(ready[0], buf, sizeof buf);
    ::close(ready[0]);
    const pid_t program = got > 0 ? std::atoi(std::string(buf, got).c_str()) : 0;
    EXPECT_GT(program, 0) << c.name;

    EXPECT_TRUE(watch_->Held()) << c.name;
    ::kill(holder, c.signal);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder) << c.name;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.name;
    EXPECT_EQ(::kill(program, 0), 0) << c.name << ": the program lives on";
    EXPECT_TRUE(watch_->ComesOn()) << c.name;
    if (program > 0) ::kill(program, SIGKILL);
  }
}

TEST_F(XScreenSaverHoldTest, ReadsWhetherTheServerHasASaverAndWhetherItHoldsIt) {
  sys::XScreenSaverControl control(display_->Name(), nullptr);
  EXPECT_TRUE(control.IsScreenSaverActive());
  watch_->SetTimeout(0);
  EXPECT_FALSE(control.IsScreenSaverActive());
  watch_->SetTimeout(ScreenSaverWatch::kTimeoutSeconds);
  EXPECT_TRUE(control.IsScreenSaverActive());
  control.SetScreenSaverActive(false);
  EXPECT_FALSE(control.IsScreenSaverActive());
  control.SetScreenSaverActive(true);
  EXPECT_TRUE(control.IsScreenSaverActive());
}

// Without a display, or on one without the extension, nothing is held and
// the log hears why once.
TEST_F(XScreenSaverHoldTest, WithoutADisplayOrTheExtensionNothingIsHeldAndTheLogSaysSoOnce) {
  e2e::PrivateDisplay plain(dir_ / "xvfb-plain.log", 640, 480, {"-extension", "MIT-SCREEN-SAVER"});
  ASSERT_FALSE(plain.Name().empty()) << e2e::ReadFile(dir_ / "xvfb-plain.log");
  ScreenSaverWatch plain_watch(plain.Name());  // gives the server a saver timeout
  ASSERT_TRUE(plain_watch.Connected());
  ASSERT_FALSE(plain_watch.HasExtension());

  struct Case {
    const char* name;
    std::optional<std::string> display;
    const char* why;
    bool reads_active;
  } cases[] = {
      {"headless", std::nullopt, "no display", false},
      {"no server", ":65000", "cannot connect to the display", false},
      {"no extension", plain.Name(), "the display has no screen-saver extension", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    sys::XScreenSaverControl control(c.display, [&](const std::string& line) { log.push_back(line); });
    control.SetScreenSaverActive(false);
    control.KeepDisplayOn(true);
    EXPECT_EQ(control.IsScreenSaverActive(), c.reads_active) << c.name;
    control.SetScreenSaverActive(true);
    control.KeepDisplayOn(false);
    control.KeepDisplayOn(true);
    EXPECT_EQ(log, (std::vector<std::string>{std::string("screen saver: ") + c.why + "; it is left as it is"}))
        << c.name;
  }
}

}  // namespace
