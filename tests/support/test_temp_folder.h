// A folder of the running test's own in the temporary folder (TMPDIR), named
// after the process and the test. The name is one path component whatever
// the test's name holds: a parameterised test's name has a "/" in it, and a
// folder named with it would sit inside another that removing the test's
// folder leaves behind. The caller makes and removes the folder.
// Thread: the test's.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace testing_support {

// <temporary folder>/<prefix><pid>-<test name, every "/" made "-">.
inline std::filesystem::path TestTempFolder(const std::string& prefix) {
  std::string name = prefix + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');
  return std::filesystem::temp_directory_path() / name;
}

}  // namespace testing_support
