/*
 * Builds one jsoncpp CharReader from the caller's limits, with comments accepted but not
 * collected, and runs each parse through it, turning any thrown std::exception into a failed
 * parse; ParseOutside makes a fresh reader for each call.
 */
#include "platform/json/outside_json.h"

#include <exception>
#include <memory>
#include <string>

namespace json {

OutsideParser::OutsideParser(const ParseLimits& limits) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = limits.max_depth;
  builder["rejectDupKeys"] = limits.reject_duplicate_keys;
  builder["failIfExtra"] = limits.reject_trailing_text;
  reader_.reset(builder.newCharReader());
}

OutsideParser::~OutsideParser() = default;

bool OutsideParser::Parse(std::string_view text, Json::Value* out) {
  Json::Value parsed;
  bool ok = false;
  try {
    std::string errors;
    ok = reader_->parse(text.data(), text.data() + text.size(), &parsed, &errors);
  } catch (const std::exception&) {
    ok = false;
  }
  *out = ok ? std::move(parsed) : Json::Value();
  return ok;
}

bool ParseOutside(std::string_view text, Json::Value* out, const ParseLimits& limits) {
  return OutsideParser(limits).Parse(text, out);
}

}  // namespace json
