// DailyFileLog: appends time-stamped lines to one text file per day,
// "YYYY-MM-DD.txt" in the console's state folder ($XDG_STATE_HOME/pelmora, or
// ~/.local/state/pelmora; see sys::ConsoleFolder). Each line starts
// "YYYY:MM:DD hh:mm:ss:ms->".
// The console itself writes nothing through it.
//
// A new file is opened whenever the date (not just the day of the month)
// differs from the last line's; the folder is created when missing. A file
// that cannot be opened leaves the lines of that date dropped until the date
// changes; a line that cannot be written is dropped. Nothing ends the caller.
//
// Any thread may write; one mutex makes each line, day change included, one
// step. Instance() is the process-wide object (created on first use, thread-
// safe); tests make their own with a folder and a clock.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace pelmora {

struct DailyFileLogOptions {
  std::string folder;  // empty: the user's state folder
  std::function<std::chrono::system_clock::time_point()> now;  // null: the system clock
};

class DailyFileLog {
 public:
  static DailyFileLog& Instance();
  // The console's state folder (sys::ConsoleFolder); empty when the user has
  // no known home.
  static std::string DefaultFolder();

  explicit DailyFileLog(DailyFileLogOptions options = {});
  ~DailyFileLog();
  DailyFileLog(const DailyFileLog&) = delete;
  DailyFileLog& operator=(const DailyFileLog&) = delete;

  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The file the last day change opened ("" while none is open).
  std::string CurrentPath();

 private:
  void ChangeDay(int year, int month, int day);

  const DailyFileLogOptions options_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::string path_;
  int year_ = 0, month_ = 0, day_ = 0;  // date of the last day change
  char stamp_[64] = {};  // the current line's time stamp
};

}  // namespace pelmora
