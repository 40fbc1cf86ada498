/*
 * Writes one timestamped line per call to the configured file, opening and closing it each time,
 * after renaming the file aside once it has reached the size limit. Write stores the call's time
 * in the members, so Rotate, called from inside it, names the rotated file after that same second.
 */
#include "proto/internal/proto_log.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/sys/log.h"

namespace proto::internal {
namespace {
constexpr size_t kMaxRotatedName = 512;
}

ProtoLog& ProtoLog::Instance() {
  static ProtoLog log;
  return log;
}

int ProtoLog::Write(int level, const char* file, int line, const char* format, ...) {
  // Checked before anything else, so a disabled log reads no clock and touches no file.
  if (level >= settings_.threshold) return 0;

  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  last_seconds_ = tv.tv_sec;
  // Microseconds are cut to whole milliseconds: tv_usec 123456 becomes 123000, and the line prints
  // 123000.
  last_micros_ = static_cast<uint32_t>(tv.tv_usec / 1000) * 1000;
  tm local{};
  const time_t seconds = tv.tv_sec;
  ::localtime_r(&seconds, &local);
  parts_[0] = local.tm_hour;
  parts_[1] = local.tm_min;
  parts_[2] = local.tm_sec;

  if (settings_.path.empty()) return -1;
  struct stat st {};
  if (::stat(settings_.path.c_str(), &st) != 0) {
    if (errno != ENOENT) return -1;  // a missing file is simply created below
  } else if (settings_.size_limit > 0 && static_cast<uint64_t>(st.st_size) >= settings_.size_limit) {
    // Rotation runs before this call's line is written, so that line opens the new file.
    if (Rotate() != 0) return -2;
  }

  va_list args;
  va_start(args, format);
  const std::string text = sys::FormatV(format, args);
  va_end(args);

  FILE* f = std::fopen(settings_.path.c_str(), "a");
  if (f == nullptr) return -1;
  std::fprintf(f, "%04d-%02d-%02d %02d:%02d:%02d.%06u %d %s:%d %s\n", local.tm_year + 1900, local.tm_mon + 1,
               local.tm_mday, parts_[0], parts_[1], parts_[2], last_micros_, level, file, line, text.c_str());
  std::fclose(f);
  return 0;
}

int ProtoLog::Rotate() {
  char name[kMaxRotatedName + 64];
  std::snprintf(name, sizeof name, "%s.%02d%02d%02d", settings_.path.c_str(), parts_[0], parts_[1], parts_[2]);
  std::string target(name);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // A second rotation within the same second gets the fraction added, as in path.142530.123000.
    std::snprintf(name, sizeof name, "%s.%.6lu", target.c_str(), static_cast<unsigned long>(last_micros_));
    target = name;
  }
  if (target.size() > kMaxRotatedName) target.resize(kMaxRotatedName);
  return std::rename(settings_.path.c_str(), target.c_str()) == 0 ? 0 : -1;
}

}  // namespace proto::internal
