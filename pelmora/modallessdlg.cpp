/*
 * Builds the modeless dialog from the plain template; CreateModeless makes its top-level window,
 * initialises it and shows it.
 */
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

}  // namespace pelmora
