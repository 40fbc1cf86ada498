// How the console hosts its embedded browsers.
//
// CWebBrowser2 wraps one browser control. Constructing it installs a
// CCustomOccManager of its own as the current control-container manager, so
// the control it (or anything else) creates afterwards gets a
// CCustomControlSite; destroying any CWebBrowser2 makes the default manager
// current again (sites that exist keep working). A CWebBrowser2 member is
// therefore constructed before its window creates the control.
//
// CCustomControlSite answers the browser's host questions: a page's alert()
// and confirm() become the console's error box with the caption
// "自定义浏览器" (confirm() answers OK), no context menu, no 3-D border, F5 and
// Ctrl+O/P/N swallowed (key_rules.h), and window.external is the
// application's CImpIDispatch.
//
// Ownership: the application keeps the one CImpIDispatch and makes it known
// with SetApplicationDispatch before any page loads; the sites hand it out
// (one AddRef per GetExternal) and never free it.
// Thread: UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelmora/impidispatch.h"
#include "platform/browser/control_site.h"
#include "platform/browser/doc_host.h"
#include "platform/browser/web_view.h"

namespace pelmora {

void SetApplicationDispatch(CImpIDispatch* dispatch);
CImpIDispatch* ApplicationDispatch();

class CCustomControlSite : public browser::ControlSite {
 public:
  explicit CCustomControlSite(ui::WindowId container);

  // IID_IDocHostShowUI and IID_IDocHostUIHandler first, then the base site's.
  com::HRESULT QueryInterface(const com::IID& iid, void** object) override;

  class XDocHostShowUI : public browser::IDocHostShowUI {
   public:
    explicit XDocHostShowUI(CCustomControlSite& site) : site_(site) {}
    com::HRESULT QueryInterface(const com::IID& iid, void** object) override { return site_.QueryInterface(iid, object); }
    com::ULONG AddRef() override { return site_.AddRef(); }
    com::ULONG Release() override { return site_.Release(); }
    com::HRESULT ShowMessage(ui::WindowId owner, const std::wstring& text, const std::wstring& caption,
                             uint32_t type, const std::wstring& help_file, uint32_t help_context,
                             int32_t* result) override;
    com::HRESULT ShowHelp(ui::WindowId owner, const std::wstring& help_file, uint32_t command,
                          uint32_t data) override;

   private:
    CCustomControlSite& site_;
  };

  class XDocHostUIHandler : public browser::IDocHostUIHandler {
   public:
    explicit XDocHostUIHandler(CCustomControlSite& site) : site_(site) {}
    com::HRESULT QueryInterface(const com::IID& iid, void** object) override { return site_.QueryInterface(iid, object); }
    com::ULONG AddRef() override { return site_.AddRef(); }
    com::ULONG Release() override { return site_.Release(); }
    com::HRESULT ShowContextMenu(uint32_t menu_id, int x, int y) override;
    com::HRESULT GetHostInfo(browser::DOCHOSTUIINFO* info) override;
    com::HRESULT ShowUI() override;
    com::HRESULT HideUI() override;
    com::HRESULT UpdateUI() override;
    com::HRESULT EnableModeless(bool enable) override;
    com::HRESULT OnDocWindowActivate(bool activate) override;
    com::HRESULT OnFrameWindowActivate(bool activate) override;
    com::HRESULT ResizeBorder(ui::Rect border, bool frame_window) override;
    com::HRESULT TranslateAccelerator(const ui::Message& message, const com::GUID* command_group,
                                      uint32_t command_id) override;
    com::HRESULT GetOptionKeyPath(std::wstring* key, uint32_t reserved) override;
    com::HRESULT GetDropTarget() override;
    com::HRESULT GetExternal(com::IDispatch** dispatch) override;
    com::HRESULT TranslateUrl(uint32_t translate, const std::wstring& url, std::wstring* translated) override;
    com::HRESULT FilterDataObject() override;

   private:
    CCustomControlSite& site_;
  };

 private:
  XDocHostShowUI show_ui_;
  XDocHostUIHandler ui_handler_;
};

class CCustomOccManager : public browser::OccManager {
 public:
  std::unique_ptr<browser::ControlSite> CreateSite(ui::WindowId container) override;
};

class CWebBrowser2 {
 public:
  CWebBrowser2();
  ~CWebBrowser2();
  CWebBrowser2(const CWebBrowser2&) = delete;
  CWebBrowser2& operator=(const CWebBrowser2&) = delete;

  // Creates the control in parent at rect; window.external offers the 27
  // methods of CImpIDispatch. The window name and style are those the
  // dialog gives; only visibility (WS_VISIBLE) means anything here.
  bool Create(const std::wstring& window_name, uint32_t style, ui::Rect rect, ui::WindowId parent,
              uint32_t control_id);
  bool IsCreated() const { return view_.IsCreated(); }

  void Navigate(const std::string& url) { view_.Navigate(url); }
  void MoveWindow(ui::Rect rect) { view_.Move(rect); }
  void ShowWindow(bool shown) { view_.Show(shown); }
  // The top-level document: present once a page loaded.
  bool HasDocument() const { return view_.HasDocument(); }
  std::string LocationUrl() const { return view_.Url(); }
  // Calls a page function of the top-level document; false without one.
  // done, when given, hears later whether the page had the function and
  // called it (browser::WebView::CallFunction).
  bool CallPageFunction(const std::string& function, const std::vector<browser::ScriptArg>& args,
                        browser::PageCallDone done = nullptr) {
    return view_.CallFunction(function, args, std::move(done));
  }
  void OnDocumentCommitted(std::function<void(const std::string& url)> handler) {
    view_.OnDocumentCommitted(std::move(handler));
  }
  void OnDocumentComplete(std::function<void(const browser::DocumentCompleteInfo&)> handler) {
    view_.OnDocumentComplete(std::move(handler));
  }

  browser::WebView& View() { return view_; }
  const browser::WebView& View() const { return view_; }

 private:
  std::unique_ptr<CCustomOccManager> manager_;
  browser::WebView view_;
};

inline constexpr uint32_t WS_VISIBLE = 0x10000000;
inline constexpr uint32_t WS_CHILD = 0x40000000;

}  // namespace pelmora
