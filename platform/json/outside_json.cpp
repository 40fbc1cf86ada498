#include "platform/json/outside_json.h"

#include <exception>
#include <memory>
#include <string>

namespace json {

bool ParseOutside(std::string_view text, Json::Value* out, const ParseLimits& limits) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = limits.max_depth;
  builder["rejectDupKeys"] = limits.reject_duplicate_keys;
  builder["failIfExtra"] = limits.reject_trailing_text;
  Json::Value parsed;
  bool ok = false;
  try {
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    ok = reader->parse(text.data(), text.data() + text.size(), &parsed, &errors);
  } catch (const std::exception&) {
    ok = false;
  }
  *out = ok ? std::move(parsed) : Json::Value();
  return ok;
}

}  // namespace json
