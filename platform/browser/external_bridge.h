// window.external in the page: the user script that defines it in every
// frame, and the host side of each call.
//
// The script defines window.external with exactly the given method names
// (any other name stays undefined, so calling it throws in the page). Each
// method call is synchronous: the script calls prompt() with the marker as
// message and a JSON request {"name", "args"} as default text, each argument
// tagged {"t":"n"|"s"|"b"|"u", "v"}; the browser recognises the marker and
// answers the prompt with HandleExternalRequest's JSON reply, which the
// script turns into the method's result or a thrown Error.
//
// Thread: UI thread (HandleExternalRequest runs the page method bodies).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/browser/control_site.h"

namespace browser {

inline constexpr std::string_view kExternalMarker = "\x01pelmora:window.external\x01";

// The document-start user script for the page's world.
std::string ExternalScript(const std::vector<std::wstring>& names);

// One call: the site's external object (IDocHostUIHandler::GetExternal),
// the name through GetIDsOfNames, the arguments as VARIANTs (numbers by
// ToInt32 as VT_I4, texts as VT_BSTR, booleans as VT_BOOL, anything else
// VT_EMPTY), Invoke with DISPATCH_METHOD | DISPATCH_PROPERTYGET. The reply is
// {"ok":true[,"v":value]} (VT_BOOL -> boolean, VT_I4/VT_R8 -> number,
// VT_BSTR -> string, VT_EMPTY -> no "v") or {"ok":false,"hr":code}. A request
// that is not well formed answers E_INVALIDARG and calls nothing.
std::string HandleExternalRequest(ControlSite* site, std::string_view request);

}  // namespace browser
