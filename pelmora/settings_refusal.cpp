/*
 * Logs a refused setting and shows it in an error box, opening the window layer just for the box
 * when nothing had opened it yet, and closing only that.
 */
#include "pelmora/settings_refusal.h"

#include "platform/sys/log.h"
#include "platform/sys/text_convert.h"
#include "platform/ui/messages.h"
#include "platform/ui/ui.h"

namespace pelmora {

int RefuseSettings(const std::string& error) {
  sys::Log(sys::LogLevel::Error, "console", "%s", error.c_str());
  const bool opened_here = !ui::IsInitialized();
  // Without a display the log line is all that can be said.
  if (opened_here && !ui::Initialize()) return kSettingsRefusedExitCode;
  constexpr uint16_t kEnglishUs = 0x0409;
  ui::MessageBox(0, L"The console cannot start: a setting cannot be used.\n\n" + sys::Utf8ToWide(error), L"PTT",
                 ui::MB_OK | ui::MB_ICONERROR, kEnglishUs);
  // A layer the caller had initialised is left open for it.
  if (opened_here) ui::Shutdown();
  return kSettingsRefusedExitCode;
}

}  // namespace pelmora
