/*
 * Implements WebView by forwarding each call to a backend picked in Create from
 * ui::CurrentBackend(): WebKit under gtk, headless otherwise. Navigate records the trusted origin
 * before the backend loads, and backends report commits and completions back through the Fire
 * methods, which run the handlers stored by the On methods.
 */
#include "platform/browser/web_view.h"

#include "platform/browser/host_calls.h"
#include "platform/browser/view_backends.h"
#include "platform/ui/ui.h"

namespace browser {
namespace {

// Runs a copy of handler: a handler may replace itself while it runs.
template <typename Handler, typename... Args>
void RunHandler(const Handler& handler, const Args&... args) {
  if (!handler) return;
  Handler running = handler;
  running(args...);
}

}  // namespace

bool EngineStarted() { return ui::CurrentBackend() == ui::BackendKind::Gtk && detail::WebKitStarted(); }

void StartEngineAfterFirstDraw(ui::WindowId window) {
  if (ui::CurrentBackend() == ui::BackendKind::Gtk) detail::StartWebKitAfterFirstDraw(window);
}

WebView::~WebView() { Destroy(); }

bool WebView::Create(ui::WindowId parent, ui::Rect rect, uint32_t control_id, Options options) {
  // A second Create fails because backend_ is already set.
  if (backend_ || !ui::IsInitialized() || !ui::IsWindow(parent)) return false;
  // parent_ must be set before the backend is made: the WebKit backend's Init reads owner.Parent()
  // to find its container.
  parent_ = parent;
  control_id_ = control_id;
  site_ = CurrentOccManager()->CreateSite(parent);
  host_info_ = detail::QueryHostInfo(site_.get());
  backend_ = ui::CurrentBackend() == ui::BackendKind::Gtk ? detail::MakeWebKitView(*this, rect, options)
                                                          : detail::MakeHeadlessView(*this, rect, options);
  if (!backend_) {
    // parent_, control_id_ and host_info_ keep their values after a failed Create.
    site_.reset();
    return false;
  }
  return true;
}

void WebView::Destroy() {
  // The backend goes first, while the site its pending work may query still exists.
  backend_.reset();
  trusted_origin_.reset();
  site_.reset();
}

void WebView::Navigate(const std::string& url) {
  if (!backend_) return;
  // Set before the backend loads: the WebKit backend compares TrustedOrigin() with its bridge
  // script's origin to decide whether to inject the script again.
  trusted_origin_ = OriginOf(url);
  backend_->Navigate(url);
}

void WebView::Move(ui::Rect rect) {
  if (backend_) backend_->Move(rect);
}

void WebView::Show(bool shown) {
  if (backend_) backend_->Show(shown);
}

bool WebView::HasDocument() const { return backend_ && backend_->HasDocument(); }

std::string WebView::Url() const { return backend_ ? backend_->Url() : std::string(); }

bool WebView::CallFunction(const std::string& function, const std::vector<ScriptArg>& args, PageCallDone done) {
  // HasDocument() is false when backend_ is null, so backend_ is set past this line.
  if (!HasDocument()) return false;
  backend_->CallFunction(function, args, std::move(done));
  return true;
}

void WebView::OnDocumentCommitted(std::function<void(const std::string& url)> handler) {
  on_document_committed_ = std::move(handler);
}

void WebView::FireDocumentCommitted(const std::string& url) { RunHandler(on_document_committed_, url); }

void WebView::OnDocumentComplete(std::function<void(const DocumentCompleteInfo&)> handler) {
  on_document_complete_ = std::move(handler);
}

void WebView::FireDocumentComplete(const DocumentCompleteInfo& info) { RunHandler(on_document_complete_, info); }

}  // namespace browser
