/*
 * Window ties a handler map to an id registered with Core and a native window made by the backend.
 * Create registers first and then creates the native window. Destroy tears down owned windows,
 * then children, and only then the window itself. Messages go through WindowProc, which calls the
 * mapped handler or DefaultProc, and then resizes filling children on WM_SIZE. A child that called
 * FillParent keeps the parent's client size, because each non-minimizing WM_SIZE through the
 * parent's WindowProc moves it and sends it WM_SIZE.
 */
#include "platform/ui/window.h"

#include "platform/ui/core.h"

namespace ui {
using detail::Core;

Window::~Window() { Destroy(); }

bool Window::Create(WindowId parent, const std::wstring& title, Rect rect, bool top_level) {
  Core* core = Core::Get();
  // A Window is created once; a call while it already has an id fails.
  if (core == nullptr || id_ != 0) return false;
  WindowId id = core->Register(this, parent, top_level);
  if (id == 0) return false;
  if (!core->backend().CreateNative(id, parent, title, rect, top_level)) {
    // Registration is undone so that no id stays registered without a native window.
    core->Unregister(id);
    return false;
  }
  id_ = id;
  parent_ = parent;
  top_level_ = top_level;
  // A paint handler set before Create could not reach the backend without an id, so it is applied
  // here.
  if (paint_) core->backend().SetPaintableNative(id_);
  return true;
}

void Window::Destroy() {
  if (id_ == 0) return;
  Core* core = Core::Get();
  if (core == nullptr) {  // the layer is gone already; nothing left to tear down
    id_ = 0;
    return;
  }
  // Owned windows and children go first, each recursively, so their WM_DESTROY runs before this
  // window's.
  for (WindowId owned : core->Owned(id_)) {
    if (Window* w = core->Find(owned)) w->Destroy();
  }
  for (WindowId child : core->Children(id_)) {
    if (Window* w = core->Find(child)) w->Destroy();
  }
  // id_ is still set here, so handlers of WM_DESTROY can still send and post to this window.
  WindowProc(WM_DESTROY, 0, 0);
  OnDestroyed();
  core->KillTimersOf(id_);
  WindowId id = id_;
  // Clearing id_ before unregistering makes a re-entrant Destroy return at once, and makes
  // SendMessage answer 0.
  id_ = 0;
  core->Unregister(id);
  core->backend().DestroyNative(id);
}

void Window::OnMessage(uint32_t msg, Handler handler) { map_[msg] = std::move(handler); }

intptr_t Window::SendMessage(uint32_t msg, intptr_t wparam, intptr_t lparam) {
  return id_ == 0 ? 0 : WindowProc(msg, wparam, lparam);
}

bool Window::PostMessage(uint32_t msg, intptr_t wparam, intptr_t lparam) const {
  return ui::PostMessage(id_, msg, wparam, lparam);
}

uint32_t Window::SetTimer(uint32_t id, uint32_t period_ms) { return ui::SetTimer(id_, id, period_ms); }

bool Window::KillTimer(uint32_t id) { return ui::KillTimer(id_, id); }

void Window::Show(ShowCmd cmd) {
  if (Core* core = Core::Get(); core && id_) core->backend().ShowNative(id_, cmd);
}

void Window::Move(Rect rect) {
  if (Core* core = Core::Get(); core && id_) core->backend().MoveNative(id_, rect);
}

void Window::SetTitle(const std::wstring& title) {
  if (Core* core = Core::Get(); core && id_) core->backend().SetTitleNative(id_, title);
}

void Window::BringToFront() {
  if (Core* core = Core::Get(); core && id_) core->backend().RaiseNative(id_);
}

void Window::FillParent() {
  if (id_ == 0 || top_level_) return;
  fills_parent_ = true;
  const Rect inside = GetClientRect(parent_);
  Move(inside);
  // For an 800x600 parent, SizeParam gives (600 << 16) | 800. Because this goes through this
  // window's own WindowProc, its filling children follow too.
  SendMessage(WM_SIZE, SIZE_RESTORED, SizeParam(inside.Width(), inside.Height()));
}

void Window::ResizeFillingChildren(intptr_t size) {
  Core* core = Core::Get();
  if (core == nullptr || id_ == 0) return;
  // The size is decoded back to a rect at the origin, so an lParam of (600 << 16) | 800 gives {0,
  // 0, 800, 600}.
  const Rect inside{0, 0, SizeParamWidth(size), SizeParamHeight(size)};
  for (WindowId child : core->Children(id_)) {
    Window* w = core->Find(child);
    if (w == nullptr || !w->fills_parent_) continue;
    w->Move(inside);
    w->SendMessage(WM_SIZE, SIZE_RESTORED, size);
  }
}

void Window::SetPaintHandler(PaintHandler handler) {
  // The backend is told only when the first handler arrives. Replacing the handler makes no
  // further backend call.
  const bool first = !paint_;
  paint_ = std::move(handler);
  if (first && paint_) {
    if (Core* core = Core::Get(); core && id_) core->backend().SetPaintableNative(id_);
  }
}

void Window::Invalidate() {
  if (Core* core = Core::Get(); core && id_ && paint_) core->backend().InvalidateNative(id_);
}

void Window::Paint(cairo_t* cr, int width, int height) {
  if (paint_) paint_(cr, width, height);
}

intptr_t Window::DefaultProc(uint32_t msg, intptr_t wparam, intptr_t lparam) {
  if (msg == WM_CLOSE) Destroy();
  return 0;
}

intptr_t Window::WindowProc(uint32_t msg, intptr_t wparam, intptr_t lparam) {
  intptr_t result = 0;
  auto it = map_.find(msg);
  if (it != map_.end()) {
    Handler handler = it->second;  // the handler may change the map
    result = handler(wparam, lparam);
  } else {
    result = DefaultProc(msg, wparam, lparam);
  }
  // Children follow after the handler, whatever it returned. A minimize leaves them at their last
  // size.
  if (msg == WM_SIZE && wparam != SIZE_MINIMIZED) ResizeFillingChildren(lparam);
  return result;
}

}  // namespace ui
