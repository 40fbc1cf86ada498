/*
 * Resolves the user's folders from the XDG variables, falling back to defaults under the home
 * folder. RuleOf maps a kind to its variable and default subpath. UserBaseFolder tries that
 * variable, then joins the subpath to UserHomeFolder, which is $HOME or else the passwd entry. A
 * relative value counts as unset, and an empty path is passed on rather than joined, so no result
 * is ever relative. MakePrivateFolders then creates the chain with mode 0700.
 */
#include "platform/sys/user_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace sys {
namespace {

// The folder a variable names, when it is set to an absolute path.
std::filesystem::path AbsoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

std::filesystem::path PasswdHome() {
  // sysconf answers -1 when it has no suggestion; 4096 bytes is used then.
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  struct passwd entry{};
  struct passwd* found = nullptr;
  int rc;
  // ERANGE doubles the buffer (4096, 8192, …) until it reaches 1 MiB; a still-failing lookup then
  // leaves rc nonzero and the home empty.
  while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') return {};
  return entry.pw_dir;
}

struct KindRule {
  const char* variable;
  const char* under_home;  // null: no default
};

KindRule RuleOf(UserFolderKind kind) {
  switch (kind) {
    case UserFolderKind::kConfig: return {"XDG_CONFIG_HOME", ".config"};
    case UserFolderKind::kData: return {"XDG_DATA_HOME", ".local/share"};
    case UserFolderKind::kState: return {"XDG_STATE_HOME", ".local/state"};
    case UserFolderKind::kRuntime: return {"XDG_RUNTIME_DIR", nullptr};
  }
  // Reached only for a value outside the enum; the null variable makes UserBaseFolder answer
  // empty.
  return {nullptr, nullptr};
}

}  // namespace

std::filesystem::path UserHomeFolder() {
  std::filesystem::path home = AbsoluteFromEnvironment("HOME");
  return home.empty() ? PasswdHome() : home;
}

std::filesystem::path UserBaseFolder(UserFolderKind kind) {
  const KindRule rule = RuleOf(kind);
  if (rule.variable == nullptr) return {};
  if (std::filesystem::path set = AbsoluteFromEnvironment(rule.variable); !set.empty()) return set;
  if (rule.under_home == nullptr) return {};
  const std::filesystem::path home = UserHomeFolder();
  return home.empty() ? home : home / rule.under_home;
}

std::filesystem::path ConsoleFolder(UserFolderKind kind) {
  const std::filesystem::path base = UserBaseFolder(kind);
  return base.empty() ? base : base / "pelmora";
}

void MakePrivateFolders(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    // Skips the root itself, so mkdir is never asked for "/".
    if (part == partial.root_path()) continue;
    // The mode is still reduced by the umask, and a folder that already exists keeps its own mode.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace sys
