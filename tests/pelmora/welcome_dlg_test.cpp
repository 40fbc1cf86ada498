// The login dialog on the headless backends: its fields, what Enter hands to
// the main dialog, the start-page codes, the screen saver, and the web
// engine checks that may end the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelmora/console_registry.h"
#include "pelmora/console_settings.h"
#include "pelmora/welcome_dlg.h"
#include "platform/browser/engine_version.h"
#include "platform/registry/registry_store.h"
#include "platform/ui/headless.h"
#include "platform/ui/ui.h"
#include "tests/support/recording_process_control.h"
#include "tests/support/recording_screen_saver.h"

namespace {

namespace fs = std::filesystem;
using pelmora::CWelcomeDlg;
using pelmora::LoginData;

// Fixture for the headless tests: each test gets the headless UI, its own fresh registry directory
// and no engine version. TearDown undoes what a dialog may have changed (screen saver, engine
// version, settings) before the directory is removed.
class WelcomeDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ui::Initialize(ui::BackendKind::Headless));
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer; it
    // returns nullptr when no directory could be made.
    std::string tmpl = (fs::temp_directory_path() / "pelmora-welcome-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    registry::SetRegistryDirectory(dir_);
    // With no version set, the engine checks find no information and show no box, as the "no
    // information" case below confirms.
    browser::SetHeadlessEngineVersion(std::nullopt);
  }
  void TearDown() override {
    pelmora::RestoreScreenSaver();
    browser::SetHeadlessEngineVersion(std::nullopt);
    pelmora::SetConsoleSettings(pelmora::ConsoleSettings{});
    registry::SetRegistryDirectory({});
    ui::Shutdown();
    fs::remove_all(dir_);
  }

  // Runs the dialog; once it waits for the user (no box open), act(dialog)
  // plays the user.
  int Run(CWelcomeDlg& dlg, std::function<void(CWelcomeDlg&)> act) {
    // running is shared with the scheduled callback so that, if it fires after DoModal has
    // returned, it does nothing; it acts only while the dialog exists and no message box is open.
    auto running = std::make_shared<bool>(true);
    ui::headless::After(0, [&dlg, act, running] {
      if (*running && dlg.IsCreated() && ui::OpenMessageBoxCount() == 0) act(dlg);
    });
    const int result = dlg.DoModal();
    *running = false;
    return result;
  }
  // Yields nullopt when the registry value is absent, so a test can tell a missing code from one
  // stored as 0.
  static std::optional<uint32_t> Code(const wchar_t* name) {
    uint32_t v = 0;
    if (!pelmora::ReadConsoleDword(name, &v)) return std::nullopt;
    return v;
  }

  fs::path dir_;
  // The fixture's recorders start with the screen saver reported as active.
  testing_support::RecordingScreenSaver saver_{true};
  testing_support::RecordingProcessControl process_;
};

TEST_F(WelcomeDlgTest, ShowsTheLoginFormAndQuitRunsNothing) {
  bool ran = false;
  CWelcomeDlg dlg([&](LoginData) { ran = true; });
  const int result = Run(dlg, [](CWelcomeDlg& d) {
    EXPECT_EQ(ui::headless::StateOf(d.Id())->title, L"PTT");
    struct Want {
      ui::ControlKind kind;
      int id;
      const wchar_t* text;
    } want[] = {
        {ui::ControlKind::Button, ui::IDOK, L"Enter"},
        {ui::ControlKind::Button, ui::IDCANCEL, L"Quit"},
        {ui::ControlKind::Label, 0, L"Please inter your IP:"},
        {ui::ControlKind::IpAddress, pelmora::kIdcServerIp, L""},
        {ui::ControlKind::Label, 0, L"Your Number:"},
        {ui::ControlKind::Edit, pelmora::kIdcNumber, L""},
        {ui::ControlKind::Label, 0, L"Your Password:"},
        {ui::ControlKind::Edit, pelmora::kIdcPassword, L""},
    };
    auto controls = ui::headless::ControlsOf(d.Id());
    ASSERT_EQ(controls.size(), std::size(want));
    for (size_t i = 0; i < controls.size(); ++i) {
      EXPECT_EQ(controls[i].spec.kind, want[i].kind) << i;
      EXPECT_EQ(controls[i].spec.id, want[i].id) << i;
      EXPECT_EQ(controls[i].spec.text, want[i].text) << i;
      EXPECT_EQ(controls[i].spec.masked, want[i].id == pelmora::kIdcPassword) << i;
      EXPECT_EQ(controls[i].spec.default_button, want[i].id == ui::IDOK) << i;
    }
    // Index 3 is the IP-address field in the order checked above, so focus starts on the server
    // IP.
    EXPECT_TRUE(controls[3].focused);
    EXPECT_EQ(ui::headless::StateOf(d.Id())->raised, 1);
    EXPECT_TRUE(ui::headless::ClickButton(d.Id(), ui::IDCANCEL));
  });
  EXPECT_EQ(result, ui::IDCANCEL);
  EXPECT_FALSE(ran);
}

TEST_F(WelcomeDlgTest, EnterHandsTheFieldsToTheMainDialogWhileHidden) {
  struct Case {
    const wchar_t* typed_ip;
    const wchar_t* ip;
  } cases[] = {
      {L"10.1.2.3", L"10.1.2.3"},
      {L"", L"0.0.0.0"},
      {L"192.168", L"192.168.0.0"},
      {L"300.1.2.3", L"255.1.2.3"},
  };
  for (const Case& c : cases) {
    // Both codes are set to non-zero values before each run, so the zeros seen in the callback
    // prove the dialog reset them before handing over.
    ASSERT_TRUE(pelmora::WriteConsoleDword(L"UrlCode", 5));
    ASSERT_TRUE(pelmora::WriteConsoleDword(L"UrlCodeVek", 6));
    std::vector<LoginData> got;
    bool hidden = false;
    // The callback needs the dialog's Id but is passed to the constructor, so the pointer is
    // filled in afterwards; it is only read during DoModal.
    CWelcomeDlg* self = nullptr;
    CWelcomeDlg dlg([&](LoginData login) {
      hidden = !ui::headless::StateOf(self->Id())->shown;
      // The codes are 0 before the main dialog starts.
      EXPECT_EQ(Code(L"UrlCode"), 0u);
      EXPECT_EQ(Code(L"UrlCodeVek"), 0u);
      got.push_back(std::move(login));
    });
    self = &dlg;
    const int result = Run(dlg, [&](CWelcomeDlg& d) {
      ui::headless::SetControlText(d.Id(), pelmora::kIdcServerIp, c.typed_ip);
      ui::headless::SetControlText(d.Id(), pelmora::kIdcNumber, L"1001");
      ui::headless::SetControlText(d.Id(), pelmora::kIdcPassword, L"pä ss");
      EXPECT_TRUE(ui::headless::PressEnter(d.Id()));
    });
    EXPECT_EQ(result, ui::IDOK) << c.typed_ip;
    ASSERT_EQ(got.size(), 1u) << c.typed_ip;
    EXPECT_EQ(got[0].ip, c.ip);
    EXPECT_EQ(got[0].number, L"1001");
    EXPECT_EQ(got[0].password, L"pä ss");
    EXPECT_EQ(got[0].url_code, 0);
    EXPECT_EQ(got[0].url_code_vek, 0);
    EXPECT_TRUE(hidden);
    // The static getter still gives the normalised IP of the last Enter after the dialog has
    // closed.
    EXPECT_EQ(CWelcomeDlg::GetServerIp(), c.ip);
  }
}

// Settings supply the initial field texts; UrlCode already holds 3 and must survive, while the
// absent UrlCodeVek is created as 0 when the dialog opens.
TEST_F(WelcomeDlgTest, FieldsStartFromTheSettingsAndCodesAreCreatedOnlyWhenMissing) {
  pelmora::ConsoleSettings settings;
  settings.login_ip = "127.0.0.1";
  settings.login_number = "2002";
  settings.login_password = "demo";
  pelmora::SetConsoleSettings(settings);
  ASSERT_TRUE(pelmora::WriteConsoleDword(L"UrlCode", 3));
  std::vector<LoginData> got;
  CWelcomeDlg dlg([&](LoginData login) { got.push_back(std::move(login)); });
  Run(dlg, [](CWelcomeDlg& d) {
    // Opening created the missing code and kept the present one.
    EXPECT_EQ(Code(L"UrlCodeVek"), 0u);
    EXPECT_EQ(Code(L"UrlCode"), 3u);
    ui::headless::ClickButton(d.Id(), ui::IDOK);
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip, L"127.0.0.1");
  EXPECT_EQ(got[0].number, L"2002");
  EXPECT_EQ(got[0].password, L"demo");
}

// With the saver active, opening records two changes and restoring the matching two; with it
// inactive, only the display changes are recorded.
TEST_F(WelcomeDlgTest, ScreenSaverIsSwitchedOffOnlyWhenOnAndRestoredOnce) {
  struct Case {
    bool active;
    std::vector<std::string> at_open;
    std::vector<std::string> at_restore;
  } cases[] = {
      {true, {"saver off", "display on"}, {"saver on", "display off"}},
      {false, {"display on"}, {"display off"}},
  };
  for (const Case& c : cases) {
    testing_support::RecordingScreenSaver saver(c.active);
    CWelcomeDlg dlg;
    Run(dlg, [](CWelcomeDlg& d) { ui::headless::ClickButton(d.Id(), ui::IDCANCEL); });
    EXPECT_EQ(saver.Changes(), c.at_open);
    EXPECT_EQ(pelmora::ScreenSaverWasActive(), c.active);
    pelmora::RestoreScreenSaver();
    // Calling restore a second time must add nothing, which the final comparison against at_open
    // plus at_restore checks.
    pelmora::RestoreScreenSaver();
    std::vector<std::string> all = c.at_open;
    all.insert(all.end(), c.at_restore.begin(), c.at_restore.end());
    EXPECT_EQ(saver.Changes(), all);
  }
}

// The engine check has two tiers: versions below 2.40 get the install box, versions from 2.40 up
// to the built one get the refusal box.
TEST_F(WelcomeDlgTest, EngineChecksRefuseOldEnginesAndEndTheProcess) {
  const browser::EngineVersion built = browser::BuiltEngineVersion();
  // One step below the built version: 2.44.3 gives 2.44.2, while 2.44.0 gives 2.43.999.
  const browser::EngineVersion just_older =
      built.micro > 0 ? browser::EngineVersion{built.major, built.minor, built.micro - 1}
                      : browser::EngineVersion{built.major, built.minor - 1, 999};
  // This keeps just_older at or above 2.40, so it meets the refusal box rather than the install
  // box.
  ASSERT_GE(just_older, (browser::EngineVersion{2, 40, 0}));
  const std::wstring install_text =
      L"This installation requires WebKitGTK 2.40 or higher to be installed on your computer.Would you "
      L"like to install it now?(https://webkitgtk.org/)";
  const std::wstring refusal = L"Does not support the WebKitGTK version(" +
                               std::to_wstring(just_older.major) + L"." + std::to_wstring(just_older.minor) +
                               L"." + std::to_wstring(just_older.micro) + L"),please update the WebKitGTK!";
  const std::wstring old_refusal = L"Does not support the WebKitGTK version(2.38.2),please update the WebKitGTK!";
  // answers feeds the scripted boxes in order; boxes, opened_url and ended are what must follow
  // from them.
  struct Case {
    const char* name;
    std::optional<browser::EngineVersion> version;
    std::vector<int> answers;  // for the boxes, in order
    std::vector<std::wstring> boxes;
    bool opened_url;
    bool ended;
  } cases[] = {
      {"no information", std::nullopt, {}, {}, false, false},
      {"the built one", built, {}, {}, false, false},
      {"newer", browser::EngineVersion{built.major + 1, 0, 0}, {}, {}, false, false},
      {"old, install", browser::EngineVersion{2, 38, 2}, {ui::IDOK}, {install_text}, true, true},
      {"old, cancel", browser::EngineVersion{2, 38, 2}, {ui::IDCANCEL}, {install_text}, false, true},
      // A box that answers neither OK nor Cancel lets the second check run.
      {"old, box closed otherwise", browser::EngineVersion{2, 38, 2}, {0, ui::IDOK},
       {install_text, old_refusal}, false, true},
      {"older than built", just_older, {ui::IDCANCEL}, {refusal}, false, true},
  };
  for (const Case& c : cases) {
    testing_support::RecordingScreenSaver saver(true);
    testing_support::RecordingProcessControl process;
    browser::SetHeadlessEngineVersion(c.version);
    ui::headless::ClearMessageBoxes();
    // Each scripted answer is used by the next message box the dialog opens.
    for (int a : c.answers) ui::headless::ScriptMessageBox({a, 0, {}});
    std::vector<std::string> opened;
    // The second constructor argument receives the URL the dialog would open, so the test records
    // it rather than opening it.
    CWelcomeDlg dlg({}, [&](const std::string& url) { opened.push_back(url); });
    const int result = Run(dlg, [](CWelcomeDlg& d) { ui::headless::ClickButton(d.Id(), ui::IDCANCEL); });
    EXPECT_EQ(result, ui::IDCANCEL) << c.name;
    auto boxes = ui::headless::MessageBoxes();
    ASSERT_EQ(boxes.size(), c.boxes.size()) << c.name;
    for (size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(boxes[i].text, c.boxes[i]) << c.name;
      EXPECT_EQ(boxes[i].owner, 0u) << c.name;
      EXPECT_FALSE(boxes[i].caption.has_value()) << c.name;
      // Every engine box is an OK/Cancel box with no owner and no caption, using language 0x0409.
      EXPECT_EQ(boxes[i].type, ui::MB_OKCANCEL) << c.name;
      EXPECT_EQ(boxes[i].language, 0x0409) << c.name;
    }
    EXPECT_EQ(opened, c.opened_url ? std::vector<std::string>{"https://webkitgtk.org/"} : std::vector<std::string>{})
        << c.name;
    // An ended start-up asks the process to exit exactly once, with code 0.
    EXPECT_EQ(process.ExitCodes(), c.ended ? std::vector<int>{0} : std::vector<int>{}) << c.name;
    EXPECT_EQ(dlg.ProcessEnded(), c.ended) << c.name;
    // An ended start-up touched nothing else.
    EXPECT_EQ(saver.Changes().empty(), c.ended) << c.name;
    pelmora::RestoreScreenSaver();
  }
}

}  // namespace
