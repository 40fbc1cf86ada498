/*
 * Reduces an address to its web origin through GLib's URI parser and compares origins for the
 * bridge rule; Serialize and DescribeOrigin turn an origin back into text.
 */
#include "platform/browser/page_origin.h"

#include <glib.h>

#include <memory>

namespace browser {
namespace {

struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

uint16_t DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

std::string Lower(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

}  // namespace

std::optional<Origin> OriginOf(std::string_view url) {
  const std::string text(url);
  // A NUL would cut the text short at c_str, so the parser would see another address than the one
  // checked.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<GUri, UriFree> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri) return std::nullopt;
  Origin origin;
  origin.scheme = Lower(g_uri_get_scheme(uri.get()));
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  origin.host = Lower(g_uri_get_host(uri.get()));
  if (origin.host.empty()) return std::nullopt;
  // GLib answers -1 when the address names no port; port 0 is refused.
  const int port = g_uri_get_port(uri.get());
  if (port == 0 || port > 65535) return std::nullopt;
  origin.port = port < 0 ? DefaultPort(origin.scheme) : static_cast<uint16_t>(port);
  return origin;
}

std::string Serialize(const Origin& origin) {
  std::string out = origin.scheme + "://";
  out += origin.host.find(':') == std::string::npos ? origin.host : "[" + origin.host + "]";
  if (origin.port != DefaultPort(origin.scheme)) out += ":" + std::to_string(origin.port);
  return out;
}

std::string DescribeOrigin(std::string_view url) {
  if (url == "null") return "an opaque origin";
  const std::optional<Origin> origin = OriginOf(url);
  if (!origin) return "an address of no web origin";
  std::string text = Serialize(*origin);
  for (char& c : text)
    if (c < 0x20 || c > 0x7E) c = '?';
  return text;
}

bool LoadsWithoutResponse(std::string_view url) {
  const std::string text(url);
  const char* scheme = g_uri_peek_scheme(text.c_str());  // interned, lower case
  return scheme != nullptr && std::string_view(scheme) == "about";
}

bool OfTrustedOrigin(const std::optional<Origin>& trusted, std::string_view url) {
  if (!trusted) return false;
  const std::optional<Origin> origin = OriginOf(url);
  // No origin on either side means no match, so "null" or an about: address never counts as
  // trusted.
  return origin && *origin == *trusted;
}

}  // namespace browser
