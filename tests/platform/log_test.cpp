#include "platform/sys/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/recording_log_sink.h"

namespace {

using sys::LogLevel;
using testing_support::LoggedLine;
using testing_support::RecordingLogSink;

struct ThresholdCase {
  LogLevel threshold;
  std::vector<LogLevel> kept;
};

// Each level is logged once at each threshold: the lines kept are those at
// the threshold or above, in the order logged.
TEST(Log, TheThresholdKeepsItsLevelAndTheOnesAbove) {
  const std::vector<LogLevel> all = {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error};
  const ThresholdCase cases[] = {
      {LogLevel::Debug, all},
      {LogLevel::Info, {LogLevel::Info, LogLevel::Warning, LogLevel::Error}},
      {LogLevel::Warning, {LogLevel::Warning, LogLevel::Error}},
      {LogLevel::Error, {LogLevel::Error}},
  };
  for (const ThresholdCase& c : cases) {
    SCOPED_TRACE(sys::LogLevelName(c.threshold));
    RecordingLogSink sink;
    sys::SetLogThreshold(c.threshold);
    for (LogLevel level : all) {
      EXPECT_EQ(sys::LogEnabled(level), static_cast<int>(level) >= static_cast<int>(c.threshold));
      sys::Log(level, "unit", "line at %s", sys::LogLevelName(level));
    }
    std::vector<LogLevel> kept;
    for (const LoggedLine& line : sink.Lines()) {
      kept.push_back(line.level);
      EXPECT_EQ(line.message, std::string("line at ") + sys::LogLevelName(line.level));
    }
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(Log, TheProgramStartsWithInfoAndAbove) { EXPECT_EQ(sys::LogThreshold(), LogLevel::Info); }

TEST(Log, TheSinkGetsTheComponentAndTheFormattedMessage) {
  RecordingLogSink sink;
  sys::Log(LogLevel::Warning, "voice", "device %s failed (error %d)", "hw:0", -19);
  // Longer than any fixed buffer a line might have been cut to.
  const std::string long_text(5000, 'x');
  sys::Log(LogLevel::Error, "video", "%s", long_text.c_str());
  sys::LogText(LogLevel::Info, "ffmpeg", "as given, 100% literal");
  const std::vector<LoggedLine> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, LogLevel::Warning);
  EXPECT_EQ(lines[0].component, "voice");
  EXPECT_EQ(lines[0].message, "device hw:0 failed (error -19)");
  EXPECT_EQ(lines[1].component, "video");
  EXPECT_EQ(lines[1].message, long_text);
  EXPECT_EQ(lines[2].component, "ffmpeg");
  EXPECT_EQ(lines[2].message, "as given, 100% literal");
}

// The standard error sink keeps the program's prefix, and names the
// component and level after the message.
TEST(Log, TheDefaultSinkWritesOneLineToStandardError) {
  ::testing::internal::CaptureStderr();
  sys::Log(LogLevel::Warning, "voice", "the sound device failed");
  sys::Log(LogLevel::Debug, "voice", "dropped below the threshold");
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "pelmora: the sound device failed [voice warning]\n");
}

// Text in a message cannot end its line or start one of its own: control
// characters reach every sink escaped; everything else is left as it is.
TEST(Log, ControlCharactersAreWrittenEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"id 1\npelmora: FORGED-LINE accepted [console info]", "id 1\\npelmora: FORGED-LINE accepted [console info]"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[31mred\x7f\x01", "\\x1b[31mred\\x7f\\x01"},
      {"ünï 中 \\n stays", "ünï 中 \\n stays"},
  };
  for (const auto& [text, written] : cases) {
    RecordingLogSink sink;
    sys::Log(LogLevel::Warning, "console", "%s", text.c_str());
    sys::LogText(LogLevel::Warning, "console", text);
    const std::vector<LoggedLine> lines = sink.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, written);
    EXPECT_EQ(lines[1].message, written);
  }
  ::testing::internal::CaptureStderr();
  sys::Log(LogLevel::Warning, "console", "member names refused: \"%s\"", "1\npelmora: FORGED-LINE accepted [console info]");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pelmora: member names refused: \"1\\npelmora: FORGED-LINE accepted [console info]\" [console warning]\n");
}

// Text from outside is shown up to the bound, with its full length when cut,
// and never cut inside a character.
TEST(Log, OutsideTextIsBoundedWithItsLengthSaid) {
  const std::string chinese = "中";  // three bytes
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(256, 'a') + "... (257 bytes)"},
      {std::string(10 * 1024 * 1024, '7'), std::string(256, '7') + "... (10485760 bytes)"},
      {std::string(255, 'a') + chinese + "b", std::string(255, 'a') + "... (259 bytes)"},
      {std::string(253, 'a') + chinese, std::string(253, 'a') + chinese},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::OutsideText(c.text), c.shown) << c.text.size();
  EXPECT_EQ(sys::OutsideText("abcdef", 3), "abc... (6 bytes)");
}

// A replaced sink gets nothing more; the previous one comes back when the
// replacement is taken out, and an empty sink means standard error again.
TEST(Log, TheSinkIsReplaceable) {
  {
    RecordingLogSink outer;
    {
      RecordingLogSink inner;
      sys::Log(LogLevel::Info, "unit", "to the inner sink");
      EXPECT_EQ(inner.Lines().size(), 1u);
    }
    sys::Log(LogLevel::Info, "unit", "to the outer sink");
    const std::vector<LoggedLine> lines = outer.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "to the outer sink");
  }
  EXPECT_FALSE(sys::SetLogSink({}));  // the standard error sink was back
  ::testing::internal::CaptureStderr();
  sys::Log(LogLevel::Error, "unit", "to standard error");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "pelmora: to standard error [unit error]\n");
}

// A sink may log itself, as a sink that routes a library's lines does.
TEST(Log, ASinkMayLogItself) {
  RecordingLogSink recorder;
  sys::LogSink record = sys::SetLogSink({});
  sys::SetLogSink([record](LogLevel level, std::string_view component, std::string_view message) {
    record(level, component, message);
    if (component == "library") sys::Log(level, "routed", "%.*s", static_cast<int>(message.size()), message.data());
  });
  sys::LogText(LogLevel::Warning, "library", "said once");
  const std::vector<LoggedLine> lines = recorder.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].component, "library");
  EXPECT_EQ(lines[1].component, "routed");
  EXPECT_EQ(lines[1].level, LogLevel::Warning);
  EXPECT_EQ(lines[1].message, "said once");
}

// Lines of many threads all arrive, each whole and once, while the main
// thread keeps replacing the sink.
TEST(Log, NoLineIsLostOrCutWhileTheSinkChanges) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  struct Caught {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto caught = std::make_shared<Caught>();
  auto sink = [caught](LogLevel, std::string_view, std::string_view message) {
    std::lock_guard<std::mutex> lock(caught->mu);
    caught->lines.emplace_back(message);
  };
  RecordingLogSink restore;
  sys::SetLogSink(sink);
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &running] {
      for (int i = 0; i < kLines; ++i) sys::Log(LogLevel::Info, "unit", "thread %d line %d", t, i);
      --running;
    });
  }
  while (running.load() > 0) sys::SetLogSink(sink);
  for (std::thread& t : threads) t.join();
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i));
  std::lock_guard<std::mutex> lock(caught->mu);
  EXPECT_EQ(caught->lines.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(caught->lines.begin(), caught->lines.end()), expected);
}

// The program's own code writes its diagnostics through sys::Log, so that
// they carry a level and reach the journal; the only writer to standard
// error is the log's own sink.
TEST(Log, ProductionCodeDoesNotWriteToStandardErrorItself) {
  const char* source = std::getenv("PELMORA_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "PELMORA_SOURCE_DIR is not set";
  const std::regex direct(R"(fprintf\s*\(\s*stderr|fputs\s*\([^;]*\bstderr\b|\bperror\s*\(|std::cerr|std::clog|g_printerr)");
  std::vector<std::string> found;
  int files = 0;
  for (const char* folder : {"media", "pelmora", "platform", "proto"}) {
    const std::filesystem::path root = std::filesystem::path(source) / folder;
    ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        if (std::regex_search(line, direct)) found.push_back(entry.path().string() + ":" + std::to_string(number));
      }
    }
  }
  EXPECT_GT(files, 100);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
