#include "platform/sys/lazy_library.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/recording_log_sink.h"

namespace {

using sys::LogLevel;
using testing_support::LoggedLine;
using testing_support::RecordingLogSink;

std::vector<std::string> ErrorLines(const RecordingLogSink& recorder) {
  std::vector<std::string> errors;
  for (const LoggedLine& line : recorder.Lines()) {
    if (line.level == LogLevel::Error) errors.push_back(line.message);
  }
  return errors;
}

// A library that is not there: nothing is found, and the dispatcher's log
// says once which library and why, however many lookups follow.
TEST(LazyLibrary, AMissingLibraryIsLoggedOnceAndNoneOfItsFunctionsIsFound) {
  RecordingLogSink recorder;
  sys::LazyLibrary library("libpelmora-not-installed.so.7");
  EXPECT_EQ(library.Function("first"), nullptr);
  EXPECT_EQ(library.Function("second"), nullptr);
  EXPECT_FALSE(library.Preload());
  const std::vector<std::string> errors = ErrorLines(recorder);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("libpelmora-not-installed.so.7"), std::string::npos) << errors[0];
}

// A library that is there: its functions are found and work; a name it does
// not have is missing, and said so with both names.
TEST(LazyLibrary, FindsTheFunctionsOfALibraryAndSaysWhichOneIsMissing) {
  RecordingLogSink recorder;
  sys::LazyLibrary library("libc.so.6");
  using Strlen = size_t (*)(const char*);
  const auto strlen_found = reinterpret_cast<Strlen>(library.Function("strlen"));
  ASSERT_NE(strlen_found, nullptr);
  EXPECT_EQ(strlen_found("four"), 4u);
  EXPECT_TRUE(ErrorLines(recorder).empty());

  EXPECT_EQ(library.Function("pelmora_no_such_function"), nullptr);
  const std::vector<std::string> errors = ErrorLines(recorder);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("libc.so.6"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("pelmora_no_such_function"), std::string::npos) << errors[0];
}

}  // namespace
