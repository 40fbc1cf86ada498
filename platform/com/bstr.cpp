/*
 * Returns the held text, or a shared static empty string when the Bstr is null.
 */
#include "platform/com/bstr.h"

namespace com {

const std::wstring& Bstr::Text() const {
  static const std::wstring kEmpty;
  return text_ ? *text_ : kEmpty;
}

}  // namespace com
