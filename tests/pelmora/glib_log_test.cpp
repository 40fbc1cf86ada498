/*
 * Checks the bridge between GLib's logging and the program's sys log. After RouteLogsThroughGlib,
 * each g_log message reaches the recording sink as a line whose component is the GLib domain, with
 * GLib's level mapped onto LogLevel. The log threshold filters console lines and toolkit lines
 * alike. Outside the journal every line reaches stderr once, as "pelmora: message [component
 * level]". SetVerboseLog moves the threshold between Debug and Info.
 */
#include "pelmora/glib_log.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/recording_log_sink.h"

namespace {

using sys::LogLevel;
using testing_support::LoggedLine;
using testing_support::RecordingLogSink;

// The domain handed to g_log; the tests expect it back unchanged as the line's component.
constexpr char kDomain[] = "PelmoraTestDomain";

struct GlibLevelCase {
  GLogLevelFlags glib;
  LogLevel level;
};

// The toolkit's messages, whatever their domain, become lines of the
// program's log with the domain as component.
TEST(GlibLog, GlibMessagesBecomeLinesWithTheirDomain) {
  pelmora::RouteLogsThroughGlib();
  // G_LOG_LEVEL_INFO maps down to Debug, not Info; only G_LOG_LEVEL_MESSAGE becomes Info.
  const GlibLevelCase cases[] = {
      {G_LOG_LEVEL_CRITICAL, LogLevel::Error}, {G_LOG_LEVEL_WARNING, LogLevel::Warning},
      {G_LOG_LEVEL_MESSAGE, LogLevel::Info},   {G_LOG_LEVEL_INFO, LogLevel::Debug},
      {G_LOG_LEVEL_DEBUG, LogLevel::Debug},
  };
  for (const GlibLevelCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.glib));
    RecordingLogSink sink;
    // Set inside the loop so that the two cases mapped to Debug are recorded instead of filtered
    // out.
    sys::SetLogThreshold(LogLevel::Debug);
    g_log(kDomain, c.glib, "glib says %d", 7);
    const std::vector<LoggedLine> lines = sink.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].component, kDomain);
    EXPECT_EQ(lines[0].message, "glib says 7");
  }
  RecordingLogSink sink;
  // A message with a null domain is recorded with the component "glib".
  g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
  g_log(kDomain, G_LOG_LEVEL_DEBUG, "below the threshold");
  const std::vector<LoggedLine> lines = sink.Lines();
  // Exactly one line: the domainless warning. The debug message must not be recorded here.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].component, "glib");
  EXPECT_EQ(lines[0].message, "no domain");
}

// Outside the journal the console's lines read as the default sink's, and
// a toolkit message goes out once, not round and round through GLib.
TEST(GlibLog, OutsideTheJournalLinesGoToStandardError) {
  pelmora::RouteLogsThroughGlib();
  pelmora::RouteLogsThroughGlib();  // GLib's writer is installed once
  ::testing::internal::CaptureStderr();
  sys::Log(LogLevel::Warning, "console", "the alarm sound could not be played");
  g_log(kDomain, G_LOG_LEVEL_WARNING, "a toolkit warning");
  // The sink's write path, called directly; its line takes the same stderr form as the routed
  // ones.
  pelmora::WriteLogThroughGlib(LogLevel::Error, "video", "written by the sink");
  // Each message appears exactly once. A toolkit line fed back into GLib again would show up
  // twice.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pelmora: the alarm sound could not be played [console warning]\n"
            "pelmora: a toolkit warning [PelmoraTestDomain warning]\n"
            "pelmora: written by the sink [video error]\n");
}

// Both sys::Log and g_log debug lines follow the threshold that SetVerboseLog sets.
TEST(GlibLog, VerboseTurnsDebugLinesOnAndOff) {
  pelmora::RouteLogsThroughGlib();
  RecordingLogSink sink;
  pelmora::SetVerboseLog(true);
  EXPECT_EQ(sys::LogThreshold(), LogLevel::Debug);
  sys::Log(LogLevel::Debug, "console", "shown");
  g_log(kDomain, G_LOG_LEVEL_DEBUG, "toolkit debug shown");
  pelmora::SetVerboseLog(false);
  EXPECT_EQ(sys::LogThreshold(), LogLevel::Info);
  sys::Log(LogLevel::Debug, "console", "hidden");
  g_log(kDomain, G_LOG_LEVEL_DEBUG, "toolkit debug hidden");
  const std::vector<LoggedLine> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "shown");
  EXPECT_EQ(lines[1].message, "toolkit debug shown");
}

}  // namespace
