// The origin of a page (scheme, host, port) and the rule of the page bridge:
// window.external is only for the documents of the one origin the host
// navigated its browser to (the dispatch service's web address). Both
// backends ask OfTrustedOrigin before a call reaches the host; the web engine's
// backend also refuses a main-frame load from any other origin.
//
// Only http and https addresses have an origin here; anything else (about:,
// data:, blob:, file:, a text that is no address) has none and never matches,
// so a frame whose document did not come from the service gets nothing.
// Thread: any (plain functions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace browser {

struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address without brackets
  uint16_t port = 0;   // the scheme's default port when the address has none
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(std::string_view url);
// "scheme://host[:port]" as a page's location.origin reads (the default port
// left out).
std::string Serialize(const Origin& origin);
// For the log: url's origin with anything but printable ASCII as '?',
// "an opaque origin" for the serialization "null" (a sandboxed document's),
// or "an address of no web origin".
std::string DescribeOrigin(std::string_view url);
// True when url's document is of the trusted origin; false without one.
bool OfTrustedOrigin(const std::optional<Origin>& trusted, std::string_view url);
// True for an address whose document the engine makes itself, without a
// response (about:blank, about:srcdoc and the other about: addresses), so
// that nothing but the navigation to it can refuse it.
bool LoadsWithoutResponse(std::string_view url);

}  // namespace browser
