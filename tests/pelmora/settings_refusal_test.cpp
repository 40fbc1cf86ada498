// Settings the console cannot take are told in a message box as well as in
// the log, and end the console with 2 (the headless window layer answers the
// box).
#include "pelmora/settings_refusal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sys/text_convert.h"
#include "platform/ui/ui.h"
#include "tests/support/recording_log_sink.h"

namespace {

TEST(SettingsRefusal, TheReasonIsLoggedAndShownInAnErrorBox) {
  ASSERT_TRUE(ui::Initialize(ui::BackendKind::Headless));
  std::vector<ui::MessageBoxRecord> boxes;
  ui::SetMessageBoxListener([&](const ui::MessageBoxRecord& box) { boxes.push_back(box); });
  testing_support::RecordingLogSink log;
  const std::string error = "/home/u/.config/pelmora/pelmora.conf:1: expected \"key = value\"";

  EXPECT_EQ(pelmora::RefuseSettings(error), 2);

  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].text.find(sys::Utf8ToWide(error)), std::wstring::npos);
  EXPECT_EQ(boxes[0].type, ui::MB_OK | ui::MB_ICONERROR);
  EXPECT_EQ(ui::OpenMessageBoxCount(), 0);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, sys::LogLevel::Error);
  EXPECT_EQ(lines[0].message, error);
  ui::SetMessageBoxListener(nullptr);
  ui::Shutdown();
}

}  // namespace
