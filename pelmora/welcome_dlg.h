// CWelcomeDlg: the login dialog, the console's first window. When it opens
// it checks the web engine's version (refusing engines the console cannot
// run on), switches the screen saver off and keeps the display on, and
// makes sure the start-page codes exist; once it has been drawn it starts
// the web engine while the user types. Its Enter button takes the server
// address, number and password and runs the main dialog, hidden behind it,
// until the console ends.
//
// The main dialog is run through an injected function, so tests run the
// login without the real main dialog; the program passes one that builds,
// runs and deletes CPelmoraDlg.
//
// Threads: UI thread, except GetServerIp (any thread). The dialog owns its
// controls; the screen-saver flag and the server address are process-wide.
#pragma once

#include <functional>
#include <string>

#include "pelmora/pelmoradlg.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"

namespace pelmora {

// Control ids of the login dialog.
inline constexpr int kIdcServerIp = 1028;
inline constexpr int kIdcNumber = 1030;
inline constexpr int kIdcPassword = 1031;

// Runs the main dialog with what the login took; returns when the console ends.
using RunMainDialog = std::function<void(LoginData)>;
// Opens an address in the desktop's browser.
using OpenUrl = std::function<void(const std::string& url)>;

// The oldest engine the console's page bridge runs on, and where a newer one
// is found.
inline constexpr int kMinEngineMajor = 2;
inline constexpr int kMinEngineMinor = 40;
inline constexpr const char* kEngineDownloadUrl = "https://webkitgtk.org/";

// Whether the screen saver was on when the login dialog switched it off.
bool ScreenSaverWasActive();
// Remembers whether the screen saver is on, switches it off for this session
// and keeps the display on. UI thread.
void DisableScreenSaver();
// Puts back what DisableScreenSaver changed: the screen saver when it was on,
// and the display's own power handling. Repeating it does nothing. UI thread
// (the main dialog's shut-down, the end of the login dialog's run).
void RestoreScreenSaver();

class CWelcomeDlg : public ui::Dialog {
 public:
  // Constructing and destroying one without running it has no effect.
  explicit CWelcomeDlg(RunMainDialog run_main_dialog = {}, OpenUrl open_url = {});
  ~CWelcomeDlg() override;

  // The server address the last login took ("%u.%u.%u.%u"; "" before one).
  static std::wstring GetServerIp();

  bool OnInitDialog() override;
  // Enter: takes the fields, writes the start-page codes, hides the dialog
  // and runs the main dialog; the login dialog ends (OK) when it returns.
  void OnOK() override;

  // Steps of OnInitDialog. CheckBrowserVersion answers the engine's major
  // version (0 when unknown, and nothing is checked); after refusing an
  // engine it ends the process (ProcessEnded() tells a test whose process
  // control returned).
  int CheckBrowserVersion();
  static uint32_t ReadUrlCode();
  bool ProcessEnded() const { return process_ended_; }

 private:
  void CreateControls();
  void FillFromSettings();
  void EndProcess();

  RunMainDialog run_main_dialog_;
  OpenUrl open_url_;
  ui::PushButton enter_;
  ui::PushButton quit_;
  ui::Label ip_label_;
  ui::IpAddressField ip_;
  ui::Label number_label_;
  ui::Edit number_;
  ui::Label password_label_;
  ui::Edit password_;
  bool process_ended_ = false;
};

}  // namespace pelmora
