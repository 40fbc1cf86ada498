/*
 * Tells the web engine version: under the gtk backend the loaded WebKitGTK library answers, under
 * any other backend the file-scope value set by SetHeadlessEngineVersion does, nullopt until set.
 * The compile-time version and a dotted formatting sit alongside.
 */
#include "platform/browser/engine_version.h"

#include <webkit2/webkit2.h>

#include "platform/ui/ui.h"

namespace browser {
namespace {
std::optional<EngineVersion> g_headless_version;
}  // namespace

std::optional<EngineVersion> WebEngineVersion() {
  if (ui::CurrentBackend() != ui::BackendKind::Gtk) return g_headless_version;
  return EngineVersion{webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version()};
}

EngineVersion BuiltEngineVersion() { return {WEBKIT_MAJOR_VERSION, WEBKIT_MINOR_VERSION, WEBKIT_MICRO_VERSION}; }

std::string FormatEngineVersion(const EngineVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.micro);
}

void SetHeadlessEngineVersion(std::optional<EngineVersion> version) { g_headless_version = version; }

}  // namespace browser
