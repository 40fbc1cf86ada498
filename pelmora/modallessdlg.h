// CModalLessDlg: a plain dialog for modeless use: CreateModeless makes its
// window, owned by the parent, and shows it; whatever loop runs (the main
// dialog's) delivers its messages. OK, Cancel and closing the window destroy
// the window; the object stays with whoever made it and may create it again.
//
// UI thread only. The parent window is borrowed.
#pragma once

#include "platform/ui/dialog.h"

namespace pelmora {

class CModalLessDlg : public ui::Dialog {
 public:
  explicit CModalLessDlg(ui::WindowId parent = 0);

  // False when the window exists already or the parent is gone.
  bool CreateModeless();

 private:
  ui::WindowId parent_;
};

}  // namespace pelmora
