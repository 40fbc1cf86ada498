/*
 * Writes time-stamped lines into a text file named after the local date, holding that file open
 * between calls. Write builds the stamp under the mutex, and ChangeDay swaps the file whenever the
 * local date differs from the one last recorded; each line is flushed at once.
 */
#include "pelmora/daily_file_log.h"

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/sys/user_folders.h"

namespace pelmora {

DailyFileLog& DailyFileLog::Instance() {
  static DailyFileLog log;
  return log;
}

std::string DailyFileLog::DefaultFolder() { return sys::ConsoleFolder(sys::UserFolderKind::kState).string(); }

DailyFileLog::DailyFileLog(DailyFileLogOptions options) : options_(std::move(options)) {}

DailyFileLog::~DailyFileLog() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string DailyFileLog::CurrentPath() {
  std::lock_guard<std::mutex> lock(mu_);
  return file_ != nullptr ? path_ : std::string();
}

// Records the new date even when no file opens (no folder, or fopen fails), so it is not retried
// until the date changes again; "a+" appends to an existing file of that date.
void DailyFileLog::ChangeDay(int year, int month, int day) {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  path_.clear();
  year_ = year;
  month_ = month;
  day_ = day;
  const std::string folder = options_.folder.empty() ? DefaultFolder() : options_.folder;
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  char name[32];
  std::snprintf(name, sizeof name, "/%04d-%02d-%02d.txt", year, month, day);
  path_ = folder + name;
  file_ = std::fopen(path_.c_str(), "a+");
}

void DailyFileLog::Write(const char* format, ...) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Milliseconds within the second; before 1970 the remainder is negative and 1000 is added below.
  // They are printed unpadded, so 7 ms gives ":7->".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const int year = local.tm_year + 1900, month = local.tm_mon + 1, day = local.tm_mday;
  std::snprintf(stamp_, sizeof stamp_, "%04d:%02d:%02d %02d:%02d:%02d:%d->", year, month, day, local.tm_hour,
                local.tm_min, local.tm_sec, static_cast<int>(ms < 0 ? ms + 1000 : ms));
  // The date starts as 0/0/0, so the first line always opens a file.
  if (year != year_ || month != month_ || day != day_) ChangeDay(year, month, day);
  if (file_ == nullptr) return;

  va_list args;
  va_start(args, format);
  std::fputs(stamp_, file_);
  std::vfprintf(file_, format, args);
  std::fputc('\n', file_);
  va_end(args);
  std::fflush(file_);
}

}  // namespace pelmora
