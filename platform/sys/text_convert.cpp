/*
 * Converts between wide text and UTF-8 one code point at a time. WideToUtf8 treats each wide unit
 * as a code point, turns any non-scalar into U+FFFD and encodes it through Append. Utf8ToWide
 * reads a lead byte, gathers its continuation bytes and checks the result. On any bad sequence it
 * replaces just the lead byte, so decoding resumes at the very next byte.
 */
#include "platform/sys/text_convert.h"

#include <cstdint>

namespace sys {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Excludes the surrogate range and everything above U+10FFFF, which also keeps Append's four-byte
// lead at or below 0xF4.
bool IsScalar(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Example: U+20AC gives 0xE0|0x2, then 0x80|(0x82&0x3F), then 0x80|0x2C, which is E2 82 AC.
void Append(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string WideToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t w : wide) {
    uint32_t c = static_cast<uint32_t>(w);
    Append(out, IsScalar(c) ? c : kReplacement);
  }
  return out;
}

std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring out;
  // Each input byte yields at most one wide character, so the byte count bounds the output.
  out.reserve(utf8.size());
  size_t i = 0;
  const size_t n = utf8.size();
  auto byte = [&](size_t k) { return static_cast<uint8_t>(utf8[k]); };
  while (i < n) {
    uint8_t b = byte(i);
    if (b < 0x80) {
      out += static_cast<wchar_t>(b);
      ++i;
      continue;
    }
    size_t len;
    uint32_t c, min;
    // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so it is replaced.
    if ((b & 0xE0) == 0xC0) {
      len = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, c = b & 0x07, min = 0x10000;
    } else {
      // Stray continuation bytes (0x80–0xBF) and leads 0xF8 and above land here.
      out += static_cast<wchar_t>(kReplacement);
      ++i;
      continue;
    }
    size_t k = 1;
    // Stops at the first byte that is not a continuation or at the end of input; k < len then
    // means the sequence was cut short.
    for (; k < len && i + k < n && (byte(i + k) & 0xC0) == 0x80; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
    if (k < len || c < min || !IsScalar(c)) {
      // Malformed: replace the lead byte and go on with the next one.
      out += static_cast<wchar_t>(kReplacement);
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(c);
    i += len;
  }
  return out;
}

}  // namespace sys
