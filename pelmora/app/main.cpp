// pelmora: the dispatch console. Reads its settings (pelmora --help lists
// them), starts the window layer (GTK, or headless with PELMORA_HEADLESS=1),
// and runs the console's start-up, whose login dialog runs the main dialog
// until the console ends. SIGINT and SIGTERM end it as closing its window
// does. Writes a plain log to standard error.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pelmora/console_log.h"
#include "pelmora/console_settings.h"
#include "pelmora/pelmora_app.h"
#include "pelmora/pelmoradlg.h"
#include "platform/ui/ui.h"
#include "proto/schema_registry.h"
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
  std::printf("  --help\n      this text\n");
}

// SIGINT and SIGTERM: libraries start threads of their own while they load
// (the JavaScript engine does), before main can block anything, so the
// signals are caught by a handler that only writes the signal's number into
// a pipe; a watcher thread reads it and hands the close to the UI thread.
// The console's own threads run with both signals blocked, so a wait of
// theirs is never cut short by one.
int g_signal_pipe[2] = {-1, -1};

extern "C" void OnStopSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

bool InstallStopHandlers() {
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SignalWatcher() {
    const unsigned char stop = 0;  // not a signal number: the watcher ends
    [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &stop, 1);
    thread_.join();
  }

 private:
  void Run() {
    // Every other thread of the console blocks the stop signals; this one
    // takes them, so that a signal is never left pending with no thread
    // able to receive it.
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    for (;;) {
      unsigned char sig = 0;
      const ssize_t n = read(g_signal_pipe[0], &sig, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || sig == 0) return;
      pelmora::ConsoleLog("%s: closing the console", sig == SIGINT ? "SIGINT" : "SIGTERM");
      ui::RunOnUiThread(on_signal_);
    }
  }

  std::function<void()> on_signal_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // inherited by every thread started from here
  if (!InstallStopHandlers()) {
    std::perror("pelmora: signal handling");
    return 1;
  }

  bool help = false;
  std::string error;
  if (!pelmora::LoadConsoleSettings(argc, argv, &help, &error)) {
    std::fprintf(stderr, "pelmora: %s\n", error.c_str());
    return 2;
  }
  if (help) {
    PrintHelp();
    return 0;
  }

  const ui::BackendKind backend = ui::BackendFromEnvironment();
  if (!ui::Initialize(backend)) {
    pelmora::ConsoleLog("cannot open a display (set DISPLAY, or PELMORA_HEADLESS=1 for no display)");
    return 1;
  }
  const pelmora::ConsoleSettings& settings = pelmora::CurrentConsoleSettings();
  pelmora::ConsoleLog("starting (%s); web port %u, lookup port %u, PTT port %u",
                      backend == ui::BackendKind::Gtk ? "GTK" : "headless", settings.web_port,
                      settings.lookup_port, settings.ptt_port);

  int code = 0;
  {
    pelmora::CPelmoraApp* app_ptr = nullptr;
    pelmora::CPelmoraApp app({[&app_ptr](pelmora::LoginData login) {
                                auto dialog = std::make_unique<pelmora::CPelmoraDlg>(std::move(login));
                                app_ptr->SetMainDialog(dialog.get());
                                dialog->DoModal();
                                app_ptr->SetMainDialog(nullptr);
                              },
                              {}});
    app_ptr = &app;
    {
      SignalWatcher watcher([&app] { app.RequestClose(); });
      app.InitInstance();
    }
    code = app.ExitInstance();
  }
  ui::Shutdown();
  // Last: no ptt message exists any more.
  ptt_schema::Shutdown();
  pelmora::ConsoleLog("ended");
  return code;
}
