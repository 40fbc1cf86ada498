#include "pelmora/dialog_template.h"

namespace pelmora {
namespace {
// Average character width and height of the dialog font, in pixels; a
// dialog unit is a quarter of the width and an eighth of the height.
constexpr int kBaseX = 6;
constexpr int kBaseY = 13;
}  // namespace

ui::Rect DialogUnitsToPixels(ui::Rect units) {
  return {units.left * kBaseX / 4, units.top * kBaseY / 8, units.right * kBaseX / 4, units.bottom * kBaseY / 8};
}

ui::Rect TemplateRect(const DialogTemplate& t) { return DialogUnitsToPixels({0, 0, t.width_units, t.height_units}); }

void ApplyTemplate(ui::Dialog& dialog, const DialogTemplate& t) {
  dialog.SetInitialTitle(t.caption);
  dialog.SetInitialRect(TemplateRect(t));
  // A modal run ends with the button's id; without one to end, the window goes.
  auto end = [&dialog](int id) {
    if (dialog.IsInModalLoop()) {
      dialog.EndDialog(id);
    } else {
      dialog.Destroy();
    }
  };
  dialog.OnMessage(ui::WM_COMMAND, [end](intptr_t wparam, intptr_t) -> intptr_t {
    const int id = static_cast<int>(wparam & 0xFFFF);
    if (id == ui::IDOK || id == ui::IDCANCEL) end(id);
    return 0;
  });
  dialog.OnMessage(ui::WM_CLOSE, [end](intptr_t, intptr_t) -> intptr_t {
    end(ui::IDCANCEL);
    return 0;
  });
}

}  // namespace pelmora
