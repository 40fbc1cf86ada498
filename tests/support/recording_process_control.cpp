/*
 * Starts and exits are only recorded under mu_, never done, so ExitProcess returns and its caller
 * carries on; answers come from fields the test sets.
 */
#include "tests/support/recording_process_control.h"

namespace testing_support {

RecordingProcessControl::RecordingProcessControl(std::filesystem::path exe) : exe_(std::move(exe)) {
  sys::InstallProcessControl(this);
}

// Uninstalls unconditionally, even when another control was installed after this one.
RecordingProcessControl::~RecordingProcessControl() { sys::InstallProcessControl(nullptr); }

std::filesystem::path RecordingProcessControl::ExecutablePath() {
  std::lock_guard<std::mutex> lock(mu_);
  return exe_;
}

bool RecordingProcessControl::StartProgram(const std::filesystem::path& program) {
  std::lock_guard<std::mutex> lock(mu_);
  // The program is recorded even when start_ok_ makes the start report failure.
  started_.push_back(program);
  return start_ok_;
}

void RecordingProcessControl::ExitProcess(int code) {
  std::lock_guard<std::mutex> lock(mu_);
  exits_.push_back(code);
}

void RecordingProcessControl::SetExecutablePath(std::filesystem::path exe) {
  std::lock_guard<std::mutex> lock(mu_);
  exe_ = std::move(exe);
}

void RecordingProcessControl::SetStartSucceeds(bool ok) {
  std::lock_guard<std::mutex> lock(mu_);
  start_ok_ = ok;
}

// Returns a copy, so a test can read it while other threads still record.
std::vector<std::filesystem::path> RecordingProcessControl::Started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

std::vector<int> RecordingProcessControl::ExitCodes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exits_;
}

}  // namespace testing_support
