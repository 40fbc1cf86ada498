// The login dialog on the real toolkit (GTK and WebKitGTK on the display
// xvfb-run gives): while it waits for the user it starts the web engine, so
// that the page after Enter does not wait for the engine's start; but only
// once it has been drawn, so that the dialog is not kept from showing. Every
// wait has a deadline and a watchdog ends a stuck run.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "pelmora/welcome_dlg.h"
#include "platform/browser/web_view.h"
#include "platform/registry/registry_store.h"
#include "platform/ui/gtk_backend.h"
#include "platform/ui/ui.h"
#include "tests/support/recording_process_control.h"
#include "tests/support/recording_screen_saver.h"
#include "tests/support/scratch_home.h"
#include "tests/support/watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WelcomeDlgGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run (scripts/test does)";
    scratch_ = testing_support::UseScratchHome(PELMORA_TEST_BINARY_DIR, "welcome-gtk-home");
    registry::SetRegistryDirectory(scratch_ / "registry");
    ASSERT_TRUE(ui::Initialize(ui::BackendKind::Gtk)) << "GTK could not open the display";
  }
  void TearDown() override {
    pelmora::RestoreScreenSaver();
    registry::SetRegistryDirectory({});
    if (ui::IsInitialized()) ui::Shutdown();
  }

  fs::path scratch_;
  testing_support::RecordingScreenSaver saver_{true};
  testing_support::RecordingProcessControl process_;
};

// What the test saw while the dialog ran (UI thread).
struct Seen {
  pelmora::CWelcomeDlg* dialog = nullptr;
  std::chrono::steady_clock::time_point give_up;
  std::optional<bool> started_at_first_draw;
  bool started_while_waiting = false;
};

gboolean OnDraw(GtkWidget*, cairo_t*, gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  if (!seen->started_at_first_draw) seen->started_at_first_draw = browser::EngineStarted();
  return FALSE;
}

TEST_F(WelcomeDlgGtk, StartsTheWebEngineOnceDrawnWhileItWaitsForTheUser) {
  testing_support::Watchdog watchdog(120s);
  ASSERT_FALSE(browser::EngineStarted());
  bool main_dialog_ran = false;
  pelmora::CWelcomeDlg dlg([&](pelmora::LoginData) { main_dialog_ran = true; });
  // A deadline only an engine that never starts reaches.
  Seen seen;
  seen.dialog = &dlg;
  seen.give_up = std::chrono::steady_clock::now() + 60s;
  // The dialog's loop runs this before anything is drawn: watch its
  // drawing, then look every 20 ms for the engine while the dialog waits.
  ui::RunOnUiThread([&seen] {
    g_signal_connect(ui::gtk::ToplevelOf(seen.dialog->Id()), "draw", G_CALLBACK(OnDraw), &seen);
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<Seen*>(data);
          const bool started = browser::EngineStarted();
          if (!started && std::chrono::steady_clock::now() < s->give_up) return G_SOURCE_CONTINUE;
          s->started_while_waiting = started && s->dialog->IsCreated();
          s->dialog->EndDialog(ui::IDCANCEL);
          return G_SOURCE_REMOVE;
        },
        &seen);
  });
  EXPECT_EQ(dlg.DoModal(), ui::IDCANCEL);
  ASSERT_TRUE(seen.started_at_first_draw.has_value()) << "the dialog was never drawn";
  EXPECT_FALSE(*seen.started_at_first_draw) << "the engine started before the dialog was drawn";
  EXPECT_TRUE(seen.started_while_waiting) << "the engine did not start while the dialog waited";
  EXPECT_FALSE(main_dialog_ran);
}

}  // namespace
