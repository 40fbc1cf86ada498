#include "pelmora/modallessdlg.h"

#include "pelmora/dialog_template.h"

namespace pelmora {

CModalLessDlg::CModalLessDlg(ui::WindowId parent) : parent_(parent) { ApplyTemplate(*this, kPlainDialog); }

bool CModalLessDlg::CreateModeless() {
  if (!Create(parent_, kPlainDialog.caption, TemplateRect(kPlainDialog), /*top_level=*/true)) return false;
  OnInitDialog();
  Show(ui::ShowCmd::Show);
  return true;
}

intptr_t CModalLessDlg::DefaultProc(uint32_t msg, intptr_t wparam, intptr_t lparam) {
  // Without a modal loop to end, closing means destroying the window.
  if (msg == ui::WM_CLOSE && !IsInModalLoop()) {
    Destroy();
    return 0;
  }
  return ui::Dialog::DefaultProc(msg, wparam, lparam);
}

}  // namespace pelmora
