// The key rules of the console's windows.
//
// BrowserSwallowsKey is the browser host's accelerator rule: reload (F5),
// open (Ctrl+O), print (Ctrl+P) and new window (Ctrl+N) do nothing in the
// pages. The keys are tested by their current state, not by the message's
// key code: any key-down while F5 is held is swallowed (Shift+F5 too).
//
// MainDialogSwallows is the main dialog's PreTranslateMessage rule: a
// double click on the caption never restores or maximises it, and while
// key_swallow is set Enter (13) and Esc (27) never reach the dialog's default
// handling. Only keyboard messages are judged by their key code: a private
// message whose wParam happens to be 13 or 27 (a user id, say) goes through.
//
// Thread: UI thread (they read the ui layer's key state).
#pragma once

#include "platform/ui/messages.h"

namespace pelmora {

bool BrowserSwallowsKey(const ui::Message& message);
bool MainDialogSwallows(const ui::Message& message, bool key_swallow);

}  // namespace pelmora
