#include "pelmora/key_rules.h"

#include "platform/ui/ui.h"

namespace pelmora {

bool BrowserSwallowsKey(const ui::Message& message) {
  if (message.msg != ui::WM_KEYDOWN) return false;
  if (ui::IsKeyDown(ui::VK_F5)) return true;
  if (ui::IsKeyDown(ui::VK_CONTROL))
    return ui::IsKeyDown('O') || ui::IsKeyDown('P') || ui::IsKeyDown('N');
  return false;
}

bool MainDialogSwallows(const ui::Message& message, bool key_swallow) {
  if (message.msg == ui::WM_NCLBUTTONDBLCLK) return true;
  return key_swallow && ui::IsKeyboardMessage(message.msg) &&
         (message.wparam == ui::VK_RETURN || message.wparam == ui::VK_ESCAPE);
}

}  // namespace pelmora
