// The version of the web engine the embedded browser runs on, as the login
// dialog checks it before the console starts.
//
// Under the gtk ui backend the answer is the WebKitGTK library loaded at run
// time. The headless backend loads no engine and answers "no information",
// unless a test installs a version (SetHeadlessEngineVersion).
//
// Thread: UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace browser {

struct EngineVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t micro = 0;
  auto operator<=>(const EngineVersion&) const = default;
};

// The engine's version; nullopt when it cannot be told.
std::optional<EngineVersion> WebEngineVersion();
// The engine version the console was built against.
EngineVersion BuiltEngineVersion();
// "major.minor.micro".
std::string FormatEngineVersion(const EngineVersion& version);
// What the headless backend answers (nullopt: no information, the default).
void SetHeadlessEngineVersion(std::optional<EngineVersion> version);

}  // namespace browser
