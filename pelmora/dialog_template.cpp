#include "pelmora/dialog_template.h"

namespace pelmora {
namespace {
// Average character width and height of the dialog font, in pixels; a
// dialog unit is a quarter of the width and an eighth of the height.
constexpr int kBaseX = 6;
constexpr int kBaseY = 13;
}  // namespace

ui::Rect TemplateRect(const DialogTemplate& t) {
  return {0, 0, t.width_units * kBaseX / 4, t.height_units * kBaseY / 8};
}

void ApplyTemplate(ui::Dialog& dialog, const DialogTemplate& t) {
  dialog.SetInitialTitle(t.caption);
  dialog.SetInitialRect(TemplateRect(t));
  dialog.OnMessage(ui::WM_COMMAND, [&dialog](intptr_t wparam, intptr_t) -> intptr_t {
    const int id = static_cast<int>(wparam & 0xFFFF);
    if (id != ui::IDOK && id != ui::IDCANCEL) return 0;
    if (dialog.IsInModalLoop()) {
      dialog.EndDialog(id);
    } else {
      dialog.Destroy();
    }
    return 0;
  });
}

}  // namespace pelmora
