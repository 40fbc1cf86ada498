// The console's start-up on the headless backends: the single-instance check
// with "AllowMoreOpen", the removal of what cut downloads left, the dispatch
// object's life, and a close request reaching whichever dialog runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pelmora/browser_host.h"
#include "pelmora/console_registry.h"
#include "pelmora/pelmora_app.h"
#include "pelmora/shell_support.h"
#include "platform/browser/engine_version.h"
#include "platform/registry/registry_store.h"
#include "platform/sys/instance_lock.h"
#include "platform/ui/headless.h"
#include "platform/ui/ui.h"
#include "tests/support/recording_process_control.h"
#include "tests/support/recording_screen_saver.h"

namespace {

namespace fs = std::filesystem;
using pelmora::CPelmoraApp;

class PelmoraAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ui::Initialize(ui::BackendKind::Headless));
    std::string tmpl = (fs::temp_directory_path() / "pelmora-app-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place in tmpl's buffer, so tmpl is the created directory's
    // path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Registry values and user data go under the test's own directory, and TearDown points both
    // back to their defaults.
    registry::SetRegistryDirectory(dir_ / "config");
    pelmora::SetUserDataRoot(dir_ / "data");
    browser::SetHeadlessEngineVersion(std::nullopt);
  }
  void TearDown() override {
    pelmora::RestoreScreenSaver();
    pelmora::SetUserDataRoot({});
    registry::SetRegistryDirectory({});
    ui::Shutdown();
    fs::remove_all(dir_);
  }
  CPelmoraApp::Options Options(pelmora::RunMainDialog run = {}) {
    // The lock file lies in the test's directory, so each test's single-instance check is its own.
    return CPelmoraApp::Options{std::move(run), dir_ / "instance.lock"};
  }
  // While the login dialog waits for the user, runs act once.
  static void WhenLoginShows(CPelmoraApp& app, std::function<void(const pelmora::CWelcomeDlg&)> act) {
    // Queues the action on the headless loop, where it runs only if the login dialog exists and
    // has been created. The app is captured by reference, so it must outlive the login.
    ui::headless::After(0, [&app, act] {
      if (app.LoginDialog() != nullptr && app.LoginDialog()->IsCreated()) act(*app.LoginDialog());
    });
  }
  static std::optional<uint32_t> AllowMoreOpen() {
    uint32_t v = 0;
    // A value that cannot be read comes back as nullopt, which the cases treat as missing.
    if (!pelmora::ReadConsoleDword(L"AllowMoreOpen", &v)) return std::nullopt;
    return v;
  }

  fs::path dir_;
  testing_support::RecordingScreenSaver saver_{false};
  testing_support::RecordingProcessControl process_;
};

TEST_F(PelmoraAppTest, AllowMoreOpenDecidesWhetherTheLockIsTested) {
  struct Case {
    std::optional<uint32_t> stored;
    bool other_running;
    bool login_shown;
  } cases[] = {
      {std::nullopt, false, true},  // first start on this machine
      {std::nullopt, true, true},   // missing: no test even beside another console
      {1, true, true},              // the start after a restart
      {0, false, true},
      {0, true, false},
      {7, true, false},
      {7, false, true},
  };
  // As the cases show, a missing value or 1 skips the lock test, so the login shows even beside
  // another console; 0 and 7 test the lock and refuse when another console holds it.
  for (const Case& c : cases) {
    // Each case starts with no stored value.
    fs::remove_all(dir_ / "config");
    if (c.stored) {
      ASSERT_TRUE(pelmora::WriteConsoleDword(L"AllowMoreOpen", *c.stored));
    }
    // Stands for another running console; it releases the lock when the iteration ends.
    sys::InstanceLock other(dir_ / "instance.lock");
    if (c.other_running) {
      ASSERT_TRUE(other.TryAcquire());
    }
    ui::headless::ClearMessageBoxes();

    CPelmoraApp app(Options());
    bool shown = false;
    WhenLoginShows(app, [&](const pelmora::CWelcomeDlg& login) {
      shown = true;
      ui::headless::ClickButton(login.Id(), ui::IDCANCEL);
    });
    // Each case ends without a run: either the login is cancelled or the start is refused.
    EXPECT_FALSE(app.InitInstance());
    const std::string name = (c.stored ? std::to_string(*c.stored) : "missing") + (c.other_running ? " beside" : "");
    EXPECT_EQ(shown, c.login_shown) << name;
    // Read and 1 are written back as 0; other values stay.
    EXPECT_EQ(AllowMoreOpen(), c.stored == 7u ? 7u : 0u) << name;
    auto boxes = ui::headless::MessageBoxes();
    if (c.login_shown) {
      EXPECT_TRUE(boxes.empty()) << name;
      // A shown login holds the lock only when no other console held it.
      EXPECT_EQ(app.HoldsInstanceLock(), !c.other_running) << name;
    } else {
      ASSERT_EQ(boxes.size(), 1u) << name;
      // The refusal is a single OK box with no owner and an empty caption.
      EXPECT_EQ(boxes[0].text, L"Vantrel对讲平台已经在运行");
      EXPECT_EQ(boxes[0].caption, std::optional<std::wstring>(L""));
      EXPECT_EQ(boxes[0].owner, 0u);
      EXPECT_EQ(boxes[0].type, ui::MB_OK);
    }
    // Ends the instance, so the next case starts without this app's lock.
    app.ExitInstance();
  }
}

// The value 1 skips the lock test, so the login shows while the predecessor still holds the lock;
// the app must take it once the predecessor goes, while the login dialog is still open.
TEST_F(PelmoraAppTest, TheStartAfterARestartTakesTheLockOnceItsPredecessorGoes) {
  ASSERT_TRUE(pelmora::WriteConsoleDword(L"AllowMoreOpen", 1));
  auto predecessor = std::make_unique<sys::InstanceLock>(dir_ / "instance.lock");
  ASSERT_TRUE(predecessor->TryAcquire());
  CPelmoraApp app(Options());
  bool took = false;
  WhenLoginShows(app, [&](const pelmora::CWelcomeDlg& login) {
    EXPECT_FALSE(app.HoldsInstanceLock());
    predecessor.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for up to 10 s, since the lock is taken while the dialog waits rather than at once.
    while (!app.HoldsInstanceLock() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    took = app.HoldsInstanceLock();
    ui::headless::ClickButton(login.Id(), ui::IDCANCEL);
  });
  app.InitInstance();
  EXPECT_TRUE(took);
}

TEST_F(PelmoraAppTest, WhatACutDownloadLeftIsGoneBeforeTheLoginShows) {
  const fs::path folder = dir_ / "data" / "1001" / "download";
  fs::create_directories(folder);
  // A leftover file whose name starts with ".download-" stands for a cut download; the finished
  // "123.sil" next to it must be kept.
  std::ofstream(folder / ".download-Ab12Z9") << std::string(5000, 'r');
  std::ofstream(folder / "123.sil") << "#!SILK_V3 voice";
  CPelmoraApp app(Options());
  std::optional<bool> left_at_login;
  WhenLoginShows(app, [&](const pelmora::CWelcomeDlg& login) {
    left_at_login = fs::exists(folder / ".download-Ab12Z9");
    ui::headless::ClickButton(login.Id(), ui::IDCANCEL);
  });
  app.InitInstance();
  EXPECT_EQ(left_at_login, std::optional<bool>(false));
  EXPECT_TRUE(fs::exists(folder / "123.sil"));
}

TEST_F(PelmoraAppTest, DispatchObjectIsKnownWhileTheConsoleRunsAndGoesAtExit) {
  std::vector<pelmora::CImpIDispatch*> seen;
  // Records the global dispatch object while the main dialog's run is in progress.
  CPelmoraApp app(Options([&](pelmora::LoginData) { seen.push_back(pelmora::ApplicationDispatch()); }));
  WhenLoginShows(app, [](const pelmora::CWelcomeDlg& login) { ui::headless::PressEnter(login.Id()); });
  app.InitInstance();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], app.Dispatch());
  // After ExitInstance returns 0, both the global and the app's dispatch object are null.
  EXPECT_EQ(app.ExitInstance(), 0);
  EXPECT_EQ(pelmora::ApplicationDispatch(), nullptr);
  EXPECT_EQ(app.Dispatch(), nullptr);
}

TEST_F(PelmoraAppTest, CloseRequestReachesTheRunningDialog) {
  // The login dialog: it ends without running the main dialog.
  {
    bool ran = false;
    CPelmoraApp app(Options([&](pelmora::LoginData) { ran = true; }));
    WhenLoginShows(app, [&](const pelmora::CWelcomeDlg&) { app.RequestClose(); });
    app.InitInstance();
    EXPECT_FALSE(ran);
  }
  // The main dialog, with a message box open in it: the box is answered
  // Cancel and the main dialog closes; then the login dialog ends.
  {
    std::vector<int> answers;
    bool main_ended = false;
    // The run callback is built before the app exists, so it reaches the app through this pointer,
    // set right after construction.
    CPelmoraApp* self = nullptr;
    CPelmoraApp app(Options([&](pelmora::LoginData) {
      ui::Dialog main;
      self->SetMainDialog(&main);
      // Queued first: it queues the close request, then opens a box scripted to wait 60 s. The
      // close request runs inside that box's loop and must answer Cancel rather than let the box
      // wait for OK.
      ui::headless::After(0, [&] {
        ui::headless::After(0, [&] { self->RequestClose(); });
        ui::headless::ScriptMessageBox({ui::IDOK, 60'000, {}});  // a user who does not answer
        answers.push_back(ui::MessageBox(main.Id(), L"question", std::nullopt, ui::MB_OKCANCEL));
      });
      main_ended = main.DoModal() == ui::IDCANCEL;
      // Clears the main dialog before it goes out of scope.
      self->SetMainDialog(nullptr);
    }));
    self = &app;
    WhenLoginShows(app, [](const pelmora::CWelcomeDlg& login) { ui::headless::PressEnter(login.Id()); });
    app.InitInstance();
    EXPECT_EQ(answers, std::vector<int>{ui::IDCANCEL});
    EXPECT_TRUE(main_ended);
    // No loop ran out its time, so the box never waited the scripted 60 s.
    EXPECT_EQ(ui::headless::TimedOutLoops(), 0);
  }
  // Before any dialog runs: the start-up stops before the login dialog.
  {
    CPelmoraApp app(Options());
    bool shown = false;
    WhenLoginShows(app, [&](const pelmora::CWelcomeDlg& login) {
      shown = true;
      ui::headless::ClickButton(login.Id(), ui::IDCANCEL);
    });
    // A close requested before start-up is kept, and InitInstance stops before showing the login.
    app.RequestClose();
    EXPECT_FALSE(app.InitInstance());
    EXPECT_FALSE(shown);
  }
}

// However the login dialog ends, what it switched off is put back before the
// start-up returns: the screen saver and the display's power handling.
TEST_F(PelmoraAppTest, TheScreenSaverIsPutBackWhenTheLoginDialogEnds) {
  using End = std::function<void(CPelmoraApp&, const pelmora::CWelcomeDlg&)>;
  struct Case {
    const char* name;
    End end;
  } cases[] = {
      {"Quit", [](CPelmoraApp&, const pelmora::CWelcomeDlg& login) {
         ui::headless::ClickButton(login.Id(), ui::IDCANCEL);
       }},
      {"its close button", [](CPelmoraApp&, const pelmora::CWelcomeDlg& login) {
         ui::PostMessage(login.Id(), ui::WM_CLOSE, 0, 0);
       }},
      {"a close request (SIGTERM)", [](CPelmoraApp& app, const pelmora::CWelcomeDlg&) { app.RequestClose(); }},
      {"Enter, after the main dialog", [](CPelmoraApp&, const pelmora::CWelcomeDlg& login) {
         ui::headless::PressEnter(login.Id());
       }},
  };
  for (const Case& c : cases) {
    // The screen saver starts active, so the expected changes show it switched off during the
    // login and back on afterwards.
    testing_support::RecordingScreenSaver saver(/*active=*/true);
    // An empty run callback makes the Enter case return straight after the main dialog.
    CPelmoraApp app(Options([](pelmora::LoginData) {}));
    WhenLoginShows(app, [&](const pelmora::CWelcomeDlg& login) { c.end(app, login); });
    EXPECT_FALSE(app.InitInstance());
    // The same four changes in the same order, however the login ended.
    EXPECT_EQ(saver.Changes(), (std::vector<std::string>{"saver off", "display on", "saver on", "display off"}))
        << c.name;
    EXPECT_TRUE(saver.IsScreenSaverActive()) << c.name;
    EXPECT_FALSE(saver.DisplayKeptOn()) << c.name;
  }
}

}  // namespace
