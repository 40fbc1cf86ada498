// CPelmoraApp: the console's start-up. It makes sure only one console of the
// user runs (a per-user instance lock, with the "AllowMoreOpen" pass that a
// restart leaves behind), removes what recording downloads cut short by an
// earlier console's end left behind, creates the window.external object and
// keeps it for the process, and runs the login dialog, inside which the
// whole life of the console happens. When the login dialog returns, the
// screen saver is put back as it was. The start-up always answers false:
// when the login dialog returns, the process ends.
//
// The platform pieces the console once initialised here (common controls,
// sockets, COM, the control container, the shell manager, the framework's
// own registry key) have no counterpart: the ui, browser and socket layers
// need no start-up call.
//
// Threads: UI thread (the process's main thread). Owns the dispatch object,
// the instance lock and, while it runs, the login dialog; borrows the main
// dialog registered with SetMainDialog.
#pragma once

#include <filesystem>
#include <memory>

#include "pelmora/impidispatch.h"
#include "pelmora/welcome_dlg.h"
#include "platform/sys/instance_lock.h"
#include "platform/ui/dialog.h"

namespace pelmora {

// What the single-instance check shows when a console already runs.
inline constexpr const wchar_t* kAlreadyRunningText = L"Vantrel对讲平台已经在运行";

class CPelmoraApp {
 public:
  struct Options {
    // What Enter in the login dialog runs (the main dialog).
    RunMainDialog run_main_dialog;
    // The instance lock's file; empty: sys::DefaultInstanceLockFile().
    std::filesystem::path instance_lock_file;
  };

  explicit CPelmoraApp(Options options);
  ~CPelmoraApp();  // ExitInstance, when it has not run
  CPelmoraApp(const CPelmoraApp&) = delete;
  CPelmoraApp& operator=(const CPelmoraApp&) = delete;

  // The start-up; answers false always.
  bool InitInstance();
  // Releases the dispatch object; answers the exit code (0).
  int ExitInstance();

  // True when start-up must stop.
  bool CheckSingleInstance();
  // False when another console runs (after telling the user), true otherwise.
  bool FindRunningInstance();

  CImpIDispatch* Dispatch() const { return dispatch_.get(); }
  const CWelcomeDlg* LoginDialog() const { return welcome_; }
  bool HoldsInstanceLock() const { return lock_ && lock_->Held(); }

  // The main dialog while it runs (null when it has gone), so that a close
  // request reaches it. UI thread.
  void SetMainDialog(ui::Dialog* dialog) { main_dialog_ = dialog; }

  // Ends the console as its window's close would: open message boxes are
  // answered Cancel, then the main dialog (or, before it runs, the login
  // dialog) gets WM_CLOSE; before either exists the start-up stops. UI
  // thread (SIGINT and SIGTERM arrive here).
  void RequestClose();

 private:
  Options options_;
  std::unique_ptr<CImpIDispatch> dispatch_;
  std::unique_ptr<sys::InstanceLock> lock_;
  CWelcomeDlg* welcome_ = nullptr;
  ui::Dialog* main_dialog_ = nullptr;
  bool close_requested_ = false;
  bool exited_ = false;
};

}  // namespace pelmora
