// Sanitizer suppressions for programs that run the real GTK/WebKit toolkit
// (the console and the tests of real windows). Include in exactly one file of
// such a program: the sanitizer runtimes look these functions up by name, and
// without a sanitizer nothing calls them.
#pragma once

// Under the sanitizers: the races and the process-lifetime allocations they
// see inside the toolkit's own libraries (font set-up threads, caches, the web
// engine's helpers) are theirs, not ours, and those libraries are not
// instrumented.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libdbus-1.so\n"
         "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libharfbuzz.so\n";
}

// UBSan takes its suppressions from a file only; the build names it.
#ifdef PELMORA_UBSAN_SUPPRESSIONS
extern "C" const char* __ubsan_default_options() { return "suppressions=" PELMORA_UBSAN_SUPPRESSIONS; }
#endif

extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\nrace:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libgio-2.0.so\n"
         "race:libpango-1.0.so\nrace:libpangoft2-1.0.so\nrace:libpangocairo-1.0.so\nrace:libcairo.so\n"
         "race:libgtk-3.so\nrace:libgdk-3.so\nrace:libwebkit2gtk-4.1.so\nrace:libjavascriptcoregtk-4.1.so\n"
         "race:libharfbuzz.so\nrace:libfreetype.so\n"
         "mutex:libglib-2.0.so\ndeadlock:libglib-2.0.so\ndeadlock:libgobject-2.0.so\n"
         "called_from_lib:libfontconfig.so\ncalled_from_lib:libwebkit2gtk-4.1.so\n";
}
