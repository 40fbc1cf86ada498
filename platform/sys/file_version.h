// Version information of a program file, as the login dialog asks it of the
// browser engine's library. Linux program files carry none: the real source
// answers "no information" (size 0), so no version check runs. Tests install
// a source that answers a version (tests/support).
// Thread: any; install before threads that use it start.
#pragma once

#include <cstdint>
#include <string>

namespace sys {

struct FileVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t build = 0;
  uint16_t revision = 0;
  bool operator==(const FileVersion&) const = default;
};

class FileVersionSource {
 public:
  virtual ~FileVersionSource() = default;
  // Size of the file's version information; 0 when it has none.
  virtual uint32_t VersionInfoSize(const std::wstring& file) = 0;
  // The file version of the fixed part; false (and *version unchanged) when
  // it cannot be read.
  virtual bool ReadFileVersion(const std::wstring& file, FileVersion* version) = 0;
};

class NoFileVersionSource : public FileVersionSource {
 public:
  uint32_t VersionInfoSize(const std::wstring&) override { return 0; }
  bool ReadFileVersion(const std::wstring&, FileVersion*) override { return false; }
};

// nullptr restores the real source.
void InstallFileVersionSource(FileVersionSource* source);
FileVersionSource& FileVersions();

}  // namespace sys
