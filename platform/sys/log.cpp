#include "platform/sys/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace sys {
namespace {

std::atomic<int> g_threshold{static_cast<int>(LogLevel::Info)};

// The installed sink; null for the standard error sink. A logging thread
// takes its own reference, so a sink replaced meanwhile lives until that
// line is written. Never destroyed: the process-wide media threads may log
// while exit() destroys the statics.
std::mutex g_sink_mu;

std::shared_ptr<const LogSink>& InstalledSink() {
  static auto* sink = new std::shared_ptr<const LogSink>();
  return *sink;
}

std::shared_ptr<const LogSink> CurrentSink() {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  return InstalledSink();
}

// message with its control characters (C0 and DEL) written as escapes.
std::string EscapeControls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xf]);
      }
    }
  }
  return out;
}

}  // namespace

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Error:
      return "error";
  }
  return "?";
}

LogSink SetLogSink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::shared_ptr<const LogSink> previous;
  {
    std::lock_guard<std::mutex> lock(g_sink_mu);
    previous = std::exchange(InstalledSink(), std::move(next));
  }
  return previous ? *previous : LogSink();
}

void SetLogThreshold(LogLevel lowest) { g_threshold.store(static_cast<int>(lowest), std::memory_order_relaxed); }

LogLevel LogThreshold() { return static_cast<LogLevel>(g_threshold.load(std::memory_order_relaxed)); }

bool LogEnabled(LogLevel level) { return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed); }

void WriteLogToStderr(LogLevel level, std::string_view component, std::string_view message) {
  std::string line = "pelmora: ";
  line.append(message);
  line.append(" [");
  line.append(component);
  line.push_back(' ');
  line.append(LogLevelName(level));
  line.append("]\n");
  // One write of the whole line: lines of different threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void LogText(LogLevel level, std::string_view component, std::string_view message) {
  if (!LogEnabled(level)) return;
  const std::string escaped = EscapeControls(message);
  const std::shared_ptr<const LogSink> sink = CurrentSink();
  if (sink) {
    (*sink)(level, component, escaped);
  } else {
    WriteLogToStderr(level, component, escaped);
  }
}

void Log(LogLevel level, const char* component, const char* format, ...) {
  if (!LogEnabled(level)) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatV(format, args);
  va_end(args);
  LogText(level, component, text);
}

std::string OutsideText(std::string_view text, size_t bound) {
  if (text.size() <= bound) return std::string(text);
  size_t cut = bound;
  // Back to the first byte of the character the bound falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

}  // namespace sys
