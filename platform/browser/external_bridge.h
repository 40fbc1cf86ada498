// window.external in the page: the user script that defines it in the
// frames of the trusted origin (page_origin.h), and the host side of each
// call.
//
// The script defines window.external with exactly the given method names
// (any other name stays undefined, so calling it throws in the page), and
// only in a document whose own origin (window.origin: "null" in a sandbox,
// whatever the address) is the trusted one. Each method call is synchronous:
// the script calls prompt() with the marker as message and a JSON request
// {"name", "args"} as default text, each argument tagged
// {"t":"n"|"s"|"b"|"u", "v"}; the browser learns the calling frame's
// security origin (bridge_wire.h) and answers the prompt with
// HandleExternalRequest's JSON reply, which the script turns into the
// method's result or a thrown Error.
//
// Thread: UI thread (HandleExternalRequest runs the page method bodies).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/browser/bridge_wire.h"
#include "platform/browser/control_site.h"
#include "platform/browser/page_origin.h"

namespace browser {

// The answer to a call from a frame of another origin (E_ACCESSDENIED).
inline constexpr com::HRESULT kBridgeAccessDenied = static_cast<com::HRESULT>(0x80070005u);

// The document-start user script for the page's world of the frames of
// origin.
std::string ExternalScript(const std::vector<std::wstring>& names, const Origin& origin);

// The frame's security origin in a prompt message the web process extension
// tagged with secret (bridge_wire.h); empty when the message is no such tag
// (or secret is empty).
std::string TaggedFrameOrigin(std::string_view message, std::string_view secret);

// One call: the site's external object (IDocHostUIHandler::GetExternal),
// the name through GetIDsOfNames, the arguments as VARIANTs (numbers by
// ToInt32 as VT_I4, texts as VT_BSTR, booleans as VT_BOOL, anything else
// VT_EMPTY), Invoke with DISPATCH_METHOD | DISPATCH_PROPERTYGET. The reply is
// {"ok":true[,"v":value]} (VT_BOOL -> boolean, VT_I4/VT_R8 -> number,
// VT_BSTR -> string, VT_EMPTY -> no "v") or {"ok":false,"hr":code}. A request
// that is not well formed answers E_INVALIDARG and calls nothing.
// frame_origin is the calling frame's security origin, serialized ("null"
// when opaque); an address reads as its origin. A call from a frame of any
// other origin than the trusted one reaches nothing: it answers
// E_ACCESSDENIED and is logged with the frame's origin.
std::string HandleExternalRequest(ControlSite* site, const std::optional<Origin>& trusted,
                                  std::string_view frame_origin, std::string_view request);

}  // namespace browser
