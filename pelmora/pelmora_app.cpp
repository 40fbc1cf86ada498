#include "pelmora/pelmora_app.h"

#include "pelmora/browser_host.h"
#include "pelmora/console_registry.h"
#include "pelmora/shell_support.h"
#include "platform/sys/log.h"
#include "platform/sys/start_steps.h"
#include "platform/sys/text_convert.h"
#include "platform/ui/ui.h"
#include "proto/server_discovery.h"

namespace pelmora {

CPelmoraApp::CPelmoraApp(Options options) : options_(std::move(options)) {}

CPelmoraApp::~CPelmoraApp() {
  if (!exited_) ExitInstance();
}

bool CPelmoraApp::InitInstance() {
  if (CheckSingleInstance() || close_requested_) return false;
  sys::LogStartStep("instance lock taken");
  RemoveLeftoverRecordingDownloads();
  sys::LogStartStep("unfinished downloads removed");

  dispatch_ = std::make_unique<CImpIDispatch>();
  SetApplicationDispatch(dispatch_.get());
  // The server lookup asks for the address the user signed in to.
  proto::SetLoginAddressSource([] { return sys::WideToUtf8(CWelcomeDlg::GetServerIp()); });
  sys::LogStartStep("dispatch object made");

  CWelcomeDlg login(options_.run_main_dialog);
  welcome_ = &login;
  login.DoModal();
  welcome_ = nullptr;
  // However the login dialog ended (Quit, its close button, a close request,
  // or after the main dialog's run), what it switched off is put back.
  RestoreScreenSaver();
  return false;
}

int CPelmoraApp::ExitInstance() {
  exited_ = true;
  if (dispatch_) {
    if (ApplicationDispatch() == dispatch_.get()) SetApplicationDispatch(nullptr);
    dispatch_.reset();
  }
  return 0;
}

bool CPelmoraApp::CheckSingleInstance() {
  lock_ = std::make_unique<sys::InstanceLock>(
      options_.instance_lock_file.empty() ? sys::DefaultInstanceLockFile() : options_.instance_lock_file);
  uint32_t allow_more = 0;
  const bool read = ReadConsoleDword(L"AllowMoreOpen", &allow_more);
  if (!read || allow_more == 1) {
    // A first start, or the one start a restart allows beside its ending
    // predecessor: no test, but the lock is taken as soon as it is free so
    // that later starts find this console.
    WriteConsoleDword(L"AllowMoreOpen", 0);
    lock_->AcquireWhenFree();
    return false;
  }
  return !FindRunningInstance();
}

bool CPelmoraApp::FindRunningInstance() {
  if (lock_->TryAcquire()) return true;
  if (lock_->Unusable()) {
    sys::Log(sys::LogLevel::Warning, "console", "instance lock %s cannot be used; not checking for another console",
             lock_->File().c_str());
    return true;
  }
  sys::Log(sys::LogLevel::Info, "console", "another console runs (instance lock %s)", lock_->File().c_str());
  ui::MessageBox(0, kAlreadyRunningText, std::wstring(), ui::MB_OK);
  return false;
}

void CPelmoraApp::RequestClose() {
  close_requested_ = true;
  while (ui::EndMessageBox(ui::IDCANCEL)) {
  }
  if (main_dialog_ != nullptr && main_dialog_->IsCreated()) {
    main_dialog_->PostMessage(ui::WM_CLOSE);
  } else if (ui::WindowId main = ui::MainWindow(); main != 0) {
    ui::PostMessage(main, ui::WM_CLOSE, 0, 0);
  } else if (welcome_ != nullptr && welcome_->IsCreated()) {
    welcome_->PostMessage(ui::WM_CLOSE);
  }
}

}  // namespace pelmora
