// The program's diagnostic lines: what went wrong or what was done, with a
// level and the name of the part that says it ("voice", "video", "console",
// "ffmpeg", a GLib domain). Every layer writes through Log; the program
// decides where the lines go by installing a sink. The default sink writes
// "pelmora: MESSAGE [component level]" to standard error, so libraries and
// tests need nothing installed. This is not the console's daily file log.
//
// Lines below the threshold (Info unless lowered, e.g. by --verbose) are
// dropped before they are formatted. Never pass a password or other secret.
// Control characters of a message (a line break above all) reach the sink
// escaped ("\n", "\x1b"), so no text in a message can end its line or start
// a line of its own. Text that came from outside (a page, a peer, a file)
// goes through OutsideText first, which bounds its length.
//
// Threads: any thread may log; a line reaches the sink whole, in one call.
// SetLogSink and SetLogThreshold may be called at any time (the program
// sets them at start-up, tests around a case); a line already handed to the
// old sink finishes there. The sink is owned here once installed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sys {

enum class LogLevel { Debug, Info, Warning, Error };

// "debug", "info", "warning", "error".
const char* LogLevelName(LogLevel level);

// Where the lines go. Called on the logging thread, with the message as
// formatted (no trailing newline); may itself call Log.
using LogSink = std::function<void(LogLevel level, std::string_view component, std::string_view message)>;

// Installs sink (empty: the standard error sink again); answers the one it
// replaces (empty when that was the standard error sink).
LogSink SetLogSink(LogSink sink);

// Lines of a lower level than lowest are dropped; Info at start.
void SetLogThreshold(LogLevel lowest);
LogLevel LogThreshold();
bool LogEnabled(LogLevel level);

// The standard error sink: "pelmora: MESSAGE [component level]" and a
// newline, written in one call so that the lines of threads do not mix.
void WriteLogToStderr(LogLevel level, std::string_view component, std::string_view message);

// Formats and hands one line to the sink when level passes the threshold.
void Log(LogLevel level, const char* component, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The same for text already formatted.
void LogText(LogLevel level, std::string_view component, std::string_view message);

// How much of a text from outside a line shows.
inline constexpr size_t kOutsideTextBound = 256;

// text when it is at most bound bytes long; else its first bound bytes (cut
// where a UTF-8 character starts) and "... (N bytes)" with its full length.
std::string OutsideText(std::string_view text, size_t bound = kOutsideTextBound);

// printf-style formatting into a string of the exact length (args is left
// for the caller to end). Shared with the other logs of the program.
std::string FormatV(const char* format, va_list args);

}  // namespace sys
