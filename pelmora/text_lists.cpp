// The page's integer lists.
#include "pelmora/impidispatch.h"
#include "pelmora/shell_support.h"
#include "platform/sys/text_convert.h"

namespace pelmora {

std::vector<int32_t> SplitIntList(std::string_view text, std::string_view separator) {
  std::vector<int32_t> out;
  size_t start = 0;
  for (;;) {
    const size_t end = separator.empty() ? std::string_view::npos : text.find(separator, start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Read as the page's other numbers are: blanks, sign, digits, saturated.
    out.push_back(PageTextToNumber(sys::Utf8ToWide(piece)));
    if (end == std::string_view::npos) break;
    start = end + separator.size();
  }
  return out;
}

}  // namespace pelmora
