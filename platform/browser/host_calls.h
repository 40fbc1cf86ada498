// The browser's side of the questions it asks its site (doc_host.h), shared
// by both backends: each answers what the web engine should do. Internal to
// platform/browser.
// Thread: UI thread.
#pragma once

#include <optional>
#include <string>

#include "platform/browser/control_site.h"
#include "platform/browser/doc_host.h"

namespace browser::detail {

enum class ScriptBox { Alert, Confirm };

// Asks the site to show a page's alert/confirm. nullopt: the site has no say
// (no IDocHostShowUI), the engine shows its own; else the host showed it (or
// refused, then the browser showed a plain box itself) and the value is
// confirm()'s answer (false for alert).
std::optional<bool> ShowScriptBox(ControlSite* site, ui::WindowId owner, ScriptBox kind,
                                  const std::wstring& text, const std::wstring& page);
// True when the site wants no context menu.
bool SuppressContextMenu(ControlSite* site, int x, int y);
// True when the site swallows the key message.
bool SwallowKey(ControlSite* site, const ui::Message& message);
// What the site answers to GetHostInfo (defaults when it has no say).
DOCHOSTUIINFO QueryHostInfo(ControlSite* site);

}  // namespace browser::detail
