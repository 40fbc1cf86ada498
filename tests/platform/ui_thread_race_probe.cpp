// A deliberate data race in the project's own code between the UI thread and
// a worker it starts, on the real GTK loop. Built in the TSan build only,
// where ctest runs it and passes when ThreadSanitizer reports the race
// (ui_thread_race_probe.cmake): the toolkit suppressions this program
// includes, like the console, must leave such a race reported although every
// UI-thread stack passes through GLib's dispatch. The worker starts from a
// posted message ("posted": QueueDispatch under g_main_context_dispatch) or
// from a button's click ("clicked": g_closure_invoke under the click
// handler); the UI thread's side of the race runs in a timer tick.
//
// The worker's write and the UI thread's write are ordered by nothing TSan
// sees (a relaxed flag tells the UI thread the worker has written), so the
// report comes on every run, whatever the timing.
//
// Exit status: 77 without a display (ctest counts it skipped), 3 when the
// race did not run within its deadline, else 0, or TSan's 66 after its report.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/sys/toolkit_sanitizer_suppressions.h"
#include "platform/ui/controls.h"
#include "platform/ui/gtk_backend.h"
#include "platform/ui/ui.h"
#include "platform/ui/window.h"
#include "tests/support/gtk_pump.h"

namespace {

constexpr uint32_t kStartWorker = ui::WM_USER + 1;
constexpr int kButton = 100;
constexpr uint32_t kTimer = 1;

// Written by the worker and by the UI thread with nothing between them.
int g_shared = 0;
std::atomic<bool> g_worker_wrote{false};

void WorkerWrites() {
  g_shared = 1;
  g_worker_wrote.store(true, std::memory_order_relaxed);
}

void UiThreadWrites() { g_shared = 2; }

GtkWidget* ButtonOf(ui::WindowId window) {
  GtkWidget* button = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(ui::gtk::ContainerOf(window)));
  for (GList* l = children; l != nullptr; l = l->next)
    if (GTK_IS_BUTTON(l->data)) button = GTK_WIDGET(l->data);
  g_list_free(children);
  return button;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "posted" && mode != "clicked") {
    std::fprintf(stderr, "usage: ui_thread_race_probe posted|clicked\n");
    return 2;
  }
  if (std::getenv("DISPLAY") == nullptr || !ui::Initialize(ui::BackendKind::Gtk)) {
    std::fprintf(stderr, "ui_thread_race_probe: needs a display\n");
    return 77;
  }
  bool done = false;
  {
    ui::Window window;
    window.Create(0, L"race probe", {0, 0, 200, 100}, true);
    ui::PushButton button;
    button.Create(window.Id(), kButton, L"Start", {10, 10, 90, 40});
    std::thread worker;
    auto start_worker = [&](intptr_t, intptr_t) -> intptr_t {
      if (!worker.joinable()) worker = std::thread(WorkerWrites);
      window.SetTimer(kTimer, 10);
      return 0;
    };
    window.OnMessage(kStartWorker, start_worker);
    window.OnMessage(ui::WM_COMMAND, start_worker);
    window.OnMessage(ui::WM_TIMER, [&](intptr_t, intptr_t) -> intptr_t {
      if (!g_worker_wrote.load(std::memory_order_relaxed)) return 0;
      UiThreadWrites();
      window.KillTimer(kTimer);
      worker.join();
      done = true;
      return 0;
    });
    if (mode == "posted") {
      window.PostMessage(kStartWorker);
    } else {
      ui::RunOnUiThread([&] { gtk_button_clicked(GTK_BUTTON(ButtonOf(window.Id()))); });
    }
    testing_support::PumpUntil([&] { return done; }, std::chrono::seconds(60));
    if (worker.joinable()) worker.join();
  }
  ui::Shutdown();
  if (!done) {
    std::fprintf(stderr, "ui_thread_race_probe: the race did not run within 60 s\n");
    return 3;
  }
  std::printf("ui_thread_race_probe: ran (%d)\n", g_shared);
  return 0;
}
