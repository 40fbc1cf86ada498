// The GTK ui backend on a real display (scripts/test runs the suite under
// xvfb-run): posts from other threads reach the GTK loop, a message box is a
// real GTK dialog whose nested loop keeps delivering, and a modal dialog ends
// on its close. Waits have deadlines; nothing here measures time.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"
#include "platform/ui/window.h"
#include "tests/support/gtk_pump.h"
#include "tests/support/watchdog.h"
#include "tests/support/toolkit_sanitizer_suppressions.h"

namespace {

using namespace std::chrono_literals;

using testing_support::PumpUntil;

class UiGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    watchdog_ = std::make_unique<testing_support::Watchdog>(std::chrono::seconds(60));
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run (scripts/test does)";
    ASSERT_TRUE(ui::Initialize(ui::BackendKind::Gtk));
  }
  void TearDown() override {
    ui::SetMessageBoxListener(nullptr);
    ui::Shutdown();
  }
  std::unique_ptr<testing_support::Watchdog> watchdog_;
};

TEST_F(UiGtk, PostsFromThreadsArriveInOrderAndNotAfterTheWindowIsGone) {
  ui::Window w;
  ASSERT_TRUE(w.Create(0, L"w", {0, 0, 200, 100}, true));
  std::vector<intptr_t> got;
  w.OnMessage(ui::WM_USER + 1, [&](intptr_t wp, intptr_t) {
    got.push_back(wp);
    return 0;
  });
  std::thread t([&] {
    for (int i = 0; i < 200; ++i) ui::PostMessage(w.Id(), ui::WM_USER + 1, i, 0);
  });
  t.join();
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 200; }, 10s));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);

  const ui::WindowId id = w.Id();
  std::thread late([id] { ui::PostMessage(id, ui::WM_USER + 1, -1, 0); });
  late.join();
  w.Destroy();
  PumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(got.size(), 200u);
  EXPECT_FALSE(ui::PostMessage(id, ui::WM_USER + 1, 0, 0));
  EXPECT_GT(ui::GetSystemMetrics(ui::SM_CXSCREEN), 0);
}

TEST_F(UiGtk, BoxIsAGtkDialogWhoseLoopKeepsDeliveringAndAnswersItsButton) {
  ui::Window w;
  ASSERT_TRUE(w.Create(0, L"owner", {0, 0, 200, 100}, true));
  w.Show(ui::ShowCmd::Show);
  GtkWidget* box = nullptr;
  ui::SetMessageBoxListener([&](const ui::MessageBoxRecord&) {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) box = GTK_WIDGET(l->data);
    g_list_free(tops);
    // Posted from another thread while the box is open.
    std::thread([id = w.Id()] { ui::PostMessage(id, ui::WM_USER + 2, 0, 0); }).detach();
  });
  int posted_in_box = 0;
  w.OnMessage(ui::WM_USER + 2, [&](intptr_t, intptr_t) {
    ++posted_in_box;
    w.SetTimer(3, 20);
    return 0;
  });
  int ticks = 0;
  w.OnMessage(ui::WM_TIMER, [&](intptr_t, intptr_t) {
    if (++ticks == 2 && box) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);  // the Cancel button
    if (ticks == 200) ui::EndMessageBox(ui::IDOK);  // the box was not found: end it, the test fails
    return 0;
  });
  EXPECT_EQ(ui::MessageBox(w.Id(), L"question", L"Warn", ui::MB_OKCANCEL, 0x0409), ui::IDCANCEL);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(posted_in_box, 1);
  EXPECT_GE(ticks, 2);
}

TEST_F(UiGtk, ModalDialogEndsOnClose) {
  struct Dlg : ui::Dialog {
    bool OnInitDialog() override {
      SetTimer(1, 20);
      OnMessage(ui::WM_TIMER, [this](intptr_t, intptr_t) {
        KillTimer(1);
        PostMessage(ui::WM_CLOSE);
        return 0;
      });
      return true;
    }
  } dlg;
  EXPECT_EQ(dlg.DoModal(), ui::IDCANCEL);
  EXPECT_FALSE(dlg.IsCreated());
}

}  // namespace
