// The GTK ui backend on a real display (scripts/test runs the suite under
// xvfb-run): posts from other threads reach the GTK loop, a message box is a
// real GTK dialog whose nested loop keeps delivering and which Escape or the
// window manager's close button answers, two boxes open at once each take
// only their own keys and clicks, a box blocks its owner alone, and a modal
// dialog ends on its close and blocks its owner alone (a window it owns
// takes the window manager's close); form controls are GTK widgets whose
// clicks and typing reach the window. Waits have deadlines; nothing here
// measures time.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <ostream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/gtk_backend.h"
#include "platform/ui/ui.h"
#include "platform/ui/window.h"
#include "tests/support/gtk_pump.h"
#include "tests/support/wait_until.h"
#include "tests/support/watchdog.h"
#include "platform/sys/toolkit_sanitizer_suppressions.h"

namespace {

using namespace std::chrono_literals;

using testing_support::kPatience;
using testing_support::PumpUntil;

class UiGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    watchdog_ = std::make_unique<testing_support::Watchdog>(std::chrono::seconds(120));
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
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 200; }, kPatience));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);

  const ui::WindowId id = w.Id();
  std::thread late([id] { ui::PostMessage(id, ui::WM_USER + 1, -1, 0); });
  late.join();
  w.Destroy();
  // Queued behind the late post: once it ran, the late post was handled.
  bool behind = false;
  ui::RunOnUiThread([&] { behind = true; });
  ASSERT_TRUE(PumpUntil([&] { return behind; }, kPatience));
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

// Counts the GLib and GTK criticals (a failed g_return_if_fail: a call on a
// freed or wrong object) logged while it lives, and passes every message on.
class CriticalsCounted {
 public:
  CriticalsCounted() { previous_ = g_log_set_default_handler(&CriticalsCounted::Handle, this); }
  ~CriticalsCounted() { g_log_set_default_handler(previous_, nullptr); }
  int count() const { return count_; }
  std::string first() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_;
  }

 private:
  static void Handle(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    auto* self = static_cast<CriticalsCounted*>(data);
    if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0 && self->count_++ == 0) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->first_ = std::string(domain ? domain : "") + ": " + (message ? message : "");
    }
    g_log_default_handler(domain, level, message, nullptr);
  }
  GLogFunc previous_ = nullptr;
  std::atomic<int> count_{0};
  std::mutex mu_;
  std::string first_;
};

// The visible message dialog among the top-level windows, or null.
GtkWidget* OpenBox() {
  GtkWidget* box = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) box = GTK_WIDGET(l->data);
  g_list_free(tops);
  return box;
}

// Input as the display delivers it: queued, and handled by the loop running.
void PutKey(GtkWidget* toplevel, guint keyval) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // Key bindings match the key's code, not only its value.
  ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n));
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(window));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  event->key.group = static_cast<guint8>(keys[0].group);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gdk_event_put(event);
  gdk_event_free(event);
  g_free(keys);
}

void PutEscape(GtkWidget* box) { PutKey(box, GDK_KEY_Escape); }
void PutReturn(GtkWidget* box) { PutKey(box, GDK_KEY_Return); }

// A press and release of the first pointer button in the middle of a button.
void PutClick(GtkWidget* button) {
  GdkWindow* window = gtk_button_get_event_window(GTK_BUTTON(button));
  ASSERT_NE(window, nullptr);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = gdk_window_get_width(window) / 2.0;
    event->button.y = gdk_window_get_height(window) / 2.0;
    event->button.button = 1;
    gdk_event_set_device(event, pointer);
    gdk_event_set_source_device(event, pointer);
    gdk_event_put(event);
    gdk_event_free(event);
  }
}

void ClickCancel(GtkWidget* box) {
  PutClick(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL));
}

// What the window manager sends when its close button is pressed.
void PutDelete(GtkWidget* box) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(box)));
  event->any.send_event = TRUE;
  gdk_event_put(event);
  gdk_event_free(event);
}

void CloseByToolkit(GtkWidget* box) { gtk_window_close(GTK_WINDOW(box)); }

// Runs a box over owner (0: none), with a rescue that ends a box its input
// did not reach with kUnanswered after the test's patience.
constexpr int kUnanswered = 0;  // no button gives it
int MessageBoxWithRescue(ui::WindowId owner, uint32_t type, const std::wstring& text = L"question",
                         const std::wstring& caption = L"Warn") {
  const guint rescue = g_timeout_add(
      static_cast<guint>(std::chrono::milliseconds(kPatience).count()),
      [](gpointer) -> gboolean {
        ui::EndMessageBox(kUnanswered);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  const int answer = ui::MessageBox(owner, text, caption, type, 0x0409);
  if (answer != kUnanswered) g_source_remove(rescue);
  return answer;
}

struct BoxClose {
  const char* name;
  void (*close)(GtkWidget* box);
  uint32_t type;
  int answer;
};

void PrintTo(const BoxClose& c, std::ostream* os) { *os << c.name; }

class UiGtkBoxClose : public UiGtk, public ::testing::WithParamInterface<BoxClose> {};

// Closing a box is its Cancel where it has one and its OK where OK is alone;
// the box is gone afterwards, and nothing touched it after it went.
TEST_P(UiGtkBoxClose, ClosingTheBoxAnswersItsCancelOrItsOnlyButton) {
  const BoxClose& c = GetParam();
  ui::Window w;
  ASSERT_TRUE(w.Create(0, L"owner", {0, 0, 200, 100}, true));
  w.Show(ui::ShowCmd::Show);
  GtkWidget* box = nullptr;
  bool shown = false;
  ui::SetMessageBoxListener([&](const ui::MessageBoxRecord&) {
    box = OpenBox();
    if (box == nullptr) return;
    shown = true;
    // Cleared when the box is finalized.
    g_object_add_weak_pointer(G_OBJECT(box), reinterpret_cast<gpointer*>(&box));
    c.close(box);
  });
  CriticalsCounted criticals;
  const int answer = MessageBoxWithRescue(w.Id(), c.type);
  ASSERT_TRUE(shown);
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(criticals.count(), 0) << criticals.first();
  EXPECT_EQ(box, nullptr) << "the box outlived its answer";
  if (box != nullptr) g_object_remove_weak_pointer(G_OBJECT(box), reinterpret_cast<gpointer*>(&box));
  EXPECT_EQ(OpenBox(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, UiGtkBoxClose,
    ::testing::Values(BoxClose{"EscapeOnOkCancel", PutEscape, ui::MB_OKCANCEL | ui::MB_ICONQUESTION, ui::IDCANCEL},
                      BoxClose{"EscapeOnOk", PutEscape, ui::MB_OK | ui::MB_ICONERROR, ui::IDOK},
                      BoxClose{"CloseButtonOnOkCancel", PutDelete, ui::MB_OKCANCEL | ui::MB_ICONQUESTION, ui::IDCANCEL},
                      BoxClose{"CloseButtonOnOk", PutDelete, ui::MB_OK | ui::MB_ICONERROR, ui::IDOK},
                      BoxClose{"WindowCloseOnOkCancel", CloseByToolkit, ui::MB_OKCANCEL, ui::IDCANCEL},
                      BoxClose{"WindowCloseOnOk", CloseByToolkit, ui::MB_OK, ui::IDOK}),
    [](const ::testing::TestParamInfo<BoxClose>& info) { return std::string(info.param.name); });

// The visible message box with that title, or null.
GtkWidget* BoxTitled(const char* title) {
  GtkWidget* box = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w) &&
        std::string(gtk_window_get_title(GTK_WINDOW(w))) == title)
      box = w;
  }
  g_list_free(tops);
  return box;
}

// Two boxes without an owner open at once (the newer opened inside the
// older's loop, as an SOS question comes over a recall prompt): keys and
// clicks aimed at one box answer that box alone. A box answered while the
// newer is open leaves the screen at once; its call returns after the
// newer's. A box no input was aimed at is still open behind the input and
// takes the answer only EndMessageBoxById gives.
enum Aim { kOlder, kNewer };
struct BoxInput {
  void (*put)(GtkWidget* box);
  int answer;
};
constexpr BoxInput kEscape{PutEscape, ui::IDCANCEL};
constexpr BoxInput kReturn{PutReturn, ui::IDOK};
constexpr BoxInput kClickCancel{ClickCancel, ui::IDCANCEL};

struct TwoBoxesInput {
  const char* name;
  std::vector<std::pair<Aim, BoxInput>> steps;
};

void PrintTo(const TwoBoxesInput& c, std::ostream* os) { *os << c.name; }

class UiGtkTwoBoxes : public UiGtk, public ::testing::WithParamInterface<TwoBoxesInput> {};

TEST_P(UiGtkTwoBoxes, InputAimedAtABoxAnswersThatBoxAlone) {
  const TwoBoxesInput& c = GetParam();
  constexpr uint32_t kType = ui::MB_OKCANCEL | ui::MB_ICONQUESTION;
  constexpr int kNotAnswered = 77;
  std::array<GtkWidget*, 2> box{};
  std::array<ui::MessageBoxId, 2> id{};
  std::array<int, 2> answer{};
  std::vector<Aim> returned;
  bool answered = false;
  const auto aimed = [&](Aim a) {
    return std::any_of(c.steps.begin(), c.steps.end(), [a](const auto& step) { return step.first == a; });
  };
  ui::SetMessageBoxListener([&](const ui::MessageBoxRecord& r) {
    if (r.id == id[kOlder]) {
      box[kOlder] = BoxTitled("older");
      ui::RunOnUiThread([&] {
        answer[kNewer] = ui::MessageBox(0, L"newer?", L"newer", kType, 0x0409, &id[kNewer]);
        returned.push_back(kNewer);
      });
      return;
    }
    box[kNewer] = BoxTitled("newer");
    EXPECT_NE(box[kOlder], nullptr);
    EXPECT_NE(box[kNewer], nullptr);
    if (box[kOlder] != nullptr && box[kNewer] != nullptr) {
      for (const auto& [at, input] : c.steps) input.put(box[at]);
      answered = PumpUntil(
          [&] {
            return std::none_of(c.steps.begin(), c.steps.end(),
                                [&](const auto& step) { return gtk_widget_get_visible(box[step.first]); });
          },
          kPatience);
      for (Aim a : {kOlder, kNewer}) EXPECT_EQ(gtk_widget_get_visible(box[a]), !aimed(a)) << a;
    }
    // Ends what is still open, so a box the input missed ends the test too.
    for (Aim a : {kOlder, kNewer}) EXPECT_EQ(ui::EndMessageBoxById(id[a], kNotAnswered), !aimed(a)) << a;
  });

  answer[kOlder] = ui::MessageBox(0, L"older?", L"older", kType, 0x0409, &id[kOlder]);
  returned.push_back(kOlder);
  EXPECT_TRUE(answered);
  EXPECT_EQ(returned, (std::vector<Aim>{kNewer, kOlder}));
  for (Aim a : {kOlder, kNewer}) {
    int want = kNotAnswered;
    for (const auto& [at, input] : c.steps)
      if (at == a) want = input.answer;
    EXPECT_EQ(answer[a], want) << a;
  }
  EXPECT_EQ(OpenBox(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, UiGtkTwoBoxes,
    ::testing::Values(TwoBoxesInput{"EscapeToOlder", {{kOlder, kEscape}}},
                      TwoBoxesInput{"EscapeToNewer", {{kNewer, kEscape}}},
                      TwoBoxesInput{"ReturnToOlder", {{kOlder, kReturn}}},
                      TwoBoxesInput{"ReturnToNewer", {{kNewer, kReturn}}},
                      TwoBoxesInput{"ClickCancelOnOlder", {{kOlder, kClickCancel}}},
                      TwoBoxesInput{"ClickCancelOnNewer", {{kNewer, kClickCancel}}},
                      TwoBoxesInput{"EscapeToOlderThenReturnToNewer", {{kOlder, kEscape}, {kNewer, kReturn}}},
                      TwoBoxesInput{"EscapeToNewerThenReturnToOlder", {{kNewer, kEscape}, {kOlder, kReturn}}}),
    [](const ::testing::TestParamInfo<TwoBoxesInput>& info) { return std::string(info.param.name); });

// Key presses as a user's come: through the X server (XTest), into the
// window that has the keyboard focus. A connection of its own.
class XKeys {
 public:
  XKeys() : display_(XOpenDisplay(nullptr)) {}
  ~XKeys() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XKeys(const XKeys&) = delete;
  XKeys& operator=(const XKeys&) = delete;

  bool Usable() {
    int event = 0, error = 0, major = 0, minor = 0;
    return display_ != nullptr && XTestQueryExtension(display_, &event, &error, &major, &minor);
  }

  // Whether the X server shows the widget's window (focus can go only there).
  bool Viewable(GtkWidget* widget) {
    GdkWindow* window = gtk_widget_get_window(widget);
    XWindowAttributes a;
    return window != nullptr && XGetWindowAttributes(display_, GDK_WINDOW_XID(window), &a) &&
           a.map_state == IsViewable;
  }

  // Gives the widget's window the keyboard focus and presses key in it.
  void Press(GtkWidget* widget, KeySym key) {
    const KeyCode code = XKeysymToKeycode(display_, key);
    ASSERT_NE(code, 0);
    XSetInputFocus(display_, GDK_WINDOW_XID(gtk_widget_get_window(widget)), RevertToParent, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// Two boxes that answer through a callback, open at once without an owner
// (as the SOS question and a recall prompt): each is answered by a key
// pressed in it when it is pressed, whichever is newer, and the other stays
// open until its own key comes. The first is answered with Return (OK), the
// second with Escape (Cancel).
struct KeyOrder {
  const char* name;
  Aim first;
};

void PrintTo(const KeyOrder& c, std::ostream* os) { *os << c.name; }

class UiGtkAnsweredBoxes : public UiGtk, public ::testing::WithParamInterface<KeyOrder> {};

TEST_P(UiGtkAnsweredBoxes, EachBoxIsAnsweredByItsOwnKeyWhenItIsPressed) {
  XKeys keys;
  if (!keys.Usable()) GTEST_SKIP() << "the display has no XTest";
  const Aim first = GetParam().first;
  const Aim second = first == kOlder ? kNewer : kOlder;
  constexpr uint32_t kType = ui::MB_OKCANCEL | ui::MB_ICONQUESTION;
  std::array<std::optional<int>, 2> answer;
  std::array<ui::MessageBoxId, 2> id{};
  id[kOlder] = ui::ShowMessageBox(0, L"older?", L"older", kType, 0x0409, [&](int a) { answer[kOlder] = a; });
  id[kNewer] = ui::ShowMessageBox(0, L"newer?", L"newer", kType, 0x0409, [&](int a) { answer[kNewer] = a; });
  const std::array<GtkWidget*, 2> box{BoxTitled("older"), BoxTitled("newer")};
  ASSERT_NE(box[kOlder], nullptr);
  ASSERT_NE(box[kNewer], nullptr);
  ASSERT_TRUE(PumpUntil([&] { return keys.Viewable(box[kOlder]) && keys.Viewable(box[kNewer]); }, kPatience));

  keys.Press(box[first], XK_Return);
  ASSERT_TRUE(PumpUntil([&] { return answer[first].has_value(); }, kPatience)) << "the first box's key";
  EXPECT_EQ(answer[first], std::optional<int>(ui::IDOK));
  EXPECT_FALSE(answer[second].has_value());
  EXPECT_TRUE(gtk_widget_get_visible(box[second]));
  EXPECT_EQ(ui::OpenMessageBoxCount(), 1);
  EXPECT_FALSE(ui::EndMessageBoxById(id[first], ui::IDCANCEL)) << "answered twice";

  keys.Press(box[second], XK_Escape);
  ASSERT_TRUE(PumpUntil([&] { return answer[second].has_value(); }, kPatience)) << "the second box's key";
  EXPECT_EQ(answer[second], std::optional<int>(ui::IDCANCEL));
  EXPECT_EQ(answer[first], std::optional<int>(ui::IDOK));
  EXPECT_EQ(OpenBox(), nullptr);
  EXPECT_EQ(ui::OpenMessageBoxCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, UiGtkAnsweredBoxes,
                         ::testing::Values(KeyOrder{"OlderFirst", kOlder}, KeyOrder{"NewerFirst", kNewer}),
                         [](const ::testing::TestParamInfo<KeyOrder>& info) { return std::string(info.param.name); });

// A box that answers through a callback is answered by its key while a
// newer box's loop runs (a MessageBox opened after it): its answer is given
// then, before the newer box is answered.
TEST_F(UiGtk, ABoxIsAnsweredByItsKeyWhileANewerBoxsLoopRuns) {
  XKeys keys;
  if (!keys.Usable()) GTEST_SKIP() << "the display has no XTest";
  constexpr uint32_t kType = ui::MB_OKCANCEL | ui::MB_ICONQUESTION;
  std::optional<int> older_answer;
  bool given_while_newer_open = false;
  GtkWidget* newer = nullptr;
  ui::ShowMessageBox(0, L"older?", L"older", kType, 0x0409, [&](int a) {
    older_answer = a;
    given_while_newer_open = newer != nullptr && gtk_widget_get_visible(newer);
    // The newer box's own key comes once the older's answer was given.
    if (newer != nullptr) keys.Press(newer, XK_Escape);
  });
  GtkWidget* older = BoxTitled("older");
  ASSERT_NE(older, nullptr);
  ui::SetMessageBoxListener([&](const ui::MessageBoxRecord&) {
    newer = BoxTitled("newer");
    if (newer == nullptr || !PumpUntil([&] { return keys.Viewable(older) && keys.Viewable(newer); }, kPatience)) {
      ui::EndMessageBox(kUnanswered);
      return;
    }
    keys.Press(older, XK_Return);
  });
  const int newer_answer = MessageBoxWithRescue(0, kType, L"newer?", L"newer");
  EXPECT_EQ(newer_answer, ui::IDCANCEL);
  EXPECT_EQ(older_answer, std::optional<int>(ui::IDOK));
  EXPECT_TRUE(given_while_newer_open);
  ASSERT_TRUE(PumpUntil([] { return OpenBox() == nullptr; }, kPatience));
  EXPECT_EQ(ui::OpenMessageBoxCount(), 0);
}

// A box with an owner blocks its owner: a key aimed at the owner while the
// box is open never reaches it. A box without an owner blocks nothing: the
// same key reaches the window. The Escape that answers the box is put behind
// the key, so once the box is answered the key was handled.
struct KeyCounter : ui::Window {
  int keys = 0;
  bool PreTranslateMessage(const ui::Message& m) override {
    if (m.msg == ui::WM_KEYDOWN && m.wparam == 'A') ++keys;
    return false;
  }
};

struct BoxOwner {
  const char* name;
  bool owned;
  int keys_reaching_the_window;
};

void PrintTo(const BoxOwner& c, std::ostream* os) { *os << c.name; }

class UiGtkBoxOwner : public UiGtk, public ::testing::WithParamInterface<BoxOwner> {};

TEST_P(UiGtkBoxOwner, ABoxBlocksItsOwnerAloneAndABoxWithoutOneBlocksNothing) {
  const BoxOwner& c = GetParam();
  KeyCounter w;
  ASSERT_TRUE(w.Create(0, L"window", {0, 0, 200, 100}, true));
  w.Show(ui::ShowCmd::Show);
  ui::SetMessageBoxListener([&](const ui::MessageBoxRecord&) {
    GtkWidget* box = OpenBox();
    if (box == nullptr) return;
    PutKey(GTK_WIDGET(ui::gtk::ToplevelOf(w.Id())), GDK_KEY_a);
    PutEscape(box);
  });
  EXPECT_EQ(MessageBoxWithRescue(c.owned ? w.Id() : 0, ui::MB_OKCANCEL), ui::IDCANCEL);
  EXPECT_EQ(w.keys, c.keys_reaching_the_window);
}

INSTANTIATE_TEST_SUITE_P(Owners, UiGtkBoxOwner,
                         ::testing::Values(BoxOwner{"Owned", true, 0}, BoxOwner{"WithoutOwner", false, 1}),
                         [](const ::testing::TestParamInfo<BoxOwner>& info) { return std::string(info.param.name); });

// A top-level window's inside is the size the window was given, not the size
// its content asks for (a window manager that maximises it under a title bar
// gives it less than the screen), and each new size reaches it as WM_SIZE.
TEST_F(UiGtk, TheInsideIsTheWindowsOwnSizeAndEachNewSizeArrivesAsWmSize) {
  ui::Window w;
  ASSERT_TRUE(w.Create(0, L"sized", {0, 0, 400, 300}, true));
  ui::Window content;
  ASSERT_TRUE(content.Create(w.Id(), L"", {0, 0, 1000, 800}, false));
  std::vector<std::pair<int, int>> sizes;
  w.OnMessage(ui::WM_SIZE, [&](intptr_t, intptr_t size) -> intptr_t {
    sizes.emplace_back(static_cast<int>(size & 0xFFFF), static_cast<int>((size >> 16) & 0xFFFF));
    return 0;
  });
  GtkWidget* top = GTK_WIDGET(ui::gtk::ToplevelOf(w.Id()));
  const auto inside = [top] {
    return std::pair{gtk_widget_get_allocated_width(top), gtk_widget_get_allocated_height(top)};
  };
  w.Show(ui::ShowCmd::Show);
  const std::pair<int, int> want[] = {{400, 300}, {600, 500}, {300, 200}};
  for (const auto& size : want) {
    if (size != want[0]) w.Move({0, 0, size.first, size.second});
    EXPECT_TRUE(PumpUntil([&] { return !sizes.empty() && sizes.back() == size; }, kPatience))
        << size.first << "x" << size.second;
    EXPECT_EQ(inside(), size);
  }
}

// A window shown just before its owner works without running the loop (the
// main window during the login request) shows the toolkit's window
// background from the moment it is on the screen, not black: the picture is
// taken with the loop not running, so nothing of this process painted it.
TEST_F(UiGtk, AWindowNotYetPaintedShowsTheWindowBackground) {
  ui::Window w;
  ASSERT_TRUE(w.Create(0, L"busy", {0, 0, 320, 240}, true));
  w.Show(ui::ShowCmd::Show);
  GtkWidget* top = GTK_WIDGET(ui::gtk::ToplevelOf(w.Id()));
  GdkDisplay* display = gtk_widget_get_display(top);
  Display* x = gdk_x11_display_get_xdisplay(display);
  const ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(top));
  // Mapped on the server (no window manager here): a round trip is enough.
  gdk_display_sync(display);
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(x, xid, &attributes));
  ASSERT_EQ(attributes.map_state, IsViewable);
  XImage* image = XGetImage(x, xid, 0, 0, 320, 240, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  GdkRGBA want{};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStyleContext* style = gtk_widget_get_style_context(top);
  gtk_style_context_get_background_color(style, gtk_style_context_get_state(style), &want);
  G_GNUC_END_IGNORE_DEPRECATIONS
  const auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask != 0 && ((mask >> shift) & 1) == 0) ++shift;
    return mask == 0 ? 0.0 : double((pixel & mask) >> shift) / double(mask >> shift);
  };
  int off = 0;
  for (int y = 0; y < 240; y += 8) {
    for (int xx = 0; xx < 320; xx += 8) {
      const unsigned long p = XGetPixel(image, xx, y);
      const double r = channel(p, image->red_mask), g = channel(p, image->green_mask), b = channel(p, image->blue_mask);
      if (std::abs(r - want.red) > 0.02 || std::abs(g - want.green) > 0.02 || std::abs(b - want.blue) > 0.02) ++off;
    }
  }
  XDestroyImage(image);
  EXPECT_GT(want.red + want.green + want.blue, 0.3) << "the theme's window background is itself dark";
  EXPECT_EQ(off, 0) << "pixels not of the window background (" << want.red << ", " << want.green << ", "
                    << want.blue << ")";
}

// Runs the dialog modally over owner (0: none), with a rescue that ends a
// dialog nothing else ended with OK (an answer Cancel and close do not
// give) after the test's patience.
int DoModalWithRescue(ui::Dialog& dlg, ui::WindowId owner = 0) {
  const guint rescue = g_timeout_add(
      static_cast<guint>(std::chrono::milliseconds(kPatience).count()),
      [](gpointer data) -> gboolean {
        static_cast<ui::Dialog*>(data)->EndDialog(ui::IDOK);
        return G_SOURCE_REMOVE;
      },
      &dlg);
  const int result = dlg.DoModal(owner);
  if (result != ui::IDOK) g_source_remove(rescue);
  return result;
}

// Escape pressed in a dialog is its Cancel, as its Cancel button is.
TEST_F(UiGtk, EscapeInADialogIsItsCancel) {
  struct Dlg : ui::Dialog {
    ui::PushButton quit;
    bool OnInitDialog() override {
      EXPECT_TRUE(quit.Create(Id(), ui::IDCANCEL, L"Quit", {10, 10, 80, 30}));
      ui::RunOnUiThread([this] { PutEscape(GTK_WIDGET(ui::gtk::ToplevelOf(Id()))); });
      return true;
    }
  } dlg;
  dlg.SetInitialRect({0, 0, 300, 150});
  EXPECT_EQ(DoModalWithRescue(dlg), ui::IDCANCEL);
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

// What a window manager's close button (or wmctrl -c) sends the window: the
// WM_DELETE_WINDOW protocol message, through the X server.
void SendCloseRequest(const ui::Window& window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(ui::gtk::ToplevelOf(window.Id())));
  ASSERT_NE(native, nullptr);
  Display* x = gdk_x11_display_get_xdisplay(gdk_window_get_display(native));
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = GDK_WINDOW_XID(native);
  e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, e.xclient.window, False, NoEventMask, &e);
  XFlush(x);
}

// A dialog run modally that, once its window and the ones it made are on
// the screen, asks the window manager's close of `target()`, then of
// itself (which ends it with Cancel, behind the first request); a close
// that reaches nothing leaves the dialog to DoModalWithRescue's rescue.
struct CloseAsker : ui::Dialog {
  std::function<ui::Window&()> target;
  std::function<void()> on_init;
  bool asked = false;
  bool OnInitDialog() override {
    if (on_init) on_init();
    SetTimer(1, 20);
    OnMessage(ui::WM_TIMER, [this](intptr_t, intptr_t) -> intptr_t {
      const auto viewable = [](const ui::Window& w) {
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(ui::gtk::ToplevelOf(w.Id())));
        return native != nullptr && gdk_window_is_viewable(native);
      };
      if (asked || !viewable(*this) || !viewable(target())) return 0;
      asked = true;
      SendCloseRequest(target());
      SendCloseRequest(*this);
      return 0;
    });
    return true;
  }
};

// While a modal dialog runs (the main dialog's loop), a window it owns but
// that is no modal window of its own (the SOS video's window) takes the
// window manager's close, as its own close button would deliver it.
TEST_F(UiGtk, AWindowThatAModalDialogOwnsTakesTheWindowManagersClose) {
  CloseAsker dlg;
  ui::Window owned;
  int owned_closes = 0;
  owned.OnMessage(ui::WM_CLOSE, [&](intptr_t, intptr_t) -> intptr_t {
    ++owned_closes;
    return 0;
  });
  dlg.on_init = [&] {
    ASSERT_TRUE(owned.Create(dlg.Id(), L"owned", {20, 20, 220, 140}, true));
    owned.Show(ui::ShowCmd::Show);
  };
  dlg.target = [&]() -> ui::Window& { return owned; };
  dlg.SetInitialRect({300, 300, 600, 450});
  EXPECT_EQ(DoModalWithRescue(dlg), ui::IDCANCEL) << "the dialog's own close did not come";
  EXPECT_TRUE(dlg.asked);
  EXPECT_EQ(owned_closes, 1);
  owned.Destroy();
}

// A modal dialog still blocks its owner: the owner's close request, sent
// before the dialog's own, reaches nothing.
TEST_F(UiGtk, AModalDialogKeepsTheWindowManagersCloseFromItsOwner) {
  ui::Window owner;
  ASSERT_TRUE(owner.Create(0, L"owner", {0, 0, 260, 200}, true));
  int owner_closes = 0;
  owner.OnMessage(ui::WM_CLOSE, [&](intptr_t, intptr_t) -> intptr_t {
    ++owner_closes;
    return 0;
  });
  owner.Show(ui::ShowCmd::Show);
  CloseAsker dlg;
  dlg.target = [&]() -> ui::Window& { return owner; };
  dlg.SetInitialRect({300, 300, 600, 450});
  EXPECT_EQ(DoModalWithRescue(dlg, owner.Id()), ui::IDCANCEL) << "the dialog's own close did not come";
  EXPECT_TRUE(dlg.asked);
  EXPECT_EQ(owner_closes, 0);
}

// The widget of the window's container whose type and text match.
GtkWidget* FindWidget(ui::WindowId window, GType type, const char* text) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(ui::gtk::ContainerOf(window)));
  for (GList* l = children; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!G_TYPE_CHECK_INSTANCE_TYPE(w, type)) continue;
    const char* t = GTK_IS_BUTTON(w) ? gtk_button_get_label(GTK_BUTTON(w)) : "";
    if (text == nullptr || std::string(t) == text) found = w;
  }
  g_list_free(children);
  return found;
}

TEST_F(UiGtk, ControlsAreWidgetsWhoseInputReachesTheDialog) {
  struct Dlg : ui::Dialog {
    ui::IpAddressField ip;
    ui::Edit secret;
    ui::PushButton ok;
    uint32_t address = 0;
    std::wstring typed;
    bool OnInitDialog() override {
      EXPECT_TRUE(ip.Create(Id(), 1028, {10, 10, 200, 30}));
      EXPECT_TRUE(secret.Create(Id(), 1031, {10, 50, 200, 30}, /*masked=*/true));
      EXPECT_TRUE(ok.Create(Id(), ui::IDOK, L"Enter", {10, 90, 80, 30}, /*default_button=*/true));
      return true;
    }
    void OnOK() override {
      address = ip.Address();
      typed = secret.Text();
      EndDialog(ui::IDOK);
    }
  } dlg;
  dlg.SetInitialRect({0, 0, 300, 150});
  bool clicked = false;
  ui::RunOnUiThread([&] {
    GtkWidget* ip = nullptr;
    GtkWidget* secret = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(ui::gtk::ContainerOf(dlg.Id())));
    for (GList* l = children; l != nullptr; l = l->next) {
      if (!GTK_IS_ENTRY(l->data)) continue;
      (ip == nullptr ? ip : secret) = GTK_WIDGET(l->data);
    }
    g_list_free(children);
    ASSERT_NE(secret, nullptr);
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(secret)));
    // Typed text passes the address field's filter; letters do not.
    int pos = 0;
    gtk_editable_insert_text(GTK_EDITABLE(ip), "10.1.x2.3", -1, &pos);
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(ip)), "");
    pos = 0;
    gtk_editable_insert_text(GTK_EDITABLE(ip), "10.1.2.3", -1, &pos);
    gtk_entry_set_text(GTK_ENTRY(secret), "pässword");
    GtkWidget* button = FindWidget(dlg.Id(), GTK_TYPE_BUTTON, "Enter");
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(gtk_widget_has_default(button));
    clicked = true;
    gtk_button_clicked(GTK_BUTTON(button));
  });
  EXPECT_EQ(dlg.DoModal(), ui::IDOK);
  EXPECT_TRUE(clicked);
  EXPECT_EQ(dlg.address, 0x0A010203u);
  EXPECT_EQ(dlg.typed, L"pässword");
  // The window took its controls with it.
  EXPECT_FALSE(dlg.ip.IsCreated());
  EXPECT_EQ(dlg.ip.Text(), L"");
}

}  // namespace
