// A scratch home for tests that run the real web engine: its caches and site
// data go to a folder of the build, emptied at the start of each run (the
// engine's helper processes may still write there for a moment after a test).
// Thread: the test's, before the engine starts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace testing_support {

// Empties <build>/<name>, points XDG_CACHE_HOME and XDG_DATA_HOME into it and
// answers the folder.
inline std::filesystem::path UseScratchHome(const std::filesystem::path& build_dir, const std::string& name) {
  const std::filesystem::path scratch = build_dir / name;
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  std::filesystem::create_directories(scratch);
  setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  return scratch;
}

}  // namespace testing_support
