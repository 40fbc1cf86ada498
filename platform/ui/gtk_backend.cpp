// The GTK 3 backend: windows are GtkWindow (top level) or GtkFixed (child)
// widgets; the posted queue and the timer ticks are one GLib source that may
// be entered again from a nested loop, so that message boxes and modal
// dialogs keep delivering posts, ticks and page calls.
#include "platform/ui/gtk_backend.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/ui/backend.h"
#include "platform/ui/core.h"
#include "platform/ui/ui.h"
#include "platform/ui/window.h"
#include "platform/sys/process.h"
#include "platform/sys/text_convert.h"

// Last: Xlib's macros (None, Status, Bool...) must not meet the headers above.
#include <gdk/gdkx.h>

namespace ui::detail {
namespace {

std::string ToUtf8(const std::wstring& text) { return sys::WideToUtf8(text); }

struct Native {
  GtkWidget* toplevel = nullptr;  // GtkWindow for top-level windows
  GtkWidget* fixed = nullptr;     // content: GtkFixed
  int inside_width = -1;          // top-level windows: the inside's size last told (WM_SIZE)
  int inside_height = -1;
  GtkWidget* canvas = nullptr;    // drawing area beneath the children, when painted
  Rect rect;
  WindowId parent = 0;
};

struct QueueSource {
  GSource source;
};

gboolean QueuePrepare(GSource*, gint* timeout) {
  *timeout = -1;
  Core* core = Core::Get();
  return core != nullptr && core->HasWork();
}
gboolean QueueCheck(GSource*) {
  Core* core = Core::Get();
  return core != nullptr && core->HasWork();
}
gboolean QueueDispatch(GSource*, GSourceFunc, gpointer) {
  if (Core* core = Core::Get()) core->DispatchOne();
  return G_SOURCE_CONTINUE;
}
GSourceFuncs g_queue_funcs = {QueuePrepare, QueueCheck, QueueDispatch, nullptr, nullptr, nullptr};

class GtkBackend : public Backend {
 public:
  GtkBackend() {
    source_ = g_source_new(&g_queue_funcs, sizeof(QueueSource));
    g_source_set_can_recurse(source_, TRUE);
    g_source_set_name(source_, "pelmora-ui-queue");
    g_source_attach(source_, nullptr);
  }

  ~GtkBackend() override {
    for (auto& [key, id] : timers_) g_source_remove(id);
    for (auto& [id, n] : windows_)
      if (n.toplevel) gtk_widget_destroy(n.toplevel);
    g_source_destroy(source_);
    g_source_unref(source_);
  }

  void Wake() override { g_main_context_wakeup(nullptr); }

  void RunModal(ModalFrame& frame) override {
    while (!frame.ended) g_main_context_iteration(nullptr, TRUE);
  }

  bool CreateNative(WindowId id, WindowId parent, const std::wstring& title, Rect rect,
                    bool top_level) override {
    Native n;
    n.parent = parent;
    n.rect = rect;
    n.fixed = gtk_fixed_new();
    if (top_level) {
      n.toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(n.toplevel), ToUtf8(title).c_str());
      gtk_window_set_default_size(GTK_WINDOW(n.toplevel), std::max(rect.Width(), 1),
                                  std::max(rect.Height(), 1));
      gtk_window_move(GTK_WINDOW(n.toplevel), rect.left, rect.top);
      if (GtkWindow* owner = ui::gtk::ToplevelOf(parent)) gtk_window_set_transient_for(GTK_WINDOW(n.toplevel), owner);
      // A window group of its own: a modal window's grab holds only the
      // windows of its group, which a modal window joins (SetModalNative,
      // RunMessageBox) only when it has an owner. So a modal dialog or box
      // blocks its owner alone, as on the system the console was made for,
      // and the other windows (one the main dialog owns, such as the SOS
      // video's, while the main dialog's own loop runs) keep their input and
      // the window manager's close.
      GiveOwnGroup(GTK_WINDOW(n.toplevel));
      gpointer key = reinterpret_cast<gpointer>(static_cast<uintptr_t>(id));
      // The window's inside is what it is given (by its rect, or by a window
      // manager that maximises it), never what its content asks for: the
      // content sits in a layout, whose size asks nothing of its children,
      // and learns the inside's size through WM_SIZE.
      GtkWidget* inside = gtk_layout_new(nullptr, nullptr);
      gtk_layout_put(GTK_LAYOUT(inside), n.fixed, 0, 0);
      gtk_container_add(GTK_CONTAINER(n.toplevel), inside);
      g_signal_connect(inside, "size-allocate", G_CALLBACK(OnInsideAllocated), key);
      gtk_widget_show(inside);
      g_signal_connect(n.toplevel, "realize", G_CALLBACK(OnToplevelRealized), nullptr);
      g_signal_connect(n.toplevel, "delete-event", G_CALLBACK(OnDelete), key);
      g_signal_connect(n.toplevel, "destroy-event", G_CALLBACK(OnDestroyedOutside), key);
      g_signal_connect(n.toplevel, "key-press-event", G_CALLBACK(OnKey), key);
      g_signal_connect(n.toplevel, "key-release-event", G_CALLBACK(OnKey), key);
    } else {
      GtkFixed* host = ui::gtk::ContainerOf(parent);
      if (host == nullptr) {
        g_object_ref_sink(n.fixed);
        g_object_unref(n.fixed);
        return false;
      }
      gtk_widget_set_size_request(n.fixed, std::max(rect.Width(), 0), std::max(rect.Height(), 0));
      gtk_fixed_put(host, n.fixed, rect.left, rect.top);
    }
    gtk_widget_show(n.fixed);
    windows_[id] = n;
    return true;
  }

  void DestroyNative(WindowId id) override {
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    // The window's widgets go with it.
    std::erase_if(controls_, [id](const auto& c) { return c.second.parent == id; });
    GtkWidget* w = it->second.toplevel ? it->second.toplevel : it->second.fixed;
    windows_.erase(it);
    gtk_widget_destroy(w);
  }

  void ShowNative(WindowId id, ShowCmd cmd) override {
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    GtkWidget* w = it->second.toplevel ? it->second.toplevel : it->second.fixed;
    if (cmd == ShowCmd::Hide) {
      gtk_widget_hide(w);
      return;
    }
    if (cmd == ShowCmd::ShowMaximized && it->second.toplevel) gtk_window_maximize(GTK_WINDOW(w));
    gtk_widget_show(w);
  }

  void MoveNative(WindowId id, Rect rect) override {
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    it->second.rect = rect;
    if (it->second.canvas != nullptr) {
      gtk_widget_set_size_request(it->second.canvas, std::max(rect.Width(), 0), std::max(rect.Height(), 0));
    }
    if (it->second.toplevel) {
      gtk_window_move(GTK_WINDOW(it->second.toplevel), rect.left, rect.top);
      gtk_window_resize(GTK_WINDOW(it->second.toplevel), std::max(rect.Width(), 1), std::max(rect.Height(), 1));
      return;
    }
    if (GtkFixed* host = ui::gtk::ContainerOf(it->second.parent)) gtk_fixed_move(host, it->second.fixed, rect.left, rect.top);
    gtk_widget_set_size_request(it->second.fixed, std::max(rect.Width(), 0), std::max(rect.Height(), 0));
  }

  void SetTitleNative(WindowId id, const std::wstring& title) override {
    auto it = windows_.find(id);
    if (it != windows_.end() && it->second.toplevel)
      gtk_window_set_title(GTK_WINDOW(it->second.toplevel), ToUtf8(title).c_str());
  }

  void SetModalNative(WindowId id, bool modal) override {
    auto it = windows_.find(id);
    if (it == windows_.end() || it->second.toplevel == nullptr) return;
    if (modal) JoinOwnersGroup(GTK_WINDOW(it->second.toplevel), it->second.parent);
    gtk_window_set_modal(GTK_WINDOW(it->second.toplevel), modal);
  }

  void RaiseNative(WindowId id) override {
    auto it = windows_.find(id);
    if (it != windows_.end() && it->second.toplevel) gtk_window_present(GTK_WINDOW(it->second.toplevel));
  }

  void SetPaintableNative(WindowId id) override {
    auto it = windows_.find(id);
    if (it == windows_.end() || it->second.canvas != nullptr) return;
    GtkWidget* canvas = gtk_drawing_area_new();
    const Rect r = it->second.rect;
    gtk_widget_set_size_request(canvas, std::max(r.Width(), 0), std::max(r.Height(), 0));
    gtk_widget_add_events(canvas, GDK_BUTTON_PRESS_MASK);
    gpointer key = reinterpret_cast<gpointer>(static_cast<uintptr_t>(id));
    g_signal_connect(canvas, "draw", G_CALLBACK(OnDraw), key);
    g_signal_connect(canvas, "button-press-event", G_CALLBACK(OnButton), key);
    gtk_fixed_put(GTK_FIXED(it->second.fixed), canvas, 0, 0);
    // Beneath whatever the window already holds.
    GList* children = gtk_container_get_children(GTK_CONTAINER(it->second.fixed));
    for (GList* c = children; c != nullptr; c = c->next) {
      GtkWidget* child = GTK_WIDGET(c->data);
      if (child == canvas) continue;
      g_object_ref(child);
      int x = 0, y = 0;
      gtk_container_child_get(GTK_CONTAINER(it->second.fixed), child, "x", &x, "y", &y, nullptr);
      gtk_container_remove(GTK_CONTAINER(it->second.fixed), child);
      gtk_fixed_put(GTK_FIXED(it->second.fixed), child, x, y);
      g_object_unref(child);
    }
    g_list_free(children);
    gtk_widget_show(canvas);
    it->second.canvas = canvas;
  }

  void InvalidateNative(WindowId id) override {
    auto it = windows_.find(id);
    if (it != windows_.end() && it->second.canvas != nullptr) gtk_widget_queue_draw(it->second.canvas);
  }

  bool CreateControl(ControlHandle handle, WindowId parent, const ControlSpec& spec) override {
    GtkFixed* host = ui::gtk::ContainerOf(parent);
    if (host == nullptr) return false;
    GtkWidget* w = nullptr;
    const std::string text = ToUtf8(spec.text);
    gpointer key = reinterpret_cast<gpointer>(static_cast<uintptr_t>(handle));
    switch (spec.kind) {
      case ControlKind::Label:
        w = gtk_label_new(text.c_str());
        // A centred label wraps inside its box; a plain one keeps one line
        // even where the toolkit's font is wider than the box.
        gtk_label_set_line_wrap(GTK_LABEL(w), spec.centered);
        if (spec.centered) gtk_label_set_justify(GTK_LABEL(w), GTK_JUSTIFY_CENTER);
        gtk_label_set_xalign(GTK_LABEL(w), spec.centered ? 0.5f : 0.0f);
        gtk_label_set_yalign(GTK_LABEL(w), spec.centered ? 0.5f : 0.0f);
        break;
      case ControlKind::Edit:
      case ControlKind::IpAddress:
        w = gtk_entry_new();
        gtk_entry_set_activates_default(GTK_ENTRY(w), TRUE);
        if (spec.masked) {
          gtk_entry_set_visibility(GTK_ENTRY(w), FALSE);
          gtk_entry_set_input_purpose(GTK_ENTRY(w), GTK_INPUT_PURPOSE_PASSWORD);
        }
        if (spec.kind == ControlKind::IpAddress) {
          gtk_entry_set_max_length(GTK_ENTRY(w), kIpv4TextMax);
          g_signal_connect(w, "insert-text", G_CALLBACK(OnIpInsert), nullptr);
        }
        gtk_entry_set_width_chars(GTK_ENTRY(w), 1);  // the rect decides the width
        break;
      case ControlKind::Button:
        w = gtk_button_new_with_label(text.c_str());
        g_signal_connect(w, "clicked", G_CALLBACK(OnClicked), key);
        break;
    }
    gtk_widget_set_size_request(w, std::max(spec.rect.Width(), 0), std::max(spec.rect.Height(), 0));
    gtk_fixed_put(host, w, spec.rect.left, spec.rect.top);
    if (spec.default_button) {
      gtk_widget_set_can_default(w, TRUE);
      gtk_widget_grab_default(w);
    }
    gtk_widget_show(w);
    controls_[handle] = NativeControl{w, parent, spec.kind, spec.id};
    return true;
  }

  void DestroyControl(ControlHandle handle) override {
    auto it = controls_.find(handle);
    if (it == controls_.end()) return;
    GtkWidget* w = it->second.widget;
    controls_.erase(it);
    gtk_widget_destroy(w);
  }

  bool HasControl(ControlHandle handle) const override { return controls_.count(handle) != 0; }

  std::wstring ControlText(ControlHandle handle) const override {
    auto it = controls_.find(handle);
    if (it == controls_.end()) return {};
    GtkWidget* w = it->second.widget;
    const char* text = nullptr;
    if (GTK_IS_ENTRY(w)) text = gtk_entry_get_text(GTK_ENTRY(w));
    else if (GTK_IS_LABEL(w)) text = gtk_label_get_text(GTK_LABEL(w));
    else if (GTK_IS_BUTTON(w)) text = gtk_button_get_label(GTK_BUTTON(w));
    return text ? sys::Utf8ToWide(text) : std::wstring();
  }

  void SetControlText(ControlHandle handle, const std::wstring& text) override {
    auto it = controls_.find(handle);
    if (it == controls_.end()) return;
    GtkWidget* w = it->second.widget;
    const std::string utf8 = ToUtf8(text);
    if (GTK_IS_ENTRY(w)) gtk_entry_set_text(GTK_ENTRY(w), utf8.c_str());
    else if (GTK_IS_LABEL(w)) gtk_label_set_text(GTK_LABEL(w), utf8.c_str());
    else if (GTK_IS_BUTTON(w)) gtk_button_set_label(GTK_BUTTON(w), utf8.c_str());
  }

  void MoveControl(ControlHandle handle, Rect rect) override {
    auto it = controls_.find(handle);
    if (it == controls_.end()) return;
    if (GtkFixed* host = ui::gtk::ContainerOf(it->second.parent)) gtk_fixed_move(host, it->second.widget, rect.left, rect.top);
    gtk_widget_set_size_request(it->second.widget, std::max(rect.Width(), 0), std::max(rect.Height(), 0));
  }

  void FocusControl(ControlHandle handle) override {
    if (auto it = controls_.find(handle); it != controls_.end()) gtk_widget_grab_focus(it->second.widget);
  }

  void StartTimer(TimerKey key, uint32_t period_ms) override {
    auto* k = new TimerKey(key);
    guint source = g_timeout_add_full(G_PRIORITY_DEFAULT, std::max<uint32_t>(period_ms, 10), OnTimer, k,
                                      [](gpointer p) { delete static_cast<TimerKey*>(p); });
    timers_[key] = source;
  }

  void StopTimer(TimerKey key) override {
    auto it = timers_.find(key);
    if (it == timers_.end()) return;
    g_source_remove(it->second);
    timers_.erase(it);
  }

  void OpenMessageBox(const MessageBoxRecord& record, ModalFrame& frame) override {
    GtkMessageType kind = GTK_MESSAGE_OTHER;
    switch (record.type & MB_ICONMASK) {
      case MB_ICONERROR: kind = GTK_MESSAGE_ERROR; break;
      case MB_ICONQUESTION: kind = GTK_MESSAGE_QUESTION; break;
      case MB_ICONWARNING: kind = GTK_MESSAGE_WARNING; break;
      case MB_ICONINFORMATION: kind = GTK_MESSAGE_INFO; break;
      default: break;
    }
    GtkWidget* box = gtk_message_dialog_new(ui::gtk::ToplevelOf(record.owner), GTK_DIALOG_MODAL, kind, GTK_BUTTONS_NONE,
                                            "%s", ToUtf8(record.text).c_str());
    // Before it is shown, where its grab is taken: in the toolkit's default
    // group two owner-less boxes would share one grab, the newer holding the
    // keys and clicks of both.
    if (!JoinOwnersGroup(GTK_WINDOW(box), record.owner)) GiveOwnGroup(GTK_WINDOW(box));
    const bool english = record.language == 0x0409;
    const bool ok_cancel = (record.type & MB_TYPEMASK) == MB_OKCANCEL;
    gtk_dialog_add_button(GTK_DIALOG(box), english ? "OK" : "_OK", GTK_RESPONSE_OK);
    if (ok_cancel) gtk_dialog_add_button(GTK_DIALOG(box), english ? "Cancel" : "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(box), ToUtf8(record.caption.value_or(L"Error")).c_str());
    frame.native = box;
    // Closing a box that has only OK answers OK, as such boxes always did.
    frame.result = ok_cancel ? IDCANCEL : IDOK;
    g_signal_connect(box, "response", G_CALLBACK(OnResponse), &frame);
    // Escape and the window manager's close button come as a delete event:
    // the dialog's own handler (connected first) answers it as a close, and
    // this one keeps the toolkit from destroying the box then, so that it is
    // destroyed once, by CloseMessageBox, after its answer is taken.
    g_signal_connect(box, "delete-event", G_CALLBACK(OnBoxDelete), &frame);
    gtk_widget_show(box);
    Core::Get()->OnBoxShown(record);
  }

  void CloseMessageBox(ModalFrame& frame) override {
    if (frame.native == nullptr) return;
    GtkWidget* box = GTK_WIDGET(frame.native);
    frame.native = nullptr;
    g_signal_handlers_disconnect_by_data(box, &frame);
    gtk_widget_destroy(box);
  }

  // Hiding also lets go of the box's grab.
  void HideMessageBox(ModalFrame& frame) override {
    if (frame.native != nullptr) gtk_widget_hide(GTK_WIDGET(frame.native));
  }

  int64_t NowMs() override { return g_get_monotonic_time() / 1000; }

  int SystemMetric(int index) override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return 0;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return 0;
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    if (index == SM_CXSCREEN) return r.width;
    if (index == SM_CYSCREEN) return r.height;
    return 0;
  }

  Rect ClientRectNative(WindowId id) override {
    auto it = windows_.find(id);
    if (it == windows_.end()) return Rect{};
    const Native& n = it->second;
    if (n.toplevel != nullptr && n.inside_width >= 0) return Rect{0, 0, n.inside_width, n.inside_height};
    return Rect{0, 0, n.rect.Width(), n.rect.Height()};
  }

  const Native* Find(WindowId id) const {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : &it->second;
  }

 private:
  // A modal window's grab is to block its owner (and the windows modal over
  // it), nothing else: it goes into its owner's group. Without an owner it
  // keeps a group where it blocks no other window of the console. False
  // when there is no owner's window.
  static bool JoinOwnersGroup(GtkWindow* window, WindowId owner) {
    GtkWindow* top = owner != 0 ? ui::gtk::ToplevelOf(owner) : nullptr;
    if (top != nullptr) gtk_window_group_add_window(gtk_window_get_group(top), window);
    return top != nullptr;
  }

  static void GiveOwnGroup(GtkWindow* window) {
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, window);
    g_object_unref(group);  // the window holds it
  }

  static gboolean OnTimer(gpointer data) {
    if (Core* core = Core::Get()) core->TimerElapsed(*static_cast<TimerKey*>(data));
    return G_SOURCE_CONTINUE;
  }

  static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    WindowId id = static_cast<WindowId>(reinterpret_cast<uintptr_t>(data));
    Core* core = Core::Get();
    Window* w = core ? core->Find(id) : nullptr;
    if (w != nullptr) w->Paint(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
    return FALSE;
  }

  static gboolean OnButton(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->type != GDK_BUTTON_PRESS || (event->button != 1 && event->button != 3)) return FALSE;
    WindowId id = static_cast<WindowId>(reinterpret_cast<uintptr_t>(data));
    const intptr_t at = (static_cast<intptr_t>(event->x) & 0xFFFF) | ((static_cast<intptr_t>(event->y) & 0xFFFF) << 16);
    ui::SendMessage(id, event->button == 1 ? WM_LBUTTONDOWN : WM_RBUTTONDOWN, 0, at);
    return FALSE;
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    WindowId id = static_cast<WindowId>(reinterpret_cast<uintptr_t>(data));
    ui::SendMessage(id, WM_CLOSE, 0, 0);
    return TRUE;  // the window goes only when its handler destroys it
  }

  // Another X client destroyed the window (xdotool windowclose; the
  // destruction GTK does itself comes with no event): a close, as the
  // window manager's close button asks for. The widgets stay for the
  // window's handler to destroy, as after a close.
  static gboolean OnDestroyedOutside(GtkWidget*, GdkEvent*, gpointer data) {
    WindowId id = static_cast<WindowId>(reinterpret_cast<uintptr_t>(data));
    ui::SendMessage(id, WM_CLOSE, 0, 0);
    return TRUE;
  }

  static gboolean OnBoxDelete(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

  // The X server fills a top-level window with the toolkit's window
  // background itself: a window shown just before its owner does blocking
  // work (the main window during the login request) shows that background,
  // not black, until it is painted.
  static void OnToplevelRealized(GtkWidget* toplevel, gpointer) {
    GdkRGBA background{};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStyleContext* style = gtk_widget_get_style_context(toplevel);
    gtk_style_context_get_background_color(style, gtk_style_context_get_state(style), &background);
    if (background.alpha == 1.0) gdk_window_set_background_rgba(gtk_widget_get_window(toplevel), &background);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // A top-level window's inside got a new size: WM_SIZE, posted (the
  // toolkit is in the middle of laying out).
  static void OnInsideAllocated(GtkWidget* inside, GdkRectangle* allocation, gpointer data) {
    Core* core = Core::Get();
    if (core == nullptr || core->Kind() != BackendKind::Gtk) return;
    auto& self = static_cast<GtkBackend&>(core->backend());
    const WindowId id = static_cast<WindowId>(reinterpret_cast<uintptr_t>(data));
    auto it = self.windows_.find(id);
    if (it == self.windows_.end()) return;
    Native& n = it->second;
    if (n.inside_width == allocation->width && n.inside_height == allocation->height) return;
    n.inside_width = allocation->width;
    n.inside_height = allocation->height;
    const bool maximized = gtk_window_is_maximized(GTK_WINDOW(gtk_widget_get_toplevel(inside)));
    ui::PostMessage(id, WM_SIZE, maximized ? SIZE_MAXIMIZED : SIZE_RESTORED,
                    SizeParam(allocation->width, allocation->height));
  }

  static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    Core* core = Core::Get();
    if (core == nullptr) return FALSE;
    WindowId id = static_cast<WindowId>(reinterpret_cast<uintptr_t>(data));
    const bool down = event->type == GDK_KEY_PRESS;
    core->SetKeyDown(VK_CONTROL, (event->state & GDK_CONTROL_MASK) != 0);
    core->SetKeyDown(VK_SHIFT, (event->state & GDK_SHIFT_MASK) != 0);
    core->SetKeyDown(VK_MENU, (event->state & GDK_MOD1_MASK) != 0);
    int vk = ui::gtk::VirtualKeyFromKeyval(event->keyval);
    if (vk != 0) core->SetKeyDown(vk, down);
    if (vk == 0) return FALSE;
    return core->PreTranslate(Message{id, down ? WM_KEYDOWN : WM_KEYUP, vk, 0}) ? TRUE : FALSE;
  }

  static void OnClicked(GtkButton*, gpointer data) {
    Core* core = Core::Get();
    if (core == nullptr || core->Kind() != BackendKind::Gtk) return;
    auto& self = static_cast<GtkBackend&>(core->backend());
    auto it = self.controls_.find(static_cast<ControlHandle>(reinterpret_cast<uintptr_t>(data)));
    if (it == self.controls_.end()) return;
    ui::SendMessage(it->second.parent, WM_COMMAND, it->second.id, 0);
  }

  // The address field takes digits and dots only.
  static void OnIpInsert(GtkEditable* editable, const gchar* text, gint length, gint*, gpointer) {
    const std::wstring wide = sys::Utf8ToWide(length < 0 ? std::string(text) : std::string(text, length));
    for (wchar_t c : wide) {
      if (!IsIpv4FieldChar(c)) {
        g_signal_stop_emission_by_name(editable, "insert-text");
        return;
      }
    }
  }

  static void OnResponse(GtkDialog*, gint response, gpointer data) {
    auto* frame = static_cast<ModalFrame*>(data);
    Core* core = Core::Get();
    if (core == nullptr) return;
    if (response == GTK_RESPONSE_OK) core->EndModal(*frame, IDOK);
    else if (response == GTK_RESPONSE_CANCEL) core->EndModal(*frame, IDCANCEL);
    else core->EndModal(*frame, frame->result);  // closed: the box's default answer
  }

  GSource* source_ = nullptr;
  struct NativeControl {
    GtkWidget* widget = nullptr;
    WindowId parent = 0;
    ControlKind kind = ControlKind::Label;
    int id = 0;
  };
  std::unordered_map<WindowId, Native> windows_;
  std::unordered_map<ControlHandle, NativeControl> controls_;
  std::unordered_map<TimerKey, guint, TimerKeyHash> timers_;
};

GtkBackend* Gtk() {
  Core* core = Core::Get();
  if (core == nullptr || core->Kind() != BackendKind::Gtk) return nullptr;
  return static_cast<GtkBackend*>(&core->backend());
}

std::function<int()>& DisplayLostHandler() {
  static std::function<int()> handler;
  return handler;
}

// The end of the process once the X connection is gone; runs once.
[[noreturn]] void EndForLostDisplay() {
  static std::atomic<bool> ending{false};
  // A second loss met while ending: the handler used the display.
  if (ending.exchange(true)) {
    std::fflush(nullptr);
    ::_exit(1);
  }
  const std::function<int()>& handler = DisplayLostHandler();
  const int code = handler ? handler() : 1;
  sys::Process().ExitProcess(code);
  // A process control that does not end the process (tests) still must not
  // return into Xlib, which would end it with 1.
  ::_exit(code);
}

// The thread GTK runs on (set before any connection can be lost).
std::thread::id g_ui_thread;

// Xlib's handler of a lost connection: it must not return.
int OnDisplayLost(Display*) {
  if (std::this_thread::get_id() != g_ui_thread) {
    // A connection of another thread: the ending belongs to the UI thread,
    // which also meets the loss at its next look at the display. Should it
    // never come to either (blocked on this thread), the process still ends.
    ui::RunOnUiThread([] { EndForLostDisplay(); });
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::fflush(nullptr);
    ::_exit(1);
  }
  EndForLostDisplay();
}

// GDK's handlers end the process with 1 on a lost connection, and on any X
// error outside an error trap. A window of the console can be destroyed by
// another client at any moment, and requests for it already on their way
// then fail: one trap, pushed for the life of the display, lets such errors
// pass (GDK's own traps, pushed above it, still get theirs). The lost
// connection ends the process through DisplayLostHandler.
void HandleDisplayFailures() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  g_ui_thread = std::this_thread::get_id();
  gdk_x11_display_error_trap_push(display);
  XSetIOErrorHandler(OnDisplayLost);
}

}  // namespace

std::unique_ptr<Backend> MakeGtkBackend() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  HandleDisplayFailures();
  return std::make_unique<GtkBackend>();
}

}  // namespace ui::detail

namespace ui::gtk {

GtkFixed* ContainerOf(WindowId window) {
  auto* b = detail::Gtk();
  const detail::Native* n = b ? b->Find(window) : nullptr;
  return n ? GTK_FIXED(n->fixed) : nullptr;
}

GtkWindow* ToplevelOf(WindowId window) {
  auto* b = detail::Gtk();
  while (b != nullptr && window != 0) {
    const detail::Native* n = b->Find(window);
    if (n == nullptr) return nullptr;
    if (n->toplevel) return GTK_WINDOW(n->toplevel);
    window = n->parent;
  }
  return nullptr;
}

void SetDisplayLostHandler(std::function<int()> handler) { detail::DisplayLostHandler() = std::move(handler); }

int VirtualKeyFromKeyval(guint keyval) {
  guint k = gdk_keyval_to_upper(keyval);
  if (k >= GDK_KEY_A && k <= GDK_KEY_Z) return static_cast<int>('A' + (k - GDK_KEY_A));
  if (k >= GDK_KEY_0 && k <= GDK_KEY_9) return static_cast<int>('0' + (k - GDK_KEY_0));
  if (k >= GDK_KEY_F1 && k <= GDK_KEY_F12) return VK_F1 + static_cast<int>(k - GDK_KEY_F1);
  switch (k) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: return VK_RETURN;
    case GDK_KEY_Escape: return VK_ESCAPE;
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R: return VK_CONTROL;
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R: return VK_SHIFT;
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R: return VK_MENU;
    case GDK_KEY_BackSpace: return 0x08;
    case GDK_KEY_Tab: return 0x09;
    case GDK_KEY_space: return 0x20;
    case GDK_KEY_Left: return 0x25;
    case GDK_KEY_Up: return 0x26;
    case GDK_KEY_Right: return 0x27;
    case GDK_KEY_Down: return 0x28;
    case GDK_KEY_Delete: return 0x2E;
    default: return 0;
  }
}

}  // namespace ui::gtk
