// The console's own process: where its program file is, starting a new
// instance of a program, and ending at once.
//
// The real control is used unless a test installs another (tests/support has
// a recording one). Thread: any; install before threads that use it start.
#pragma once

#include <filesystem>

namespace sys {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Full path of the running program file ("" when it cannot be read).
  virtual std::filesystem::path ExecutablePath() = 0;
  // Starts program as a new process without arguments, with this process's
  // environment, and does not wait for it. False when it could not start.
  virtual bool StartProgram(const std::filesystem::path& program) = 0;
  // Ends the process at once with code: no static destructors, no call is
  // ended, no thread is stopped. Only a fake returns; callers return after it.
  virtual void ExitProcess(int code) = 0;
};

// The real control: /proc/self/exe, posix_spawn, _exit after flushing stdio.
class RealProcessControl : public ProcessControl {
 public:
  std::filesystem::path ExecutablePath() override;
  bool StartProgram(const std::filesystem::path& program) override;
  void ExitProcess(int code) override;
};

// nullptr restores the real control.
void InstallProcessControl(ProcessControl* control);
ProcessControl& Process();

// The folder of the program file ("" when unknown).
std::filesystem::path ExecutableDirectory();

}  // namespace sys
