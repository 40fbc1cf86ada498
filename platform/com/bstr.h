// BSTR: a wide string that may also be null. Owns its text (no SysAllocString
// bookkeeping): copying copies, destruction frees. Null and empty both read as
// empty text with length 0, as the platform's BSTR does; IsNull tells them
// apart for the one answer that hands out a null string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace com {

class Bstr {
 public:
  Bstr() = default;  // null
  explicit Bstr(std::wstring text) : text_(std::move(text)) {}
  explicit Bstr(std::wstring_view text) : text_(std::wstring(text)) {}
  explicit Bstr(const wchar_t* text) { if (text) text_ = std::wstring(text); }

  static Bstr Null() { return Bstr(); }

  bool IsNull() const { return !text_.has_value(); }
  // The text; empty for a null string.
  const std::wstring& Text() const;
  size_t Length() const { return text_ ? text_->size() : 0; }

  bool operator==(const Bstr&) const = default;

 private:
  std::optional<std::wstring> text_;
};

}  // namespace com
