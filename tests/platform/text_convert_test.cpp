/*
 * Tests the conversions between wide strings and UTF-8: valid text must survive both ways, and
 * malformed input in either direction becomes replacement characters.
 */
#include "platform/sys/text_convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TextConvert, WideAndUtf8RoundTrip) {
  // The cases include an embedded NUL, so the length must come from the string itself, and they
  // include code points needing one to four UTF-8 bytes.
  const std::vector<std::pair<std::wstring, std::string>> cases = {
      {L"", ""},
      {L"AllowMoreOpen", "AllowMoreOpen"},
      {L"Vantrel对讲平台", "Vantrel\xE5\xAF\xB9\xE8\xAE\xB2\xE5\xB9\xB3\xE5\x8F\xB0"},
      {L"réussit", "r\xC3\xA9ussit"},
      {std::wstring(1, L'\0') + L"x", std::string(1, '\0') + "x"},
      {L"\U0001F600", "\xF0\x9F\x98\x80"},
      {L"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {L"\u07FF\u0800\uFFFF", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
  };
  for (const auto& [wide, utf8] : cases) {
    EXPECT_EQ(sys::WideToUtf8(wide), utf8);
    EXPECT_EQ(sys::Utf8ToWide(utf8), wide);
  }
}

// Malformed input is replaced, never dropped silently or decoded wrongly.
TEST(TextConvert, MalformedInputBecomesReplacementCharacters) {
  const std::vector<std::pair<std::string, std::wstring>> utf8_cases = {
      {"a\x80z", L"a\uFFFDz"},                     // lone continuation byte
      {"\xE4\xBD", L"\uFFFD\uFFFD"},               // truncated at the end
      {"\xE4\xBDz", L"\uFFFD\uFFFDz"},             // truncated before an ASCII byte
      {"\xC0\xAF", L"\uFFFD\uFFFD"},               // overlong "/"
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},     // a surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xFF", L"\uFFFD"},
  };
  // As these cases show, each byte of a truncated, overlong, surrogate or out-of-range sequence
  // yields its own replacement character.
  for (const auto& [utf8, wide] : utf8_cases) EXPECT_EQ(sys::Utf8ToWide(utf8), wide);

  // A lone surrogate and a value above U+10FFFF each become one replacement character; this relies
  // on wchar_t holding 0x110000.
  std::wstring bad_wide = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), L'b'};
  // The literal is split so that "b" is not read as part of the preceding hex escape.
  EXPECT_EQ(sys::WideToUtf8(bad_wide), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

}  // namespace
