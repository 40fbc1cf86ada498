/*
 * Writes texts and argument lists as JSON literals for embedding in generated script, and builds
 * the snippet that calls a window function by name with those arguments.
 */
#include "platform/browser/page_script.h"

#include <cstdio>

#include "platform/sys/text_convert.h"

namespace browser {
namespace {

void AppendEscape(std::string& out, uint32_t unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

}  // namespace

std::string JsonString(std::wstring_view text) {
  std::string out = "\"";
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    // Values past U+10FFFF and single surrogate-range units become U+FFFD, so a surrogate escape
    // only ever comes out as half of a pair.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // Plain printable ASCII goes as it is, except what could matter to an
    // HTML or script parser around the literal.
    if (c >= 0x20 && c < 0x7F && c != '<' && c != '>' && c != '&' && c != '\'') {
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      AppendEscape(out, c);
    } else {
      c -= 0x10000;
      AppendEscape(out, 0xD800 + (c >> 10));
      AppendEscape(out, 0xDC00 + (c & 0x3FF));
    }
  }
  out += '"';
  return out;
}

std::string JsonArgs(const std::vector<ScriptArg>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ',';
    // Numbers go as decimal integers; any other argument must hold a wstring and goes through
    // JsonString.
    if (const int32_t* n = std::get_if<int32_t>(&args[i])) {
      out += std::to_string(*n);
    } else {
      out += JsonString(std::get<std::wstring>(args[i]));
    }
  }
  out += ']';
  return out;
}

std::string PageCallScript(std::string_view function, const std::vector<ScriptArg>& args) {
  // The snippet's value is false when window has no such function and true once it ran; a throw
  // from the function propagates.
  return "(function (name, args) {"
         " var f = window[name];"
         " if (typeof f !== 'function') return false;"
         " f.apply(window, args);"
         " return true;"
         "})(" +
         JsonString(sys::Utf8ToWide(function)) + ", " + JsonArgs(args) + ");";
}

}  // namespace browser
