// Catches the program's diagnostic lines (sys::Log) for a test: installs
// itself as the sink on construction, and puts back the sink and threshold
// it found on destruction. Any thread may log into it; the test reads a copy.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/log.h"

namespace testing_support {

struct LoggedLine {
  sys::LogLevel level;
  std::string component;
  std::string message;
};

class RecordingLogSink {
 public:
  RecordingLogSink() : threshold_(sys::LogThreshold()) {
    // The sink shares the lines, so a line a thread is still handing over
    // when this object goes has somewhere to land.
    previous_ = sys::SetLogSink([caught = caught_](sys::LogLevel level, std::string_view component,
                                                   std::string_view message) {
      std::lock_guard<std::mutex> lock(caught->mu);
      caught->lines.push_back({level, std::string(component), std::string(message)});
    });
  }
  ~RecordingLogSink() {
    sys::SetLogSink(std::move(previous_));
    sys::SetLogThreshold(threshold_);
  }
  RecordingLogSink(const RecordingLogSink&) = delete;
  RecordingLogSink& operator=(const RecordingLogSink&) = delete;

  std::vector<LoggedLine> Lines() const {
    std::lock_guard<std::mutex> lock(caught_->mu);
    return caught_->lines;
  }
  // The lines whose message contains text.
  std::vector<LoggedLine> Containing(std::string_view text) const {
    std::vector<LoggedLine> found;
    for (const LoggedLine& line : Lines())
      if (line.message.find(text) != std::string::npos) found.push_back(line);
    return found;
  }

 private:
  const sys::LogLevel threshold_;
  sys::LogSink previous_;
  struct Caught {
    std::mutex mu;
    std::vector<LoggedLine> lines;
  };
  const std::shared_ptr<Caught> caught_ = std::make_shared<Caught>();
};

}  // namespace testing_support
