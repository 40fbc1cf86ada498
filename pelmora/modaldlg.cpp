/*
 * Builds the modal dialog from the wide template and applies its user's title and place once its
 * window exists.
 */
#include "pelmora/modaldlg.h"

#include "pelmora/dialog_template.h"

namespace pelmora {

CModalDlg::CModalDlg(ui::WindowId parent) : parent_(parent) { ApplyTemplate(*this, kWideDialog); }

bool CModalDlg::OnInitDialog() {
  ui::Dialog::OnInitDialog();
  if (!title.empty()) SetTitle(title);
  if (rect.Width() > 0 && rect.Height() > 0) Move(rect);
  return true;
}

}  // namespace pelmora
