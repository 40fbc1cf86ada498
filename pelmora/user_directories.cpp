// The user's recording folders under the XDG data folder.
#include <algorithm>
#include <mutex>
#include <system_error>

#include "pelmora/shell_support.h"
#include "platform/sys/log.h"
#include "platform/sys/text_convert.h"
#include "platform/sys/user_folders.h"

namespace pelmora {
namespace {

// Guards g_root_override between SetUserDataRoot and UserDataRoot, which may run on different
// threads.
std::mutex g_root_mu;
std::filesystem::path g_root_override;

// An unknown kind gives nullptr, and GetUserDirectory then returns the user's own folder without a
// subfolder.
const char* KindName(int kind) {
  switch (kind) {
    case kDirP2p: return "p2p";
    case kDirTempCall: return "tempcall";
    case kDirDownload: return "download";
    default: return nullptr;
  }
}

// A user's folder is named by the user id in decimal.
bool IsUserFolderName(const std::string& name) {
  // Only nonempty, all-digit names count: "42" matches, "" and "4a" do not.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::filesystem::path UserDataRoot() {
  {
    std::lock_guard<std::mutex> lock(g_root_mu);
    // An empty override means none is set, so setting an empty root brings back the system data
    // folder.
    if (!g_root_override.empty()) return g_root_override;
  }
  return sys::ConsoleFolder(sys::UserFolderKind::kData);
}

void SetUserDataRoot(const std::filesystem::path& root) {
  std::lock_guard<std::mutex> lock(g_root_mu);
  g_root_override = root;
}

std::wstring GetUserDirectory(uint32_t user_id, int kind) {
  const std::filesystem::path root = UserDataRoot();
  if (root.empty()) return {};  // no home: nowhere to keep recordings
  std::filesystem::path dir = root / std::to_string(user_id);
  if (const char* name = KindName(kind)) dir /= name;
  // The folders are made on each call, before the path is returned; for user 42 and kDirDownload
  // this is root/42/download.
  sys::MakePrivateFolders(dir);
  return sys::Utf8ToWide(dir.string());
}

size_t RemoveLeftoverRecordingDownloads() {
  const std::filesystem::path root = UserDataRoot();
  if (root.empty()) return 0;
  size_t removed = 0;
  std::error_code ec;
  // An error, including a missing root, ends the walk quietly and keeps the count so far.
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsUserFolderName(it->path().filename().string())) {
      // Only each user's download subfolder is swept; p2p and tempcall folders are left as they
      // are.
      removed += http::RemoveLeftoverDownloads(it->path() / KindName(kDirDownload));
    }
  }
  if (removed > 0) {
    sys::Log(sys::LogLevel::Info, "console", "removed %zu unfinished recording download(s)", removed);
  }
  return removed;
}

}  // namespace pelmora
