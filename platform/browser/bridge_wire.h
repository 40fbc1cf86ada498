// What the page bridge's prompt carries between the page, the web process
// extension (web_extension/) and the browser. Shared by both sides; plain
// constants only, so the extension builds from this header alone.
//
// The page's script calls prompt(kExternalMarker, request). The extension
// has wrapped prompt in every frame before any page script ran: a call with
// that marker goes on as kFrameTag + secret + kTagEnd + the frame's security
// origin as the engine serializes it ("scheme://host[:port]", or "null" for
// an opaque origin such as a sandboxed document's), which only the extension
// can write (the secret is handed to it by the browser when the web process
// starts and is never in reach of a script). The browser trusts the frame's
// origin only from such a tag.
#pragma once

#include <string_view>

namespace browser {

inline constexpr std::string_view kExternalMarker = "\x01pelmora:window.external\x01";
inline constexpr std::string_view kFrameTag = "\x01pelmora:frame\x01";
inline constexpr std::string_view kTagEnd = "\x01";
// Every prompt whose message starts so is the bridge's, answered by the
// browser and never shown.
inline constexpr std::string_view kBridgePrefix = "\x01pelmora:";

}  // namespace browser
