/*
 * Implements the process control that Process() hands out. The real control reads /proc/self/exe,
 * spawns a program with an emptied signal mask through ChildSpawnAttributes, and ends with _exit
 * after flushing stdio. Process() answers the control stored in g_control, or a function-local
 * real one, so an installed test control replaces all three for every caller.
 */
#include "platform/sys/process.h"

#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/sys/stop_signals.h"

extern char** environ;

namespace sys {

namespace {

std::atomic<ProcessControl*> g_control{nullptr};

}  // namespace

std::filesystem::path RealProcessControl::ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

bool RealProcessControl::StartProgram(const std::filesystem::path& program) {
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn reports a program that cannot be run as an error here.
  const ChildSpawnAttributes attributes;
  // The child gets this process's environment through environ, and its pid is dropped, so nothing
  // here waits for it.
  return ::posix_spawn(&pid, path.c_str(), nullptr, attributes.get(), argv, environ) == 0;
}

void RealProcessControl::ExitProcess(int code) {
  // Flushes every output stream because _exit skips the flushing that exit() would do.
  std::fflush(nullptr);
  ::_exit(code);
}

void InstallProcessControl(ProcessControl* control) { g_control.store(control); }

ProcessControl& Process() {
  static RealProcessControl real;
  ProcessControl* c = g_control.load();
  return c ? *c : real;
}

std::filesystem::path ExecutableDirectory() {
  auto path = Process().ExecutablePath();
  return path.empty() ? path : path.parent_path();
}

}  // namespace sys
