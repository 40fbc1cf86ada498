// Calls into the page's script: the text given to the web engine to call a
// page function by name. The name and every argument are JSON-encoded
// (ASCII only, with '<', '>', '&', quotes and line separators escaped), so no
// argument can end the literal it stands in or change what the script does.
// Thread: any (plain functions).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace browser {

// A page-call argument: a 32-bit integer (a script number) or a text.
using ScriptArg = std::variant<int32_t, std::wstring>;

// A JSON string literal of text (UTF-32 wide text; what is no Unicode scalar
// value becomes U+FFFD).
std::string JsonString(std::wstring_view text);
// A JSON array of the arguments.
std::string JsonArgs(const std::vector<ScriptArg>& args);
// Script that calls the page's global function `function` with args. Its
// value is true once the function ran, false when the page has no such
// function (yet): then nothing is called and nothing is thrown in the page,
// which did not ask for the call. What the function itself throws is the
// page's own error, as any of its errors.
std::string PageCallScript(std::string_view function, const std::vector<ScriptArg>& args);

}  // namespace browser
