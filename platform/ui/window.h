// ui::Window: a window with a message map. The C++ object belongs to whoever
// made it; the window it stands for is known to the rest of the process only
// by its id, so that posts to a window that is gone are dropped, never
// delivered to freed memory.
//
// Thread: UI thread for everything except Id() and Post().
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "platform/ui/messages.h"

namespace ui {

class Window {
 public:
  using Handler = std::function<intptr_t(intptr_t wparam, intptr_t lparam)>;

  Window() = default;
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Creates the window: a top-level window when top_level, else a child placed
  // in parent at rect. A top-level window with a parent is owned by it (stays
  // above it). False when already created or the parent does not exist.
  bool Create(WindowId parent, const std::wstring& title, Rect rect, bool top_level);
  // Destroys the window, its child windows and the windows it owns
  // (WM_DESTROY to each, those first), kills its timers; later posts to it
  // are dropped. Safe to repeat.
  void Destroy();

  WindowId Id() const { return id_; }
  bool IsCreated() const { return id_ != 0; }
  // The parent of a child window, the owner of a top-level one.
  WindowId Parent() const { return parent_; }
  bool IsTopLevel() const { return top_level_; }

  // The message map: one handler per message number (a later entry replaces
  // an earlier one). Messages without an entry go to DefaultProc.
  void OnMessage(uint32_t msg, Handler handler);

  intptr_t SendMessage(uint32_t msg, intptr_t wparam = 0, intptr_t lparam = 0);
  bool PostMessage(uint32_t msg, intptr_t wparam = 0, intptr_t lparam = 0) const;
  uint32_t SetTimer(uint32_t id, uint32_t period_ms);
  bool KillTimer(uint32_t id);

  void Show(ShowCmd cmd);
  void Move(Rect rect);
  void SetTitle(const std::wstring& title);
  // Brings a top-level window in front of the others, without moving it.
  void BringToFront();
  // Makes a child window cover its parent's inside (GetClientRect) and keep
  // covering it: it is moved there now and sent WM_SIZE, and again each time
  // the parent's inside gets a new size (the parent's WM_SIZE, after the
  // parent's own handler). Nothing for a top-level window.
  void FillParent();

  // Painting. A window given a paint handler shows what the handler draws
  // (cairo, window coordinates, the window's current size) beneath its child
  // windows and controls, and gets mouse presses as WM_LBUTTONDOWN and
  // WM_RBUTTONDOWN. Invalidate asks for a repaint; the headless backend only
  // counts the requests (tests call Paint themselves).
  using PaintHandler = std::function<void(cairo_t* cr, int width, int height)>;
  void SetPaintHandler(PaintHandler handler);
  void Invalidate();
  // Runs the paint handler (backends, tests); nothing without one.
  void Paint(cairo_t* cr, int width, int height);

  // Called for every message taken from the queue for this window or one of
  // its child windows (not for windows it owns), before delivery; true
  // swallows the message. Not called
  // for sent messages.
  virtual bool PreTranslateMessage(const Message& message) { return false; }
  // Default handling: WM_CLOSE destroys the window; anything else answers 0.
  virtual intptr_t DefaultProc(uint32_t msg, intptr_t wparam, intptr_t lparam);

  // Delivers a message through the map (what the loop and SendMessage call).
  intptr_t WindowProc(uint32_t msg, intptr_t wparam, intptr_t lparam);

 protected:
  // Called by Destroy after WM_DESTROY, before the id is forgotten.
  virtual void OnDestroyed() {}

 private:
  // Takes the child windows that fill this one to its new inside.
  void ResizeFillingChildren(intptr_t size);

 private:
  WindowId id_ = 0;
  WindowId parent_ = 0;
  bool top_level_ = false;
  bool fills_parent_ = false;
  std::unordered_map<uint32_t, Handler> map_;
  PaintHandler paint_;
};

}  // namespace ui
