// A ProcessControl that records starts and exits instead of doing them, and
// answers a program path the test chose. Installs itself for its lifetime.
// Thread: any (locked).
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/sys/process.h"

namespace testing_support {

class RecordingProcessControl : public sys::ProcessControl {
 public:
  explicit RecordingProcessControl(std::filesystem::path exe = "/opt/pelmora/bin/pelmora");
  ~RecordingProcessControl() override;

  std::filesystem::path ExecutablePath() override;
  bool StartProgram(const std::filesystem::path& program) override;
  void ExitProcess(int code) override;

  void SetExecutablePath(std::filesystem::path exe);
  void SetStartSucceeds(bool ok);
  std::vector<std::filesystem::path> Started() const;
  std::vector<int> ExitCodes() const;

 private:
  mutable std::mutex mu_;
  std::filesystem::path exe_;
  bool start_ok_ = true;
  std::vector<std::filesystem::path> started_;
  std::vector<int> exits_;
};

}  // namespace testing_support
