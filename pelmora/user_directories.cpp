// The user's recording folders under the XDG data folder.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "pelmora/shell_support.h"
#include "platform/sys/text_convert.h"

namespace pelmora {
namespace {

std::mutex g_root_mu;
std::filesystem::path g_root_override;

std::filesystem::path HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && pw.pw_dir != nullptr) {
    return pw.pw_dir;
  }
  return {};
}

// Creates each missing folder of path, private to the user as the XDG base
// directory rules ask; a folder another thread has just made is fine.
void MakeFolders(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (part == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

const char* KindName(int kind) {
  switch (kind) {
    case kDirP2p: return "p2p";
    case kDirTempCall: return "tempcall";
    case kDirDownload: return "download";
    default: return nullptr;
  }
}

}  // namespace

std::filesystem::path UserDataRoot() {
  {
    std::lock_guard<std::mutex> lock(g_root_mu);
    if (!g_root_override.empty()) return g_root_override;
  }
  // A relative XDG_DATA_HOME is invalid and ignored.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "pelmora";
  return HomeFolder() / ".local" / "share" / "pelmora";
}

void SetUserDataRoot(const std::filesystem::path& root) {
  std::lock_guard<std::mutex> lock(g_root_mu);
  g_root_override = root;
}

std::wstring GetUserDirectory(uint32_t user_id, int kind) {
  std::filesystem::path dir = UserDataRoot() / std::to_string(user_id);
  if (const char* name = KindName(kind)) dir /= name;
  MakeFolders(dir);
  return sys::Utf8ToWide(dir.string());
}

}  // namespace pelmora
