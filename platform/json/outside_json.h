// JSON text that came from outside the program (a page's bridge requests, the
// registry file, the recordings index, a simulator peer's events) is read
// here and nowhere else. The library throws on some inputs (text nested past
// its depth limit, among others); here every throw is a failed parse, so that
// nothing read from outside can end the process.
//
// Threads: any thread; nothing is shared between calls.
#pragma once

#include <json/json.h>

#include <memory>
#include <string_view>

namespace json {

struct ParseLimits {
  // Arrays and objects nested deeper than this do not parse.
  unsigned max_depth = 1000;
  // An object naming a member twice does not parse (else the last one wins).
  bool reject_duplicate_keys = false;
  // Anything but spaces and comments after the value does not parse (else
  // it is ignored).
  bool reject_trailing_text = false;
};

// True with the value in *out when text is one JSON value (comments allowed,
// not kept); false with *out null otherwise.
bool ParseOutside(std::string_view text, Json::Value* out, const ParseLimits& limits = {});

// The same parse for many texts in a row (the elements of a long list, one
// at a time), the reader made once. Used by one thread at a time.
class OutsideParser {
 public:
  explicit OutsideParser(const ParseLimits& limits = {});
  ~OutsideParser();
  bool Parse(std::string_view text, Json::Value* out);

 private:
  std::unique_ptr<Json::CharReader> reader_;
};

}  // namespace json
