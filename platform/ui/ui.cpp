/*
 * Most functions here forward to the one Core that Initialize creates and makes current, and
 * answer a neutral value (0, false, an empty Rect, or nothing done) while no layer runs.
 * Initialize builds the backend, wraps it in a Core, makes that Core current and installs it as
 * the process's poster. Shutdown undoes these steps in reverse order. The two message-box calls
 * build a MessageBoxRecord and hand it to the core, dropping an owner that no longer exists.
 */
#include "platform/ui/ui.h"

#include <cstdlib>
#include <cstring>

#include "platform/ui/core.h"
#include "platform/ui/window.h"

namespace ui {
namespace {
using detail::Core;

Core* UiCore() { return Core::Get(); }
}  // namespace

BackendKind BackendFromEnvironment() {
  // Only the exact value "1" selects headless; an unset variable, "0", "true" or any other text
  // gives Gtk.
  const char* v = std::getenv("PELMORA_HEADLESS");
  return (v != nullptr && std::strcmp(v, "1") == 0) ? BackendKind::Headless : BackendKind::Gtk;
}

bool Initialize(BackendKind kind) {
  // A second call fails and leaves the running core and its backend untouched.
  if (Core::Get() != nullptr) return false;
  std::unique_ptr<detail::Backend> backend =
      kind == BackendKind::Gtk ? detail::MakeGtkBackend() : detail::MakeHeadlessBackend();
  // A backend that cannot start makes the factory answer null, so no Core is created and no poster
  // is installed.
  if (!backend) return false;
  Core* core = new Core(kind, std::move(backend));
  Core::Set(core);
  post::InstallPoster(core);
  return true;
}

bool Initialize() { return Initialize(BackendFromEnvironment()); }

void Shutdown() {
  Core* core = Core::Get();
  if (core == nullptr) return;
  // The poster is cleared only if it is still this core, so a poster installed by other code since
  // Initialize stays in place.
  if (post::InstalledPoster() == core) post::InstallPoster(nullptr);
  // The core stops being current before it is deleted, so any Window::Destroy reached during the
  // deletion takes its no-layer path.
  Core::Set(nullptr);
  delete core;
}

bool IsInitialized() { return Core::Get() != nullptr; }

BackendKind CurrentBackend() {
  Core* c = UiCore();
  // Without a core this answers what the environment asks for, which can differ from the kind an
  // earlier Initialize(kind) was given.
  return c ? c->Kind() : BackendFromEnvironment();
}

bool IsUiThread() {
  Core* c = UiCore();
  return c != nullptr && c->IsUiThread();
}

bool PostMessage(WindowId window, uint32_t msg, intptr_t wparam, intptr_t lparam) {
  Core* c = UiCore();
  return c != nullptr && c->Post(window, msg, wparam, lparam);
}

// The message goes straight to WindowProc with no queue, so it runs before anything already
// posted. An unknown id answers 0, the same as a handler that returns 0.
intptr_t SendMessage(WindowId window, uint32_t msg, intptr_t wparam, intptr_t lparam) {
  Core* c = UiCore();
  if (c == nullptr) return 0;
  Window* w = c->Find(window);
  return w ? w->WindowProc(msg, wparam, lparam) : 0;
}

void RunOnUiThread(std::function<void()> fn) {
  Core* c = UiCore();
  // Without a layer, fn is dropped uncalled.
  if (c != nullptr) c->PostTask(std::move(fn));
}

bool IsWindow(WindowId window) {
  Core* c = UiCore();
  return c != nullptr && c->Exists(window);
}

void SetMainWindow(WindowId window) {
  if (Core* c = UiCore()) c->SetMainWindow(window);
}

WindowId MainWindow() {
  Core* c = UiCore();
  return c ? c->MainWindow() : 0;
}

WindowId FirstChildOfMainWindow() {
  Core* c = UiCore();
  return c ? c->FirstChildOfMainWindow() : 0;
}

uint32_t SetTimer(WindowId window, uint32_t id, uint32_t period_ms) {
  Core* c = UiCore();
  return c ? c->SetTimer(window, id, period_ms) : 0;
}

bool KillTimer(WindowId window, uint32_t id) {
  Core* c = UiCore();
  return c != nullptr && c->KillTimer(window, id);
}

int MessageBox(WindowId owner, const std::wstring& text, std::optional<std::wstring> caption,
               uint32_t type, uint16_t language, MessageBoxId* opened) {
  Core* c = UiCore();
  if (c == nullptr) {
    // The caller's id slot is set to 0 so that it never holds a stale id from an earlier box.
    if (opened != nullptr) *opened = 0;  // no box opened
    return 0;
  }
  // An owner that is not a live window becomes 0, so the box blocks no window. The record's id
  // starts at 0 here.
  MessageBoxRecord record{0, c->Exists(owner) ? owner : 0, text, std::move(caption), type, language};
  return c->RunMessageBox(std::move(record), opened);
}

MessageBoxId ShowMessageBox(WindowId owner, const std::wstring& text, std::optional<std::wstring> caption,
                            uint32_t type, uint16_t language, std::function<void(int)> on_answer,
                            MessageBoxId* opened) {
  Core* c = UiCore();
  if (c == nullptr) {
    if (opened != nullptr) *opened = 0;
    return 0;
  }
  MessageBoxRecord record{0, c->Exists(owner) ? owner : 0, text, std::move(caption), type, language};
  return c->ShowMessageBox(std::move(record), std::move(on_answer), opened);
}

void SetMessageBoxListener(std::function<void(const MessageBoxRecord&)> listener) {
  if (Core* c = UiCore()) c->SetBoxListener(std::move(listener));
}

bool EndMessageBox(int result) {
  Core* c = UiCore();
  return c != nullptr && c->EndTopBox(result);
}

bool EndMessageBoxById(MessageBoxId id, int result) {
  Core* c = UiCore();
  return c != nullptr && c->EndBox(id, result);
}

int OpenMessageBoxCount() {
  Core* c = UiCore();
  return c ? c->OpenBoxes() : 0;
}

bool IsKeyDown(int vk) {
  Core* c = UiCore();
  return c != nullptr && c->IsKeyDown(vk);
}

int GetSystemMetrics(int index) {
  Core* c = UiCore();
  return c ? c->backend().SystemMetric(index) : 0;
}

int64_t NowMs() {
  Core* c = UiCore();
  return c ? c->backend().NowMs() : 0;
}

Rect GetClientRect(WindowId window) {
  Core* c = UiCore();
  // Windows that are not registered get an empty rect without asking the backend.
  return c != nullptr && c->Exists(window) ? c->backend().ClientRectNative(window) : Rect{};
}

}  // namespace ui
