// The daily log file: stamps, one file per date, its folder, and lines from
// several threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pelmora/daily_file_log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// A local date and time.
Clock::time_point Local(int year, int month, int day, int hour, int minute, int second, int ms) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A value of -1 lets mktime decide whether daylight saving applies on that date, so the hour
  // stays as written in both winter and summer.
  t.tm_isdst = -1;
  // from_time_t keeps only whole seconds, so the milliseconds are added afterwards; for example,
  // (2019, 1, 29, 10, 5, 7, 123) gives the stamp 10:05:07:123.
  return Clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(ms);
}

// A file that does not exist gives no lines, because the failed stream ends the getline loop at
// once.
std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class DailyFileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name includes the process id so that test processes running side by side do not
    // share it, and leftovers from an earlier run are removed first.
    dir_ = fs::temp_directory_path() / ("daily_log_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  pelmora::DailyFileLogOptions Options(const fs::path& folder) {
    // The log reads the time through this lambda, so each test sets the clock by assigning now_.
    return {folder.string(), [this] { return now_; }};
  }

  fs::path dir_;
  Clock::time_point now_;
};

TEST_F(DailyFileLogTest, StampsLinesAndOpensOneFilePerDate) {
  const fs::path folder = dir_ / "nested" / "state";  // created on first use
  pelmora::DailyFileLog log(Options(folder));
  struct Step {
    Clock::time_point at;
    const char* text;
    const char* file;
    const char* line;
  };
  // The milliseconds are not zero-padded, so 0 ms is written as ":0" and 5 ms as ":5", unlike the
  // two-digit hours, minutes and seconds.
  const Step steps[] = {
      {Local(2019, 1, 29, 10, 5, 7, 123), "first", "2019-01-29.txt", "2019:01:29 10:05:07:123->first"},
      {Local(2019, 1, 29, 10, 5, 8, 0), "second", "2019-01-29.txt", "2019:01:29 10:05:08:0->second"},
      {Local(2019, 1, 30, 0, 0, 0, 5), "after midnight", "2019-01-30.txt", "2019:01:30 00:00:00:5->after midnight"},
      // A month later on the same day of the month is another date.
      {Local(2019, 3, 30, 9, 0, 0, 0), "a month on", "2019-03-30.txt", "2019:03:30 09:00:00:0->a month on"},
      {Local(2020, 3, 30, 9, 0, 0, 0), "a year on", "2020-03-30.txt", "2020:03:30 09:00:00:0->a year on"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    now_ = s.at;
    log.Write("%s", s.text);
    // The current path follows the date of the latest write, so it moves to the new file as soon
    // as the date changes.
    EXPECT_EQ(log.CurrentPath(), (folder / s.file).string());
    auto lines = Lines(folder / s.file);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), s.line);
  }
  EXPECT_EQ(Lines(folder / "2019-01-29.txt").size(), 2u);
  // The write in 2020 has the same month and day as this one but goes to its own file, so this
  // file keeps one line.
  EXPECT_EQ(Lines(folder / "2019-03-30.txt").size(), 1u);
}

TEST_F(DailyFileLogTest, AFolderThatCannotBeMadeDropsTheLinesWithoutEndingTheCaller) {
  fs::create_directories(dir_);
  // A regular file sits where the folder should be, so creating the folder fails.
  std::ofstream(dir_ / "taken") << "a file where the folder should be";
  pelmora::DailyFileLog log(Options(dir_ / "taken"));
  now_ = Local(2019, 1, 29, 10, 0, 0, 0);
  log.Write("lost %d", 1);
  log.Write("lost %d", 2);
  // Both writes return without throwing, and no file ever becomes current.
  EXPECT_EQ(log.CurrentPath(), "");
}

TEST_F(DailyFileLogTest, LinesFromSeveralThreadsStayWhole) {
  pelmora::DailyFileLog log(Options(dir_));
  now_ = Local(2019, 1, 29, 10, 0, 0, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 50; ++i) log.Write("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(dir_ / "2019-01-29.txt");
  // Four threads each write 50 lines, so 200 lines are expected; lines that were merged or split
  // would change this count.
  ASSERT_EQ(lines.size(), 200u);
  // An rfind at position 0 tests whether the line starts with the stamp, so a line broken by
  // another thread's write fails here.
  for (const auto& line : lines) EXPECT_EQ(line.rfind("2019:01:29 10:00:00:0->thread ", 0), 0u) << line;
}

TEST(DailyFileLogFolderTest, StateFolderFromTheEnvironment) {
  const char* old_state = std::getenv("XDG_STATE_HOME");
  const char* old_home = std::getenv("HOME");
  // The values are copied before any setenv call, because setenv may invalidate the pointers that
  // getenv returned.
  const std::string saved_state = old_state ? old_state : "";
  const std::string saved_home = old_home ? old_home : "";
  struct Case {
    const char* state;  // null: unset
    const char* home;
    const char* folder;
  };
  // An absolute XDG_STATE_HOME is used as given; when it is unset or relative, the folder falls
  // back to HOME/.local/state.
  const Case cases[] = {
      {"/x/state", "/home/u", "/x/state/pelmora"},
      {nullptr, "/home/u", "/home/u/.local/state/pelmora"},
      {"relative", "/home/u", "/home/u/.local/state/pelmora"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    if (c.state) {
      ::setenv("XDG_STATE_HOME", c.state, 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(pelmora::DailyFileLog::DefaultFolder(), c.folder);
  }
  if (old_state) {
    ::setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
