#include "platform/browser/host_calls.h"

#include "platform/ui/ui.h"

namespace browser::detail {
namespace {

template <typename I>
I* Query(ControlSite* site, const com::IID& iid) {
  if (site == nullptr) return nullptr;
  void* p = nullptr;
  if (com::Failed(site->QueryInterface(iid, &p))) return nullptr;
  return static_cast<I*>(p);
}

}  // namespace

std::optional<bool> ShowScriptBox(ControlSite* site, ui::WindowId owner, ScriptBox kind,
                                  const std::wstring& text, const std::wstring& page) {
  auto* show = Query<IDocHostShowUI>(site, com::IID_IDocHostShowUI);
  if (show == nullptr) return std::nullopt;
  // The count does not keep the site alive, and the box's nested loop may
  // destroy the browser and its site: give the reference back before it runs.
  show->Release();
  const uint32_t type =
      kind == ScriptBox::Alert ? (ui::MB_OK | ui::MB_ICONWARNING) : (ui::MB_OKCANCEL | ui::MB_ICONQUESTION);
  // A host that shows the box but leaves the answer alone has confirm()
  // answered OK, never an undefined value.
  int32_t result = ui::IDOK;
  com::HRESULT hr = show->ShowMessage(owner, text, page, type, L"", 0, &result);
  if (hr != com::S_OK) result = ui::MessageBox(owner, text, page, type);
  return kind == ScriptBox::Confirm && result == ui::IDOK;
}

bool SuppressContextMenu(ControlSite* site, int x, int y) {
  auto* h = Query<IDocHostUIHandler>(site, com::IID_IDocHostUIHandler);
  if (h == nullptr) return false;
  com::HRESULT hr = h->ShowContextMenu(CONTEXT_MENU_DEFAULT, x, y);
  h->Release();
  return hr == com::S_OK;
}

bool SwallowKey(ControlSite* site, const ui::Message& message) {
  auto* h = Query<IDocHostUIHandler>(site, com::IID_IDocHostUIHandler);
  if (h == nullptr) return false;
  com::HRESULT hr = h->TranslateAccelerator(message, nullptr, 0);
  h->Release();
  return hr == com::S_OK;
}

DOCHOSTUIINFO QueryHostInfo(ControlSite* site) {
  DOCHOSTUIINFO info;
  auto* h = Query<IDocHostUIHandler>(site, com::IID_IDocHostUIHandler);
  if (h == nullptr) return info;
  DOCHOSTUIINFO asked;
  if (h->GetHostInfo(&asked) == com::S_OK) info = asked;
  h->Release();
  return info;
}

}  // namespace browser::detail
