// ProtoLog: the log through which the internal protocol's server pool reports
// failures and server-list changes. A call is logged only when its level is
// below the threshold; the file is renamed aside ("<path>.HHMMSS", with
// ".uuuuuu" added when that name is taken) once it reaches the size limit.
//
// The console configures nothing: with the default threshold 0 no call is
// below it, so nothing is formatted or written. Configure sets all four
// values at once (tests, a tool that wants the pool's log).
//
// One process-wide object, created on first use. Like the pool it serves, it
// has no lock: one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace proto::internal {

class ProtoLog {
 public:
  struct Settings {
    int threshold = 0;         // a call is logged when its level is below
    uint64_t size_limit = 0;   // bytes at which the file is rotated; 0 never
    std::string path;          // empty: no file
  };

  static ProtoLog& Instance();

  void Configure(Settings settings) { settings_ = std::move(settings); }
  const Settings& settings() const { return settings_; }

  // Answers 0; -1 when the file cannot be examined or written, -2 when the
  // rotation's rename fails.
  int Write(int level, const char* file, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

 private:
  ProtoLog() = default;
  int Rotate();

  Settings settings_;
  int64_t last_seconds_ = 0;
  uint32_t last_micros_ = 0;
  int parts_[3] = {0, 0, 0};  // hour, minute, second of the last call
};

}  // namespace proto::internal

// A log call with the caller's place.
#define PROTO_LOG(level, ...) \
  ::proto::internal::ProtoLog::Instance().Write((level), __FILE__, __LINE__, __VA_ARGS__)
