// What a ui backend provides to the layer's core (core.h). Internal to
// platform/ui; the GTK and headless backends implement it.
//
// Thread: every method runs on the UI thread except Wake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/controls.h"
#include "platform/ui/messages.h"
#include "platform/ui/ui.h"

namespace ui::detail {

struct TimerKey {
  WindowId window = 0;
  uint32_t id = 0;
  bool operator==(const TimerKey&) const = default;
};
struct TimerKeyHash {
  size_t operator()(const TimerKey& k) const { return std::hash<uint64_t>()(k.window * 1000003u ^ k.id); }
};

// A modal dialog's nested loop, or a message box: one whose call runs a
// loop until it is answered, or one that gives its answer to on_answer.
struct ModalFrame {
  bool ended = false;
  int result = 0;
  MessageBoxId box = 0;  // a message box's id; 0 for a modal dialog
  void* native = nullptr;  // backend's own (the GTK box widget)
  std::function<void(int)> on_answer;  // a box without a loop: where its answer goes
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Any thread: new posted work is waiting; make the loop look at the queue.
  // Called under the core's lock: it must not call back into the core.
  virtual void Wake() = 0;
  // Pumps until frame.ended (posted work, timers, input, page calls).
  virtual void RunModal(ModalFrame& frame) = 0;

  virtual bool CreateNative(WindowId id, WindowId parent, const std::wstring& title, Rect rect,
                            bool top_level) = 0;
  virtual void DestroyNative(WindowId id) = 0;
  virtual void ShowNative(WindowId id, ShowCmd cmd) = 0;
  virtual void MoveNative(WindowId id, Rect rect) = 0;
  virtual void SetTitleNative(WindowId id, const std::wstring& title) = 0;
  // A modal dialog's window blocks input to the others while it runs.
  virtual void SetModalNative(WindowId id, bool modal) = 0;
  // Brings a top-level window in front of the others.
  virtual void RaiseNative(WindowId id) = 0;
  // Gives the window a surface beneath its children that Window::Paint draws.
  virtual void SetPaintableNative(WindowId id) = 0;
  // Asks for a repaint of that surface.
  virtual void InvalidateNative(WindowId id) = 0;

  // Form controls (controls.h). A window's controls go with its native
  // window (DestroyNative forgets them).
  virtual bool CreateControl(ControlHandle handle, WindowId parent, const ControlSpec& spec) = 0;
  virtual void DestroyControl(ControlHandle handle) = 0;
  virtual bool HasControl(ControlHandle handle) const = 0;
  virtual std::wstring ControlText(ControlHandle handle) const = 0;
  virtual void SetControlText(ControlHandle handle, const std::wstring& text) = 0;
  // Places the control at rect in its window.
  virtual void MoveControl(ControlHandle handle, Rect rect) = 0;
  virtual void FocusControl(ControlHandle handle) = 0;

  // Arms a periodic timer that calls Core::TimerElapsed(key) each period.
  virtual void StartTimer(TimerKey key, uint32_t period_ms) = 0;
  virtual void StopTimer(TimerKey key) = 0;

  // Shows a box and tells the core through OnBoxShown (last: the listener
  // may run loops that answer the box). Its buttons answer it through
  // Core::EndModal. The core has registered the frame (so EndMessageBox
  // finds it); the frame stays where it is until CloseMessageBox. A box
  // without an owner must take no input of any other window, boxes opened
  // over it included.
  virtual void OpenMessageBox(const MessageBoxRecord& record, ModalFrame& frame) = 0;
  // The box was answered (frame.ended is set): it leaves the screen now,
  // though its loop may be under a newer box's and end later.
  virtual void HideMessageBox(ModalFrame& frame) = 0;
  // The box is done with: whatever is left of it goes.
  virtual void CloseMessageBox(ModalFrame& frame) = 0;

  virtual int SystemMetric(int index) = 0;
  // The clock the timers run on, in milliseconds (virtual in the headless backend).
  virtual int64_t NowMs() = 0;
  // The window's inside, from (0, 0): for a top-level window the size a
  // window manager gave it last (before any, the size it was made or moved
  // with); for a child window its own size.
  virtual Rect ClientRectNative(WindowId id) = 0;
};

}  // namespace ui::detail

namespace ui::detail {
// Null when GTK cannot open a display.
std::unique_ptr<Backend> MakeGtkBackend();
std::unique_ptr<Backend> MakeHeadlessBackend();
}  // namespace ui::detail
