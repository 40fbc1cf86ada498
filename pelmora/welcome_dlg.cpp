/*
 * Runs the console's login dialog and the process-wide state around it. OnInitDialog makes the
 * controls, fills them from the saved settings and checks the installed web engine, which may end
 * the process. It then turns the screen saver off, centres the dialog, seeds the start-page codes
 * and starts the web engine in the background. Enter formats the address, publishes it for
 * GetServerIp, resets the codes, hides the dialog and hands the login to the run_main_dialog
 * callback before ending. The screen-saver functions keep what they changed in atomics, so
 * RestoreScreenSaver undoes only that.
 */
#include "pelmora/welcome_dlg.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

#include "pelmora/console_registry.h"
#include "pelmora/console_settings.h"
#include "platform/browser/engine_version.h"
#include "platform/browser/web_view.h"
#include "platform/sys/log.h"
#include "platform/sys/process.h"
#include "platform/sys/screensaver.h"
#include "platform/sys/start_steps.h"
#include "platform/sys/text_convert.h"
#include "platform/ui/ui.h"

namespace pelmora {
namespace {

// Guards the login address, which OnOK writes and GetServerIp reads.
std::mutex g_ip_mu;
std::wstring g_login_server_ip;

// These record whether the saver was on before DisableScreenSaver, and whether that call ran and
// has not yet been undone.
std::atomic<bool> g_saver_was_active{false};
std::atomic<bool> g_saver_disabled{false};

// The dialog was laid out in dialog units of an 8-point font: about 1.5
// pixels across and 1.625 down per unit.
ui::Rect Dlu(int x, int y, int w, int h) {
  // For example, the dialog's 309 x 97 units become 463 x 157 pixels. Edges are scaled rather than
  // sizes, so controls that share an edge in units share it in pixels.
  auto px = [](int v) { return v * 3 / 2; };
  auto py = [](int v) { return v * 13 / 8; };
  return {px(x), py(y), px(x + w), py(y + h)};
}

constexpr int kDialogWidth = 309;
constexpr int kDialogHeight = 97;

void OpenInDesktopBrowser(const std::string& url) {
  GError* error = nullptr;
  // When the launch sets an error, its message is logged and the error is freed here.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    sys::Log(sys::LogLevel::Warning, "console", "cannot open %s: %s", url.c_str(),
             error ? error->message : "no handler");
    if (error) g_error_free(error);
  }
}

std::wstring EngineTooOldText() {
  wchar_t text[512];
  std::swprintf(text, sizeof text / sizeof text[0],
                L"This installation requires WebKitGTK %d.%d or higher to be installed on your "
                L"computer.Would you like to install it now?(%s)",
                kMinEngineMajor, kMinEngineMinor, kEngineDownloadUrl);
  return text;
}

}  // namespace

bool ScreenSaverWasActive() { return g_saver_was_active.load(); }

void DisableScreenSaver() {
  sys::ScreenSaverControl& saver = sys::ScreenSaver();
  const bool active = saver.IsScreenSaverActive();
  // The state is recorded before anything changes, so RestoreScreenSaver turns the saver back on
  // only if it was on.
  g_saver_was_active = active;
  if (active) saver.SetScreenSaverActive(false);
  saver.KeepDisplayOn(true);
  g_saver_disabled = true;
}

void RestoreScreenSaver() {
  // The exchange makes the restore run once per disable; a repeated call, or one with no disable
  // before it, does nothing.
  if (!g_saver_disabled.exchange(false)) return;
  sys::ScreenSaverControl& saver = sys::ScreenSaver();
  if (g_saver_was_active) saver.SetScreenSaverActive(true);
  saver.KeepDisplayOn(false);
}

// A null open_url falls back to the desktop's default handler for the URL.
CWelcomeDlg::CWelcomeDlg(RunMainDialog run_main_dialog, OpenUrl open_url)
    : run_main_dialog_(std::move(run_main_dialog)),
      open_url_(open_url ? std::move(open_url) : OpenUrl(OpenInDesktopBrowser)) {
  SetInitialTitle(L"PTT");
  SetInitialRect(Dlu(0, 0, kDialogWidth, kDialogHeight));
}

CWelcomeDlg::~CWelcomeDlg() = default;

std::wstring CWelcomeDlg::GetServerIp() {
  std::lock_guard<std::mutex> lock(g_ip_mu);
  return g_login_server_ip;
}

void CWelcomeDlg::CreateControls() {
  // In the order of the dialog's layout, which is also the tab order.
  enter_.Create(Id(), ui::IDOK, L"Enter", Dlu(84, 68, 50, 14), /*default_button=*/true);
  quit_.Create(Id(), ui::IDCANCEL, L"Quit", Dlu(162, 69, 50, 14));
  ip_label_.Create(Id(), L"Please inter your IP:", Dlu(21, 7, 102, 24), /*centered=*/true);
  ip_.Create(Id(), kIdcServerIp, Dlu(140, 7, 127, 16));
  number_label_.Create(Id(), L"Your Number:", Dlu(40, 33, 45, 8));
  number_.Create(Id(), kIdcNumber, Dlu(139, 28, 126, 16));
  password_label_.Create(Id(), L"Your Password:", Dlu(40, 53, 51, 8));
  password_.Create(Id(), kIdcPassword, Dlu(139, 50, 126, 14), /*masked=*/true);
}

void CWelcomeDlg::FillFromSettings() {
  const ConsoleSettings& settings = CurrentConsoleSettings();
  ip_.SetText(sys::Utf8ToWide(settings.login_ip));
  number_.SetText(sys::Utf8ToWide(settings.login_number));
  password_.SetText(sys::Utf8ToWide(settings.login_password));
}

bool CWelcomeDlg::OnInitDialog() {
  CreateControls();
  FillFromSettings();
  sys::LogStartStep("login dialog: controls made");

  CheckBrowserVersion();
  sys::LogStartStep("login dialog: web engine version checked");
  // CheckBrowserVersion may have asked the process to end; if that call comes back, the dialog
  // ends with Cancel instead of going on.
  if (process_ended_) {
    EndDialog(ui::IDCANCEL);
    return true;
  }
  // The runtime libraries the console once copied into the system folder are
  // ordinary package dependencies here: nothing to copy.
  DisableScreenSaver();
  sys::LogStartStep("login dialog: screen saver off");

  const ui::Rect size = Dlu(0, 0, kDialogWidth, kDialogHeight);
  const int width = size.Width();
  const int height = size.Height();
  // The dialog is centred on the screen and clamped to the top-left corner when the screen is
  // smaller than the dialog; a 1920-pixel-wide screen gives left = (1920 - 463) / 2 = 728.
  const int left = std::max(0, (ui::GetSystemMetrics(ui::SM_CXSCREEN) - width) / 2);
  const int top = std::max(0, (ui::GetSystemMetrics(ui::SM_CYSCREEN) - height) / 2);
  Move({left, top, left + width, top + height});
  BringToFront();

  uint32_t code_vek = 0;
  // A 0 is written only when the value is absent, so a stored code survives the start.
  if (!ReadConsoleDword(L"UrlCodeVek", &code_vek)) WriteConsoleDword(L"UrlCodeVek", 0);
  ReadUrlCode();
  sys::LogStartStep("login dialog: start-page codes read");
  // The engine's start (a good part of a second) is done while the user
  // types, not after Enter; the dialog is drawn first.
  browser::StartEngineAfterFirstDraw(Id());

  ip_.SetFocus();
  return true;
}

int CWelcomeDlg::CheckBrowserVersion() {
  const std::optional<browser::EngineVersion> version = browser::WebEngineVersion();
  // When the version is unknown, no check is made and 0 is returned.
  if (!version) return 0;
  const std::string text = browser::FormatEngineVersion(*version);
  sys::Log(sys::LogLevel::Info, "console", "web engine: WebKitGTK %s", text.c_str());
  constexpr uint16_t kEnglishUs = 0x0409;

  // Below the minimum, OK opens the download page and ends the process, and Cancel ends it. Any
  // other answer falls through to the next check.
  if (*version < browser::EngineVersion{kMinEngineMajor, kMinEngineMinor, 0}) {
    const int answer = ui::MessageBox(0, EngineTooOldText(), std::nullopt, ui::MB_OKCANCEL, kEnglishUs);
    if (answer == ui::IDOK) {
      open_url_(kEngineDownloadUrl);
      EndProcess();
      return static_cast<int>(version->major);
    }
    if (answer == ui::IDCANCEL) {
      EndProcess();
      return static_cast<int>(version->major);
    }
  }
  // An engine older than the one the console was built against may lack
  // what the build relies on.
  if (*version < browser::BuiltEngineVersion()) {
    const std::wstring refusal =
        L"Does not support the WebKitGTK version(" + sys::Utf8ToWide(text) + L"),please update the WebKitGTK!";
    ui::MessageBox(0, refusal, std::nullopt, ui::MB_OKCANCEL, kEnglishUs);
    EndProcess();
  }
  return static_cast<int>(version->major);
}

uint32_t CWelcomeDlg::ReadUrlCode() {
  uint32_t code = 0;
  // A missing value is created as 0 and read as 0.
  if (ReadConsoleDword(L"UrlCode", &code)) return code;
  WriteConsoleDword(L"UrlCode", 0);
  return 0;
}

void CWelcomeDlg::EndProcess() {
  // The flag is set before the exit call so that OnInitDialog sees it if that call returns.
  process_ended_ = true;
  sys::Process().ExitProcess(0);
}

void CWelcomeDlg::OnOK() {
  sys::LogStartStep("Enter");
  const uint32_t a = ip_.Address();
  wchar_t ip[16];
  std::swprintf(ip, sizeof ip / sizeof ip[0], L"%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                a & 0xFF);
  {
    std::lock_guard<std::mutex> lock(g_ip_mu);
    g_login_server_ip = ip;
  }
  LoginData login;
  login.ip = ip;
  login.number = number_.Text();
  login.password = password_.Text();
  // The hidden dialog keeps no copy of the password while the console runs.
  password_.SetText(L"");

  // The start-page codes are reset both in the store and in the login before the main dialog runs.
  WriteConsoleDword(L"UrlCodeVek", 0);
  WriteConsoleDword(L"UrlCode", 0);
  login.url_code = 0;
  login.url_code_vek = 0;

  Show(ui::ShowCmd::Hide);
  sys::LogStartStep("login dialog hidden");
  sys::Log(sys::LogLevel::Info, "console", "login: server %ls, number %ls", login.ip.c_str(), login.number.c_str());
  // The dialog stays hidden while the callback runs and ends with OK after it returns.
  if (run_main_dialog_) run_main_dialog_(std::move(login));
  EndDialog(ui::IDOK);
}

}  // namespace pelmora
