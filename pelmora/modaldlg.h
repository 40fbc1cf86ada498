// CModalDlg: a plain dialog run modally, with an optional title and place
// that its user sets before running it. Without them it keeps the template's
// caption ("Dialog") and place. OK and Cancel end it with their ids.
//
// UI thread only. The parent window is borrowed (it owns the dialog's window
// while it runs); the object belongs to whoever made it.
#pragma once

#include <string>

#include "platform/ui/dialog.h"

namespace pelmora {

class CModalDlg : public ui::Dialog {
 public:
  explicit CModalDlg(ui::WindowId parent = 0);

  using ui::Dialog::DoModal;
  // Runs the dialog owned by the parent given at construction.
  int DoModal() { return ui::Dialog::DoModal(parent_); }

  bool OnInitDialog() override;

  std::wstring title;  // empty: the template's caption
  ui::Rect rect;       // empty: the template's place

 private:
  ui::WindowId parent_;
};

}  // namespace pelmora
