/*
 * Tests the process-wide system seams: process control, running a command, the signal mask a
 * started program gets, the screen saver, and file versions. Each seam is reached through an
 * accessor such as sys::Process() or sys::ScreenSaver(). A recording or fake object from
 * tests/support becomes what that accessor returns while it lives, and the real object answers
 * again once it is destroyed. Tests that start real programs wait for a file the other process
 * writes, with a deadline, rather than for a fixed time.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sys/command_runner.h"
#include "platform/sys/file_version.h"
#include "platform/sys/process.h"
#include "platform/sys/stop_signals.h"
#include "platform/sys/screensaver.h"
#include "tests/support/fake_file_version_source.h"
#include "tests/support/recording_process_control.h"
#include "tests/support/recording_screen_saver.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the trailing XXXXXX in place, so tmpl names the created directory; on failure
// the expectation fails but a path is still returned.
fs::path MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "pelmora-sys-XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

TEST(ProcessControl, TheRealControlKnowsItsProgramFile) {
  fs::path exe = sys::Process().ExecutablePath();
  EXPECT_TRUE(exe.is_absolute());
  // Depends on the name of the test binary, so renaming that target breaks this test.
  EXPECT_EQ(exe.filename(), "platform_unit_tests");
  EXPECT_EQ(sys::ExecutableDirectory(), exe.parent_path());
}

TEST(ProcessControl, StartProgramRunsANewProcess) {
  fs::path dir = MakeTempDir();
  fs::path marker = dir / "started";
  fs::path script = dir / "program";
  // The script writes to a .tmp file and renames it, so the waiting test never sees the marker
  // before it is complete; "$#" is the count of arguments the script got.
  std::ofstream(script) << "#!/bin/sh\necho \"$#\" > '" << marker.string() << ".tmp' && mv '" << marker.string()
                        << ".tmp' '" << marker.string() << "'\n";
  // The script must be executable for StartProgram to run it.
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_TRUE(sys::Process().StartProgram(script));
  // Waits for the other process's file, not for a duration.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(marker); }));
  std::ifstream in(marker);
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "0") << "started without arguments";
  EXPECT_FALSE(sys::Process().StartProgram(dir / "missing"));
  fs::remove_all(dir);
}

// Ending the process skips exit handlers and static destructors.
TEST(ProcessControl, ExitProcessEndsAtOnceWithTheCode) {
  fs::path dir = MakeTempDir();
  // Static, because the lambda given to atexit must have no captures to convert to a plain
  // function pointer.
  static std::string marker;
  marker = (dir / "atexit-ran").string();
  // Forked, so that ExitProcess ends the child and not the test runner.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atexit([] { std::ofstream(marker) << "ran"; });
    sys::Process().ExitProcess(7);
    // If ExitProcess ever returned, exit code 99 would make the checks below fail.
    std::_Exit(99);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // No marker file means the atexit handler did not run.
  EXPECT_FALSE(fs::exists(marker));
  fs::remove_all(dir);
}

TEST(ProcessControl, ARecordingControlStandsInWhileItLives) {
  {
    testing_support::RecordingProcessControl fake("/opt/pelmora/bin/pelmora");
    EXPECT_EQ(&sys::Process(), &fake);
    EXPECT_EQ(sys::ExecutableDirectory(), fs::path("/opt/pelmora/bin"));
    EXPECT_TRUE(sys::Process().StartProgram("/opt/pelmora/bin/pelmora"));
    sys::Process().ExitProcess(0);
    EXPECT_EQ(fake.Started(), (std::vector<fs::path>{"/opt/pelmora/bin/pelmora"}));
    EXPECT_EQ(fake.ExitCodes(), (std::vector<int>{0}));
  }
  // With the fake destroyed, the real control answers again.
  EXPECT_EQ(sys::Process().ExecutablePath().filename(), "platform_unit_tests");
}

TEST(CommandRunner, CollectsOutputAndStatus) {
  std::string out;
  EXPECT_EQ(sys::RunCommand({"sh", "-c", "echo enabled; exit 3"}, &out), 3);
  EXPECT_EQ(out, "enabled\n");
  // -1 stands for a tool that cannot be started, an empty argument list, and, in the next check, a
  // tool killed by a signal; the output pointer may be null.
  EXPECT_EQ(sys::RunCommand({"pelmora-no-such-tool"}, &out), -1);
  EXPECT_EQ(sys::RunCommand({}, &out), -1);
  EXPECT_EQ(sys::RunCommand({"sh", "-c", "kill -9 $$"}, nullptr), -1);
}

// A tool that leaves a background child holding its output must not keep
// the caller waiting for it.
TEST(CommandRunner, DoesNotWaitForABackgroundChildOfTheTool) {
  std::string out;
  // The sleep inherits the tool's output and still holds it open after sh exits; the call must
  // return anyway, and $! prints the sleep's pid so the test can kill it.
  EXPECT_EQ(sys::RunCommand({"sh", "-c", "sleep 60 & echo $!"}, &out), 0);
  int child = std::atoi(out.c_str());
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
}

// The console blocks its stop signals on every thread; a program it starts,
// by either way, must not inherit that, or SIGINT and SIGTERM could not stop
// it (a restarted console, a tool's background child).
TEST(ChildSpawnAttributes, ProgramsStartWithNoSignalBlocked) {
  const sigset_t stop = sys::StopSignals();
  sigset_t before;
  // Blocks the stop signals on this thread as the console does, keeping the old mask so it can be
  // restored at the end.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &before), 0);
  const std::string blocked_none = "SigBlk:\t0000000000000000\n";

  std::string out;
  EXPECT_EQ(sys::RunCommand({"sh", "-c", "grep SigBlk /proc/self/status"}, &out), 0);
  EXPECT_EQ(out, blocked_none) << "through RunCommand";

  fs::path dir = MakeTempDir();
  fs::path report = dir / "mask";
  fs::path script = dir / "program";
  std::ofstream(script) << "#!/bin/sh\ngrep SigBlk /proc/self/status > '" << report.string() << ".tmp' && mv '"
                        << report.string() << ".tmp' '" << report.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_TRUE(sys::Process().StartProgram(script));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(report); }));
  std::ifstream in(report);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), blocked_none) << "through StartProgram";
  fs::remove_all(dir);

  // Restores the saved mask so later tests run with their usual signal mask.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(ScreenSaverSeam, ARecordingControlStandsInWhileItLives) {
  {
    testing_support::RecordingScreenSaver fake(/*active=*/true);
    EXPECT_EQ(&sys::ScreenSaver(), &fake);
    EXPECT_TRUE(sys::ScreenSaver().IsScreenSaverActive());
    sys::ScreenSaver().SetScreenSaverActive(false);
    sys::ScreenSaver().KeepDisplayOn(true);
    EXPECT_FALSE(fake.IsScreenSaverActive());
    EXPECT_TRUE(fake.DisplayKeptOn());
    EXPECT_EQ(fake.Changes(), (std::vector<std::string>{"saver off", "display on"}));
  }
  // The default has no display: it holds nothing and reads as inactive.
  EXPECT_NE(dynamic_cast<sys::XScreenSaverControl*>(&sys::ScreenSaver()), nullptr);
  EXPECT_FALSE(sys::ScreenSaver().IsScreenSaverActive());
}

TEST(FileVersions, LinuxFilesCarryNoVersionAndAFakeCanAnswerOne) {
  // Filled in beforehand, so the check below shows that a failed read leaves it untouched.
  sys::FileVersion v{1, 2, 3, 4};
  EXPECT_EQ(sys::FileVersions().VersionInfoSize(L"mshtml.dll"), 0u);
  EXPECT_FALSE(sys::FileVersions().ReadFileVersion(L"mshtml.dll", &v));
  EXPECT_EQ(v, (sys::FileVersion{1, 2, 3, 4}));
  {
    // While it lives, the fake answers this version with a nonzero size for the file name asked.
    testing_support::FakeFileVersionSource fake(sys::FileVersion{11, 0, 10240, 16384});
    EXPECT_GT(sys::FileVersions().VersionInfoSize(L"mshtml.dll"), 0u);
    EXPECT_TRUE(sys::FileVersions().ReadFileVersion(L"mshtml.dll", &v));
    EXPECT_EQ(v, (sys::FileVersion{11, 0, 10240, 16384}));
  }
  EXPECT_EQ(sys::FileVersions().VersionInfoSize(L"mshtml.dll"), 0u);
}

}  // namespace
