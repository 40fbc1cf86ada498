#include "platform/registry/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <json/json.h>

#include "platform/json/outside_json.h"
#include "platform/sys/log.h"
#include "platform/sys/shared_files.h"
#include "platform/sys/text_convert.h"
#include "platform/sys/user_folders.h"

namespace registry {

namespace {

constexpr const char* kTypeDword = "REG_DWORD";
constexpr const char* kTypeString = "REG_SZ";

// Closes a descriptor (and so drops its lock) when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

Json::Value KeyToJson(const Key& key) {
  Json::Value node(Json::objectValue);
  Json::Value keys(Json::objectValue);
  for (const auto& [name, sub] : key.subkeys) keys[sys::WideToUtf8(name)] = KeyToJson(sub);
  Json::Value values(Json::objectValue);
  for (const auto& [name, value] : key.values) {
    Json::Value v(Json::objectValue);
    if (value.type == ValueType::Kept) {
      if (!json::ParseOutside(value.kept, &v) || !v.isObject()) continue;
    } else if (value.type == ValueType::Dword) {
      v["type"] = kTypeDword;
      v["data"] = Json::UInt(value.dword);
    } else {
      v["type"] = kTypeString;
      v["data"] = sys::WideToUtf8(value.text);
    }
    values[sys::WideToUtf8(name)] = v;
  }
  node["keys"] = keys;
  node["values"] = values;
  return node;
}

bool KeyFromJson(const Json::Value& node, Key* key) {
  if (!node.isObject()) return false;
  const Json::Value& keys = node["keys"];
  const Json::Value& values = node["values"];
  if (!keys.isNull() && !keys.isObject()) return false;
  if (!values.isNull() && !values.isObject()) return false;
  for (const auto& name : keys.getMemberNames()) {
    if (!KeyFromJson(keys[name], &key->subkeys[sys::Utf8ToWide(name)])) return false;
  }
  for (const auto& name : values.getMemberNames()) {
    const Json::Value& v = values[name];
    if (!v.isObject()) return false;
    const Json::Value& type = v["type"];
    const Json::Value& data = v["data"];
    if (!type.isString()) return false;
    if (type == kTypeDword) {
      if (!data.isUInt()) return false;
      key->values[sys::Utf8ToWide(name)] = Value::Dword(data.asUInt());
    } else if (type == kTypeString) {
      if (!data.isString()) return false;
      key->values[sys::Utf8ToWide(name)] = Value::String(sys::Utf8ToWide(data.asString()));
    } else {
      Value kept;
      kept.type = ValueType::Kept;
      Json::StreamWriterBuilder writer;
      writer["indentation"] = "";
      kept.kept = Json::writeString(writer, v);
      key->values[sys::Utf8ToWide(name)] = std::move(kept);
    }
  }
  return true;
}

const char* RootName(Root root) { return root == Root::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER"; }

// 0 with the whole file in text, else the errno of the failure (ENOENT: there
// is no file).
int ReadWhole(const std::filesystem::path& file, std::string* text) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  text->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    text->append(buf, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

enum class Loaded { Ok, Corrupt, Unreadable };

// The store's content into *tree: a missing file is a fresh tree; a file that
// does not parse gives a fresh tree too, and is Corrupt; a file that cannot be
// read is Unreadable (its content is unknown, so nothing may replace it).
Loaded Load(const std::filesystem::path& file, RegistryTree* tree) {
  *tree = RegistryTree();
  std::string text;
  const int error = ReadWhole(file, &text);
  if (error == ENOENT) return Loaded::Ok;
  if (error != 0) return Loaded::Unreadable;
  return TreeFromJson(text, tree) ? Loaded::Ok : Loaded::Corrupt;
}

// Keeps the corrupt file as "<file>.corrupt-<UTC time>" (a second name for
// the same content), before a write replaces it, so that a person can still
// recover what was in it. Answers the name it is kept under, empty when it
// could not be kept.
std::string KeepCorruptFile(const std::filesystem::path& file) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = file.string() + ".corrupt-" + stamp;
  for (int n = 0; n < 100; ++n) {
    const std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
    if (::link(file.c_str(), aside.c_str()) == 0) return aside;
    if (errno == EEXIST) continue;
    // A file system without hard links: a copy does as well.
    std::error_code ec;
    return std::filesystem::copy_file(file, aside, ec) && !ec ? aside : std::string();
  }
  return {};
}

// Writes the tree beside the file and renames it into place.
bool Store(const std::filesystem::path& file, const RegistryTree& tree) {
  std::string tmpl = file.string() + ".XXXXXX";
  int raw = ::mkstemp(tmpl.data());
  if (raw < 0) return false;
  Fd fd(raw);
  bool ok = ::fchmod(fd.get(), 0600) == 0 && WriteAll(fd.get(), TreeToJson(tree)) && ::fsync(fd.get()) == 0 &&
            ::rename(tmpl.c_str(), file.c_str()) == 0;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return false;
  }
  sys::SyncFolder(file.parent_path(), ::fsync);
  return true;
}

// Opens and locks "<file>.lock"; creates the folder when asked to.
sys::FileLock Lock(const std::filesystem::path& file, bool exclusive) {
  std::filesystem::path dir = file.parent_path();
  if (exclusive && !dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0700);
  }
  using Kind = sys::FileLock::Kind;
  return sys::FileLock(file.string() + ".lock", exclusive ? Kind::kExclusive : Kind::kShared);
}

std::mutex g_dir_mu;
std::filesystem::path g_dir;  // guarded by g_dir_mu; empty: the XDG folder

}  // namespace

std::string TreeToJson(const RegistryTree& tree) {
  Json::Value root(Json::objectValue);
  root["version"] = 1;
  for (Root r : {Root::CurrentUser, Root::LocalMachine}) root["roots"][RootName(r)] = KeyToJson(tree.RootKey(r));
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, root) + "\n";
}

bool TreeFromJson(const std::string& text, RegistryTree* tree) {
  Json::Value root;
  RegistryTree parsed;
  bool ok = json::ParseOutside(text, &root) && root.isObject() && root["roots"].isObject();
  if (ok) {
    for (Root r : {Root::CurrentUser, Root::LocalMachine}) {
      const Json::Value& node = root["roots"][RootName(r)];
      if (!node.isNull() && !KeyFromJson(node, &parsed.RootKey(r))) ok = false;
    }
  }
  *tree = ok ? std::move(parsed) : RegistryTree();
  return ok;
}

bool RegistryStore::Read(const std::function<void(const RegistryTree&)>& fn) const {
  std::error_code ec;
  if (file_.empty() || !std::filesystem::exists(file_.parent_path().empty() ? "." : file_.parent_path(), ec)) {
    fn(RegistryTree());  // nothing was ever written here
    return true;
  }
  auto lock = Lock(file_, /*exclusive=*/false);
  if (!lock) return false;
  RegistryTree tree;
  if (Load(file_, &tree) == Loaded::Unreadable) return false;
  fn(tree);
  return true;
}

bool RegistryStore::Modify(const std::function<bool(RegistryTree&)>& fn) {
  if (file_.empty()) return false;
  auto lock = Lock(file_, /*exclusive=*/true);
  if (!lock) return false;
  RegistryTree tree;
  const Loaded loaded = Load(file_, &tree);
  if (loaded == Loaded::Unreadable) return false;
  if (!fn(tree)) return false;
  if (loaded == Loaded::Corrupt) {
    const std::string aside = KeepCorruptFile(file_);
    if (aside.empty()) return false;
    sys::Log(sys::LogLevel::Warning, "registry", "%s could not be read as a registry; kept as %s, a fresh one replaces it",
             file_.c_str(), aside.c_str());
  }
  return Store(file_, tree);
}

void SetRegistryDirectory(const std::filesystem::path& dir) {
  std::lock_guard<std::mutex> lock(g_dir_mu);
  g_dir = dir;
}

std::filesystem::path RegistryDirectory() {
  std::lock_guard<std::mutex> lock(g_dir_mu);
  return g_dir.empty() ? sys::ConsoleFolder(sys::UserFolderKind::kConfig) : g_dir;
}

RegistryStore DefaultRegistry() {
  const std::filesystem::path dir = RegistryDirectory();
  return RegistryStore(dir.empty() ? dir : dir / "registry.json");
}

}  // namespace registry
