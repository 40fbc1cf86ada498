// The one pair of conversions between wide text (std::wstring, UTF-32 here)
// and 8-bit text (UTF-8), used wherever the console converted through the
// system's code pages. Invalid input never fails: each malformed UTF-8 byte,
// and each wide character that is no Unicode scalar value, becomes U+FFFD.
// Thread: any.
#pragma once

#include <string>
#include <string_view>

namespace sys {

std::string WideToUtf8(std::wstring_view wide);
std::wstring Utf8ToWide(std::string_view utf8);

}  // namespace sys
