/*
 * Holds the process-wide file-version source: the installed one when set, else a static source
 * answering no information.
 */
#include "platform/sys/file_version.h"

#include <atomic>

namespace sys {

namespace {
std::atomic<FileVersionSource*> g_source{nullptr};
}  // namespace

void InstallFileVersionSource(FileVersionSource* source) { g_source.store(source); }

FileVersionSource& FileVersions() {
  static NoFileVersionSource real;
  FileVersionSource* s = g_source.load();
  return s ? *s : real;
}

}  // namespace sys
