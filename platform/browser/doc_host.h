// The browser's questions to its host, asked through the control site
// (control_site.h): the site answers IID_IDocHostShowUI and
// IID_IDocHostUIHandler with these interfaces when it wants a say; a site
// that does not leaves the browser to its own behaviour.
//
// Which of them the browser asks, and when (UI thread, always):
//   ShowMessage          a page's alert() (MB_OK | MB_ICONWARNING) and
//                        confirm() (MB_OKCANCEL | MB_ICONQUESTION); S_OK means
//                        the host showed it, and confirm() answers *result ==
//                        IDOK; anything else lets the browser show its own.
//   ShowContextMenu      a right click; S_OK means no menu.
//   GetHostInfo          once, when the control is created.
//   TranslateAccelerator each key press and release in the page; S_OK
//                        swallows the key.
//   GetExternal          each call of a window.external method; the answer
//                        carries a reference the browser releases.
// The rest are part of the interface and never asked: the web engine has no
// such moments.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/ui/messages.h"

namespace browser {

struct DOCHOSTUIINFO {
  uint32_t cbSize = sizeof(DOCHOSTUIINFO);
  uint32_t dwFlags = 0;
  uint32_t dwDoubleClick = 0;
};
inline constexpr uint32_t DOCHOSTUIFLAG_NO3DBORDER = 0x0004;
inline constexpr uint32_t DOCHOSTUIDBLCLK_DEFAULT = 0;
inline constexpr uint32_t CONTEXT_MENU_DEFAULT = 0;

class IDocHostShowUI : public com::IUnknown {
 public:
  virtual com::HRESULT ShowMessage(ui::WindowId owner, const std::wstring& text, const std::wstring& caption,
                                   uint32_t type, const std::wstring& help_file, uint32_t help_context,
                                   int32_t* result) = 0;
  virtual com::HRESULT ShowHelp(ui::WindowId owner, const std::wstring& help_file, uint32_t command,
                                uint32_t data) = 0;
};

class IDocHostUIHandler : public com::IUnknown {
 public:
  virtual com::HRESULT ShowContextMenu(uint32_t menu_id, int x, int y) = 0;
  virtual com::HRESULT GetHostInfo(DOCHOSTUIINFO* info) = 0;
  virtual com::HRESULT ShowUI() = 0;
  virtual com::HRESULT HideUI() = 0;
  virtual com::HRESULT UpdateUI() = 0;
  virtual com::HRESULT EnableModeless(bool enable) = 0;
  virtual com::HRESULT OnDocWindowActivate(bool activate) = 0;
  virtual com::HRESULT OnFrameWindowActivate(bool activate) = 0;
  virtual com::HRESULT ResizeBorder(ui::Rect border, bool frame_window) = 0;
  // message: the keyboard message (window = the control's parent window).
  virtual com::HRESULT TranslateAccelerator(const ui::Message& message, const com::GUID* command_group,
                                            uint32_t command_id) = 0;
  virtual com::HRESULT GetOptionKeyPath(std::wstring* key, uint32_t reserved) = 0;
  virtual com::HRESULT GetDropTarget() = 0;
  virtual com::HRESULT GetExternal(com::IDispatch** dispatch) = 0;
  virtual com::HRESULT TranslateUrl(uint32_t translate, const std::wstring& url, std::wstring* translated) = 0;
  virtual com::HRESULT FilterDataObject() = 0;
};

}  // namespace browser
