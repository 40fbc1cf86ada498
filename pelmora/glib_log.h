// The console's diagnostic lines through GLib's structured logging: to the
// journal when the console's standard error is connected to it (started by
// systemd or by a desktop that runs its programs under systemd), otherwise
// to standard error as "pelmora: MESSAGE [component level]". GLib's own
// messages and those of the toolkit and the web engine's UI side (any
// GLib log domain of this process) come into the same lines, with their
// domain as component.
//
// The web engine's web process is a process of its own: what it prints
// goes to the standard error it inherits, not through here.
//
// Threads: RouteLogsThroughGlib and SetVerboseLog on the main thread at
// start-up (RouteLogsThroughGlib installs GLib's writer, which GLib allows
// once per process; later calls do nothing); the sink and the writer then
// run on whatever thread logs.
#pragma once

#include <glib.h>

#include <string_view>

#include "platform/sys/log.h"

namespace pelmora {

// Installs WriteLogThroughGlib as the sink of sys::Log and
// RouteGlibMessage as GLib's log writer.
void RouteLogsThroughGlib();

// Debug lines, the program's and GLib's, on or off (Info and above).
void SetVerboseLog(bool verbose);

// The sink: one line to the journal or to standard error.
void WriteLogThroughGlib(sys::LogLevel level, std::string_view component, std::string_view message);

// GLib's writer: a GLib message as a line of sys::Log. Critical messages are
// errors, warnings warnings, plain messages info lines, info and debug
// messages debug lines.
GLogWriterOutput RouteGlibMessage(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer);

}  // namespace pelmora
