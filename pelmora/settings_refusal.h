// Settings the console cannot take (a settings file line it cannot read, a
// bad option or environment value) end it before any window opens. A
// console started from a desktop menu has no terminal to say why in, so the
// reason goes into a message box as well as into the diagnostic log whenever
// a display can be opened.
//
// Thread: the program's main thread, before or after the window layer is
// initialised (it opens and closes the layer itself when it was not).
#pragma once

#include <string>

namespace pelmora {

// The exit code of a console whose settings were refused.
inline constexpr int kSettingsRefusedExitCode = 2;

// Logs error, shows it in a box when a display can be opened, and answers
// kSettingsRefusedExitCode once the box is answered.
int RefuseSettings(const std::string& error);

}  // namespace pelmora
