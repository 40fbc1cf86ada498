#include "pelmora/console_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace pelmora {

void ConsoleLog(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // One write per line, so lines of different threads do not interleave.
  const std::string line = std::string("pelmora: ") + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace pelmora
