// Sanitizer suppressions for programs that run the real GTK/WebKit toolkit
// (the console and the tests of real windows). Include in exactly one file of
// such a program: the sanitizer runtimes look these functions up by name, and
// without a sanitizer nothing calls them.
#pragma once

// LSan: the process-lifetime allocations of the toolkit's own libraries (font
// set-up, caches, the web engine's helpers). A "leak:" entry matches a
// library in any frame of the allocation's stack, so a block the project
// allocates in a callback the toolkit calls is not reported either.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libdbus-1.so\n"
         "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libharfbuzz.so\n";
}

// UBSan takes its suppressions from a file only; the build names it.
#ifdef PELMORA_UBSAN_SUPPRESSIONS
extern "C" const char* __ubsan_default_options() { return "suppressions=" PELMORA_UBSAN_SUPPRESSIONS; }
#endif

// TSan. The toolkit's libraries are not instrumented: all TSan sees of them
// is the C library calls they make (memcpy, strlen, free, ...), ordered by
// the libraries' own futex locks, which TSan cannot see, so those calls alone
// would make reports of races that are not there. called_from_lib leaves
// exactly those calls unchecked. It does not reach the project's code: what
// the project does on a thread the toolkit runs, in a callback the toolkit
// calls (every UI-thread stack passes through g_main_context_dispatch or
// g_closure_invoke) or on a thread started from one, keeps every check. (A
// "race:" entry would not do: it matches a library in any frame of any stack
// of a report, and so would hide every race with one side on the UI thread.)
//
// The JavaScript library is the exception: its garbage collector stops
// threads with a signal and waits for each to answer, and TSan delivers a
// signal to a thread only inside a call it checks. A thread waiting on a lock
// inside that library (the UI thread waits there for the collector) must
// therefore stay checked, or the process hangs; its own races are matched by
// the library instead, which never calls into the project's code, so a stack
// through it is the library's own work.
//
// What is left are reports of the libraries among themselves, each matched
// by a library that only they call into:
// - signal: the JavaScript library's thread-stopping handler changes errno;
//   TSan reports that on every run of the web engine.
// - mutex: GLib's g_rec_mutex_unlock reaches pthread_mutex_unlock by a tail
//   call, so the unlock seems to come from its caller (gdk-pixbuf, as the
//   toolkit starts) while the lock, taken inside GLib, was left unchecked
//   above: TSan sees an unlock of a lock nobody took.
// - deadlock: Xlib's display lock and GLX's own lock, which those two
//   libraries take in either order on the UI thread.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\ncalled_from_lib:libgobject-2.0.so\ncalled_from_lib:libgio-2.0.so\n"
         "called_from_lib:libgtk-3.so\ncalled_from_lib:libgdk-3.so\ncalled_from_lib:libfontconfig.so\n"
         "called_from_lib:libpango-1.0.so\ncalled_from_lib:libpangoft2-1.0.so\ncalled_from_lib:libpangocairo-1.0.so\n"
         "called_from_lib:libcairo.so\ncalled_from_lib:libharfbuzz.so\ncalled_from_lib:libfreetype.so\n"
         "called_from_lib:libwebkit2gtk-4.1.so\nrace:libjavascriptcoregtk-4.1.so\n"
         "signal:libjavascriptcoregtk-4.1.so\nmutex:libgdk_pixbuf-2.0.so\ndeadlock:libGLX.so\n";
}
