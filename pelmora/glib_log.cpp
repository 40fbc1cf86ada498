#include "pelmora/glib_log.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace pelmora {
namespace {

GLogLevelFlags GlibLevel(sys::LogLevel level) {
  switch (level) {
    case sys::LogLevel::Debug:
      return G_LOG_LEVEL_DEBUG;
    case sys::LogLevel::Info:
      return G_LOG_LEVEL_INFO;
    case sys::LogLevel::Warning:
      return G_LOG_LEVEL_WARNING;
    case sys::LogLevel::Error:
      break;
  }
  // Handed to the journal writer only, which takes it as priority "err";
  // nothing here aborts the way g_log does for it.
  return G_LOG_LEVEL_ERROR;
}

sys::LogLevel LevelOfGlib(GLogLevelFlags level) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return sys::LogLevel::Error;
  if (level & G_LOG_LEVEL_WARNING) return sys::LogLevel::Warning;
  if (level & G_LOG_LEVEL_MESSAGE) return sys::LogLevel::Info;
  return sys::LogLevel::Debug;
}

// Standard error is the journal's stream when systemd started the process
// with it; the answer does not change while the process runs.
bool StderrIsJournal() {
  static const bool journal = g_log_writer_is_journald(fileno(stderr));
  return journal;
}

std::string_view FieldText(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<size_t>(field.length));
}

}  // namespace

void WriteLogThroughGlib(sys::LogLevel level, std::string_view component, std::string_view message) {
  if (!StderrIsJournal()) {
    sys::WriteLogToStderr(level, component, message);
    return;
  }
  std::string text(message);
  text.append(" [").append(component).append("]");
  const std::string component_text(component);
  const GLogField fields[] = {
      {"MESSAGE", text.c_str(), -1},
      {"GLIB_DOMAIN", "pelmora", -1},
      {"PELMORA_COMPONENT", component_text.c_str(), -1},
      {"SYSLOG_IDENTIFIER", "pelmora", -1},
  };
  // The journal writer itself (it sets PRIORITY from the level), not
  // g_log_structured: that would come back through RouteGlibMessage.
  if (g_log_writer_journald(GlibLevel(level), fields, G_N_ELEMENTS(fields), nullptr) != G_LOG_WRITER_HANDLED)
    sys::WriteLogToStderr(level, component, message);
}

GLogWriterOutput RouteGlibMessage(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].value != nullptr) domain = FieldText(fields[i]);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = FieldText(fields[i]);
  }
  sys::LogText(LevelOfGlib(level), domain, message);
  return G_LOG_WRITER_HANDLED;
}

void RouteLogsThroughGlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    sys::SetLogSink(WriteLogThroughGlib);
    g_log_set_writer_func(RouteGlibMessage, nullptr, nullptr);
  });
}

void SetVerboseLog(bool verbose) {
  // GLib hands its debug messages to the installed writer as they come, so
  // the one threshold decides for them too.
  sys::SetLogThreshold(verbose ? sys::LogLevel::Debug : sys::LogLevel::Info);
}

}  // namespace pelmora
