// pelmora: the dispatch console. Reads its settings (pelmora --help lists
// them), starts the window layer (GTK, or headless with PELMORA_HEADLESS=1),
// and runs the console's start-up, whose login dialog runs the main dialog
// until the console ends. SIGINT and SIGTERM end it as closing its window
// does; so does the loss of the X display. Its diagnostic lines go to the
// journal when standard error is connected to it, else to standard error;
// --verbose adds the debug lines.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pelmora/console_settings.h"
#include "pelmora/glib_log.h"
#include "pelmora/pelmora_app.h"
#include "pelmora/pelmoradlg.h"
#include "pelmora/settings_refusal.h"
#include "platform/ui/gtk_backend.h"
#include "platform/ui/ui.h"
#include "proto/schema_registry.h"
#include "platform/sys/log.h"
#include "platform/sys/screensaver.h"
#include "platform/sys/start_steps.h"
#include "platform/sys/stop_signals.h"
#include "platform/sys/toolkit_sanitizer_suppressions.h"

namespace {

void PrintHelp() {
  std::printf(
      "Usage: pelmora [OPTION VALUE]...\n"
      "The dispatch console. Each setting comes from its default, then the settings file\n"
      "$XDG_CONFIG_HOME/pelmora/pelmora.conf (\"key = value\" lines, # starts a comment),\n"
      "then the environment, then the command line (--option VALUE or --option=VALUE).\n\n");
  for (const pelmora::SettingDescription& d : pelmora::DescribeConsoleSettings()) {
    std::string names = d.environment;
    if (!d.option.empty()) names = d.option + " VALUE, " + names;
    if (!d.file_key.empty()) names += ", " + d.file_key;
    std::printf("  %s\n      %s\n", names.c_str(), d.help.c_str());
  }
  std::printf("  --verbose\n      debug lines too in the diagnostic log\n");
  std::printf("  --help\n      this text\n");
}

// SIGINT and SIGTERM are blocked before the first thread of the process
// starts, by an entry of the program's pre-initialisation array: it runs
// before the initialisers of the shared libraries, some of which start
// threads of their own (the JavaScript engine's), and every thread inherits
// the mask. The signals then stay pending for the process until the watcher
// reads them from a signalfd and hands the close to the UI thread: no
// handler runs on a thread that may be waiting somewhere it cannot take one.
void BlockStopSignalsBeforeAnyThread(int, char**, char**) {
  const sigset_t stop = sys::StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*kBlockStopSignals)(int, char**, char**) =
    BlockStopSignalsBeforeAnyThread;

// The main dialog while it runs (UI thread).
pelmora::CPelmoraDlg* g_running_dialog = nullptr;

class SignalWatcher {
 public:
  // False from Started() when the descriptors could not be made.
  explicit SignalWatcher(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
    // A shell starts a program in the background with SIGINT ignored, and
    // an ignored signal never becomes pending: take both back to their
    // default, which blocked means "wait for the watcher".
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    const sigset_t stop = sys::StopSignals();
    signals_ = signalfd(-1, &stop, SFD_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC);
    if (Started()) thread_ = std::thread([this] { Run(); });
  }
  ~SignalWatcher() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (signals_ >= 0) close(signals_);
    if (wake_ >= 0) close(wake_);
  }
  bool Started() const { return signals_ >= 0 && wake_ >= 0; }

 private:
  void Run() {
    for (;;) {
      pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (read(signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      sys::Log(sys::LogLevel::Info, "console", "%s: closing the console",
               info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
      ui::RunOnUiThread(on_signal_);
    }
  }

  std::function<void()> on_signal_;
  int signals_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, for the start-up's first step; logged once the
  // settings say whether debug lines are on.
  const double entered_ms = sys::MonotonicMs();
  pelmora::RouteLogsThroughGlib();
  bool help = false;
  std::string error;
  if (!pelmora::LoadConsoleSettings(argc, argv, &help, &error)) return pelmora::RefuseSettings(error);
  if (help) {
    PrintHelp();
    return 0;
  }
  pelmora::SetVerboseLog(pelmora::CurrentConsoleSettings().verbose);
  sys::LogStartStepAt("main entered", entered_ms);
  sys::LogStartStep("settings read");

  const ui::BackendKind backend = ui::BackendFromEnvironment();
  if (!ui::Initialize(backend)) {
    sys::Log(sys::LogLevel::Error, "console", "cannot open a display (set DISPLAY, or PELMORA_HEADLESS=1 for no display)");
    return 1;
  }
  sys::LogStartStep("window layer started");
  // The display gone (X server ended, connection cut) is a close that
  // cannot use a window: the group or call is left all the same.
  ui::gtk::SetDisplayLostHandler([] {
    sys::Log(sys::LogLevel::Warning, "console", "the X display is gone: closing the console");
    if (g_running_dialog != nullptr) g_running_dialog->ShutdownWithoutDisplay();
    sys::Log(sys::LogLevel::Info, "console", "ended");
    return 0;
  });
  const pelmora::ConsoleSettings& settings = pelmora::CurrentConsoleSettings();
  sys::Log(sys::LogLevel::Info, "console", "starting (%s); web port %u, lookup port %u, PTT port %u",
                      backend == ui::BackendKind::Gtk ? "GTK" : "headless", settings.web_port,
                      settings.lookup_port, settings.ptt_port);

  int code = 0;
  {
    pelmora::CPelmoraApp* app_ptr = nullptr;
    pelmora::CPelmoraApp app({[&app_ptr](pelmora::LoginData login) {
                                auto dialog = std::make_unique<pelmora::CPelmoraDlg>(std::move(login));
                                sys::LogStartStep("main dialog made");
                                app_ptr->SetMainDialog(dialog.get());
                                g_running_dialog = dialog.get();
                                dialog->DoModal();
                                g_running_dialog = nullptr;
                                app_ptr->SetMainDialog(nullptr);
                              },
                              {}});
    app_ptr = &app;
    {
      SignalWatcher watcher([&app] { app.RequestClose(); });
      if (!watcher.Started()) {
        sys::Log(sys::LogLevel::Error, "console", "signal handling: %s", std::strerror(errno));
        return 1;
      }
      // The screen saver is held on the display the windows are on, through
      // a connection of the saver's own: the X server lets go of the hold
      // when the process ends, however it ends. Headless there is none.
      sys::XScreenSaverControl screen_saver(
          backend == ui::BackendKind::Gtk ? std::optional<std::string>("") : std::nullopt,
          [](const std::string& line) { sys::Log(sys::LogLevel::Warning, "console", "%s", line.c_str()); });
      sys::InstallScreenSaverControl(&screen_saver);
      sys::LogStartStep("screen-saver connection made");
      app.InitInstance();
      sys::InstallScreenSaverControl(nullptr);
    }
    code = app.ExitInstance();
  }
  ui::Shutdown();
  // Last: no ptt message exists any more.
  ptt_schema::Shutdown();
  sys::Log(sys::LogLevel::Info, "console", "ended");
  return code;
}
