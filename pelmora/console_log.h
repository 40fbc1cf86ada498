// The console's plain log: one line per event on standard error, prefixed
// "pelmora: ". Never pass a password or other secret to it.
// Thread: any (a line is written whole).
#pragma once

namespace pelmora {

void ConsoleLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pelmora
