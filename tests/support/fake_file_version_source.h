// A FileVersionSource that answers one version for every file, as a machine
// with a versioned browser engine would; or "no information". Installs
// itself for its lifetime. Thread: any, once set up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/sys/file_version.h"

namespace testing_support {

class FakeFileVersionSource : public sys::FileVersionSource {
 public:
  // nullopt: the files carry no version information.
  explicit FakeFileVersionSource(std::optional<sys::FileVersion> version) : version_(version) {
    sys::InstallFileVersionSource(this);
  }
  ~FakeFileVersionSource() override { sys::InstallFileVersionSource(nullptr); }

  uint32_t VersionInfoSize(const std::wstring& file) override {
    asked_.push_back(file);
    return version_ ? 1024 : 0;
  }
  bool ReadFileVersion(const std::wstring&, sys::FileVersion* version) override {
    if (!version_) return false;
    *version = *version_;
    return true;
  }
  const std::vector<std::wstring>& Asked() const { return asked_; }

 private:
  std::optional<sys::FileVersion> version_;
  std::vector<std::wstring> asked_;
};

}  // namespace testing_support
