/*
 * Hosts the embedded browser for the console. A file-scope pointer keeps the application's
 * dispatch object, which the sites hand out as window.external. CCustomControlSite answers browser
 * queries through two nested objects that forward reference counting to the site. CWebBrowser2
 * installs its own manager while it lives, so any control created meanwhile gets a custom site; it
 * then builds the web view with the page method names.
 */
#include "pelmora/browser_host.h"

#include "pelmora/key_rules.h"
#include "platform/ui/ui.h"

namespace pelmora {
namespace {
// Set only through SetApplicationDispatch; nothing in this file frees it.
CImpIDispatch* g_dispatch = nullptr;
}  // namespace

void SetApplicationDispatch(CImpIDispatch* dispatch) { g_dispatch = dispatch; }
CImpIDispatch* ApplicationDispatch() { return g_dispatch; }

// ---- CCustomControlSite ----

CCustomControlSite::CCustomControlSite(ui::WindowId container)
    : browser::ControlSite(container), show_ui_(*this), ui_handler_(*this) {}

com::HRESULT CCustomControlSite::QueryInterface(const com::IID& iid, void** object) {
  // Nothing is written through a null out pointer.
  if (object == nullptr) return com::E_POINTER;
  if (iid == com::IID_IDocHostShowUI) {
    *object = static_cast<browser::IDocHostShowUI*>(&show_ui_);
    // The nested objects forward AddRef and Release to the site, so the count taken here is the
    // site's, and the caller's Release balances it.
    AddRef();
    return com::S_OK;
  }
  if (iid == com::IID_IDocHostUIHandler) {
    *object = static_cast<browser::IDocHostUIHandler*>(&ui_handler_);
    AddRef();
    return com::S_OK;
  }
  // Any other interface is left to the base site, which also answers for the nested objects' own
  // QueryInterface.
  return browser::ControlSite::QueryInterface(iid, object);
}

// A zero from the box reaches the page as IDOK, and any other result passes through unchanged.
com::HRESULT CCustomControlSite::XDocHostShowUI::ShowMessage(ui::WindowId owner, const std::wstring& text,
                                                             const std::wstring&, uint32_t, const std::wstring&,
                                                             uint32_t, int32_t* result) {
  // The page's caption, type and help are not used: always the console's
  // error box with its one button.
  int answer = ui::MessageBox(owner, text, std::wstring(L"自定义浏览器"), ui::MB_OK | ui::MB_ICONERROR);
  // The box has only OK; a confirm() gets that answer.
  if (result != nullptr) *result = answer == 0 ? ui::IDOK : answer;
  return com::S_OK;
}

com::HRESULT CCustomControlSite::XDocHostShowUI::ShowHelp(ui::WindowId, const std::wstring&, uint32_t, uint32_t) {
  return com::S_OK;
}

using Handler = CCustomControlSite::XDocHostUIHandler;

// S_OK tells the browser that the host dealt with the menu, so no menu appears.
com::HRESULT Handler::ShowContextMenu(uint32_t, int, int) { return com::S_OK; }

com::HRESULT Handler::GetHostInfo(browser::DOCHOSTUIINFO* info) {
  if (info == nullptr) return com::E_POINTER;
  // The flags are assigned, not combined, so any flags already in info are dropped.
  info->dwFlags = browser::DOCHOSTUIFLAG_NO3DBORDER;
  info->dwDoubleClick = browser::DOCHOSTUIDBLCLK_DEFAULT;
  return com::S_OK;
}

com::HRESULT Handler::ShowUI() { return com::S_OK; }
com::HRESULT Handler::HideUI() { return com::S_OK; }
com::HRESULT Handler::UpdateUI() { return com::S_OK; }
com::HRESULT Handler::EnableModeless(bool) { return com::E_NOTIMPL; }
com::HRESULT Handler::OnDocWindowActivate(bool) { return com::E_NOTIMPL; }
com::HRESULT Handler::OnFrameWindowActivate(bool) { return com::E_NOTIMPL; }
com::HRESULT Handler::ResizeBorder(ui::Rect, bool) { return com::E_NOTIMPL; }

// S_OK marks the key as consumed by the host; S_FALSE lets the browser act on it.
com::HRESULT Handler::TranslateAccelerator(const ui::Message& message, const com::GUID*, uint32_t) {
  return BrowserSwallowsKey(message) ? com::S_OK : com::S_FALSE;
}

com::HRESULT Handler::GetOptionKeyPath(std::wstring*, uint32_t) { return com::E_NOTIMPL; }
com::HRESULT Handler::GetDropTarget() { return com::E_NOTIMPL; }

// The out pointer is set even when no dispatch exists, so the caller gets nullptr along with
// E_FAIL.
com::HRESULT Handler::GetExternal(com::IDispatch** dispatch) {
  if (dispatch == nullptr) return com::E_POINTER;
  *dispatch = g_dispatch;
  if (g_dispatch == nullptr) return com::E_FAIL;  // the application made none: no window.external
  g_dispatch->AddRef();
  return com::S_OK;
}

com::HRESULT Handler::TranslateUrl(uint32_t, const std::wstring&, std::wstring*) { return com::E_NOTIMPL; }
com::HRESULT Handler::FilterDataObject() { return com::E_NOTIMPL; }

// ---- CCustomOccManager ----

std::unique_ptr<browser::ControlSite> CCustomOccManager::CreateSite(ui::WindowId container) {
  return std::make_unique<CCustomControlSite>(container);
}

// ---- CWebBrowser2 ----

CWebBrowser2::CWebBrowser2() : manager_(std::make_unique<CCustomOccManager>()) {
  // Runs before the member view creates its control, so that control gets a CCustomControlSite.
  browser::EnableControlContainer(manager_.get());
}

CWebBrowser2::~CWebBrowser2() {
  // The default manager is made current again before this manager is freed.
  browser::EnableControlContainer(nullptr);
  manager_.reset();
  view_.Destroy();
}

bool CWebBrowser2::Create(const std::wstring&, uint32_t style, ui::Rect rect, ui::WindowId parent,
                          uint32_t control_id) {
  browser::WebView::Options options;
  // Each table entry's name is offered to the page on window.external.
  for (const PageMethodEntry& e : PageMethodTable()) options.external_names.emplace_back(e.name);
  if (!view_.Create(parent, rect, control_id, std::move(options))) return false;
  // Without WS_VISIBLE, the view is hidden right after it is created.
  if ((style & WS_VISIBLE) == 0) view_.Show(false);
  return true;
}

}  // namespace pelmora
