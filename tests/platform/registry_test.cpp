/*
 * Exercises a registry kept as one JSON file, registry.json, in a folder that the fixture replaces
 * for each test. Keys are found with names matched in any case, trailing backslashes are ignored,
 * and the parent/subkey split does not matter. A write needs its parent key but creates the subkey
 * levels below it. Corrupt files read as empty and are set aside; a file that cannot be read
 * blocks both reads and writes. Values of unknown types survive a rewrite. Writes replace the file
 * whole, and a lock keeps updates from several processes apart. The last test covers how the
 * default folder is chosen.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "platform/registry/registry_dword.h"
#include "platform/registry/registry_store.h"
#include "platform/sys/log.h"

namespace {

namespace fs = std::filesystem;
using registry::HKEY_CURRENT_USER;
using registry::HKEY_LOCAL_MACHINE;

// SetUp points the registry at a folder that does not exist yet, inside a unique temporary
// directory, so a test can check both that reads create nothing and that the first write creates
// the folder. TearDown sets the empty path back before it deletes the folder, so no later test is
// left pointing at a removed folder.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the buffer itself, so tmpl holds the real name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "pelmora-registry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::path(tmpl) / "config";  // not there yet: the first write makes it
    registry::SetRegistryDirectory(dir_);
  }
  void TearDown() override {
    registry::SetRegistryDirectory({});
    fs::remove_all(dir_.parent_path());
  }
  fs::path File() const { return dir_ / "registry.json"; }
  // The names are sorted so they can be compared with fixed lists. directory_iterator throws if
  // dir_ does not exist.
  std::vector<std::string> FilesInDir() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

// In a fresh registry, Software exists under both roots in any case, with or without a trailing
// backslash. The empty path names the root itself, while deeper keys and other top keys do not
// exist.
TEST_F(RegistryTest, AFreshRegistryHasTheSoftwareKeysOnly) {
  struct Case {
    registry::Root root;
    std::wstring path;
    bool exists;
  };
  const std::vector<Case> cases = {
      {HKEY_LOCAL_MACHINE, L"SOFTWARE", true}, {HKEY_LOCAL_MACHINE, L"Software", true},
      {HKEY_CURRENT_USER, L"Software", true},  {HKEY_CURRENT_USER, L"SOFTWARE\\", true},
      {HKEY_LOCAL_MACHINE, L"", true},         {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Pelmora", false},
      {HKEY_LOCAL_MACHINE, L"System", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry::OpenRegistryKey(c.root, c.path), c.exists) << std::string(c.path.begin(), c.path.end());
  }
  EXPECT_FALSE(fs::exists(dir_)) << "reading creates nothing";
}

TEST_F(RegistryTest, WriteNeedsTheParentAndCreatesTheSubkeyLevels) {
  // Parent missing: refused, nothing created.
  EXPECT_FALSE(registry::WriteRegistryDword(HKEY_LOCAL_MACHINE, L"NoSuchParent", L"Pelmora\\", L"AllowMoreOpen", 1));
  EXPECT_FALSE(registry::OpenRegistryKey(HKEY_LOCAL_MACHINE, L"NoSuchParent"));
  EXPECT_FALSE(fs::exists(File()));

  // SOFTWARE exists, so each level below it is created. The OpenRegistryKey check below sees an
  // intermediate level that was never written on its own.
  EXPECT_TRUE(registry::WriteRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora\\", L"AllowMoreOpen", 0));
  const std::wstring emulation = L"Wow6432Node\\Microsoft\\Internet Explorer\\MAIN\\FeatureControl\\FEATURE_BROWSER_EMULATION\\";
  EXPECT_TRUE(registry::WriteRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", emulation, L"pelmora", 10999));
  EXPECT_TRUE(registry::WriteRegistryDword(HKEY_CURRENT_USER, L"Software",
                                           L"Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Zones\\3\\",
                                           L"1201", 0));
  EXPECT_TRUE(registry::OpenRegistryKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node\\Microsoft"));

  struct Read {
    registry::Root root;
    std::wstring parent, subkey, name;
    bool found;
    uint32_t value;
  };
  // The fourth row moves a level from the subkey into the parent and still finds the same value.
  // The last three rows try the other root, a value name that is absent and a subkey that is
  // absent.
  const std::vector<Read> reads = {
      {HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora\\", L"AllowMoreOpen", true, 0},
      {HKEY_LOCAL_MACHINE, L"software", L"PELMORA", L"allowmoreopen", true, 0},  // names ignore case
      {HKEY_LOCAL_MACHINE, L"SOFTWARE", emulation, L"pelmora", true, 10999},
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node", L"Microsoft\\Internet Explorer\\MAIN\\FeatureControl\\FEATURE_BROWSER_EMULATION", L"pelmora", true, 10999},
      {HKEY_CURRENT_USER, L"Software", L"Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Zones\\3", L"1201", true, 0},
      {HKEY_CURRENT_USER, L"Software", L"Pelmora\\", L"AllowMoreOpen", false, 0},  // other root
      {HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora\\", L"UrlCode", false, 0},
      {HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Missing\\", L"AllowMoreOpen", false, 0},
  };
  for (const auto& r : reads) {
    // A marker value is set first, so a failed read must be seen to leave *value untouched.
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(registry::ReadRegistryDword(r.root, r.parent, r.subkey, r.name, &value), r.found)
        << std::string(r.name.begin(), r.name.end());
    EXPECT_EQ(value, r.found ? r.value : 0xDEADBEEF);
  }

  // Rewriting keeps one value, whatever the case of its name.
  EXPECT_TRUE(registry::WriteRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora", L"ALLOWMOREOPEN", 1));
  // The value name given in another case overwrites the same entry. The key keeps one value, and
  // its name keeps the spelling from the first write.
  registry::DefaultRegistry().Read([](const registry::RegistryTree& tree) {
    const registry::Key* key = tree.Find(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Pelmora");
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->values.size(), 1u);
    EXPECT_EQ(key->values.begin()->first, L"AllowMoreOpen");
    EXPECT_EQ(key->values.begin()->second, registry::Value::Dword(1));
  });
}

TEST_F(RegistryTest, ReadRegistryDwordRefusesAValueOfAnotherType) {
  // Modify returns true from the callback, so the string value is saved. ReadRegistryDword must
  // then refuse it because of its type and must not touch value.
  ASSERT_TRUE(registry::DefaultRegistry().Modify([](registry::RegistryTree& tree) {
    tree.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Pelmora").values[L"AllowMoreOpen"] = registry::Value::String(L"1");
    return true;
  }));
  uint32_t value = 42;
  EXPECT_FALSE(registry::ReadRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora\\", L"AllowMoreOpen", &value));
  EXPECT_EQ(value, 42u);
  // Writing a DWORD over it replaces the type.
  EXPECT_TRUE(registry::WriteRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora\\", L"AllowMoreOpen", 7));
  EXPECT_TRUE(registry::ReadRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora\\", L"AllowMoreOpen", &value));
  EXPECT_EQ(value, 7u);
}

// The raw file text is parsed on its own with TreeFromJson, so the check covers what was written
// to disk and not a cached tree. The key name holds quotes and a backslash. The values test the
// top of the uint32 range and a string with a quote, a backslash and a newline.
TEST_F(RegistryTest, ContentSurvivesTheFileInFullIncludingWideNames) {
  ASSERT_TRUE(registry::DefaultRegistry().Modify([](registry::RegistryTree& tree) {
    auto& key = tree.Create(HKEY_CURRENT_USER, L"Software\\应用程序向导生成的本地应用程序\\\"quoted\"");
    key.values[L"max"] = registry::Value::Dword(0xFFFFFFFFu);
    key.values[L"文本"] = registry::Value::String(L"Vantrel对讲平台 \"x\" \\ \n");
    return true;
  }));
  registry::RegistryTree again;
  std::ifstream in(File());
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_TRUE(registry::TreeFromJson(text.str(), &again));
  const registry::Key* key = again.Find(HKEY_CURRENT_USER, L"Software\\应用程序向导生成的本地应用程序\\\"quoted\"");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->values.at(L"max"), registry::Value::Dword(0xFFFFFFFFu));
  EXPECT_EQ(key->values.at(L"文本"), registry::Value::String(L"Vantrel对讲平台 \"x\" \\ \n"));
  // The folder must end up with mode 0700 and the file with mode 0600.
  EXPECT_EQ((fs::status(dir_).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_EQ((fs::status(File()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
}

// A corrupt file reads as fresh; the write that replaces it first keeps it
// aside, content and all, as "registry.json.corrupt-<time>".
TEST_F(RegistryTest, ACorruptFileReadsAsFreshAndIsKeptAsideWhenReplaced) {
  // The cases are an empty file, an object left open, a top-level array, roots that are not an
  // object, a DWORD of -1 and two nestings deeper than the reader allows. In each round the
  // registry opens as fresh, a write replaces the bad file, and reading it back gives 0.
  const std::vector<std::string> corrupt = {
      "", "{", "[1,2]", "{\"roots\": 5}",
      "{\"roots\": {\"HKEY_CURRENT_USER\": {\"values\": {\"v\": {\"type\": \"REG_DWORD\", \"data\": -1}}}}}",
      // Nested past the reader's depth limit.
      std::string(5000, '[') + std::string(5000, ']'),
      "{\"roots\": {\"HKEY_CURRENT_USER\": " + std::string(3000, '[') + std::string(3000, ']') + "}}"};
  std::vector<std::string> warnings;
  // The sink captures warnings by reference. It is put back before the ASSERT below, so an early
  // return cannot leave a sink pointing at a destroyed vector.
  const sys::LogSink previous = sys::SetLogSink([&](sys::LogLevel level, std::string_view, std::string_view line) {
    if (level == sys::LogLevel::Warning) warnings.emplace_back(line);
  });
  for (const std::string& bad : corrupt) {
    fs::create_directories(dir_);
    std::ofstream(File()) << bad;
    EXPECT_TRUE(registry::OpenRegistryKey(HKEY_LOCAL_MACHINE, L"SOFTWARE")) << bad;
    EXPECT_TRUE(registry::WriteRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora", L"UrlCode", 0)) << bad;
    uint32_t v = 9;
    EXPECT_TRUE(registry::ReadRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora", L"UrlCode", &v)) << bad;
    EXPECT_EQ(v, 0u);
  }
  // The kept copies must match the corrupt texts one for one. Seven replacements must therefore
  // leave seven files with distinct names, and each must hold exactly the bytes it replaced.
  std::vector<std::string> kept;
  for (const std::string& name : FilesInDir()) {
    if (name.rfind("registry.json.corrupt-", 0) != 0) continue;
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    kept.push_back(text.str());
  }
  std::vector<std::string> want = corrupt;
  std::sort(want.begin(), want.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, want);
  // Each file set aside is said once, with the name it is kept under.
  sys::SetLogSink(previous);
  ASSERT_EQ(warnings.size(), corrupt.size());
  for (const std::string& line : warnings) EXPECT_NE(line.find("registry.json.corrupt-"), std::string::npos) << line;
}

// A file that exists but cannot be read (EIO here) is not a fresh registry:
// reads fail and no write replaces it.
TEST_F(RegistryTest, AnUnreadableFileFailsAndIsNotWrittenOver) {
  // This first write creates the folder and the lock file before the data file is replaced by the
  // link.
  ASSERT_TRUE(registry::WriteRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora", L"UrlCode", 1));
  fs::remove(File());
  // Reading a process's own memory file at offset 0 fails with EIO.
  fs::create_symlink("/proc/self/mem", File());
  uint32_t v = 9;
  EXPECT_FALSE(registry::ReadRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora", L"UrlCode", &v));
  EXPECT_EQ(v, 9u);
  EXPECT_FALSE(registry::OpenRegistryKey(HKEY_LOCAL_MACHINE, L"SOFTWARE"));
  bool ran = false;
  // Read must fail without running the callback, so no caller is shown an empty tree in place of
  // the file it cannot read.
  EXPECT_FALSE(registry::DefaultRegistry().Read([&](const registry::RegistryTree&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(registry::WriteRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora", L"UrlCode", 2));
  EXPECT_TRUE(fs::is_symlink(File()));
  // Only the link and the lock file remain, so the unreadable file was neither copied aside nor
  // renamed over.
  EXPECT_EQ(FilesInDir(), (std::vector<std::string>{"registry.json", "registry.json.lock"}));
}

// A value of a type this console does not read survives a write of another
// value, exactly as the file held it, and reads as no DWORD.
TEST_F(RegistryTest, ValuesOfUnknownTypesAreKeptAsTheyAre) {
  fs::create_directories(dir_);
  // The file is written by hand with a REG_BINARY value that has an extra field. The rewrite of
  // Count must keep all of Blob's fields as they were.
  std::ofstream(File()) << R"({"version": 1, "roots": {"HKEY_CURRENT_USER": {"keys": {"Software": {"keys": {},
      "values": {"Blob": {"type": "REG_BINARY", "data": [1, 2, 255], "note": "later"},
                 "Count": {"type": "REG_DWORD", "data": 3}}}}}}})";
  ASSERT_TRUE(registry::WriteRegistryDword(HKEY_CURRENT_USER, L"Software", L"", L"Count", 4));
  uint32_t v = 0;
  EXPECT_FALSE(registry::ReadRegistryDword(HKEY_CURRENT_USER, L"Software", L"", L"Blob", &v));
  EXPECT_TRUE(registry::ReadRegistryDword(HKEY_CURRENT_USER, L"Software", L"", L"Count", &v));
  EXPECT_EQ(v, 4u);
  std::ifstream in(File());
  Json::Value root;
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors;
  const Json::Value& blob = root["roots"]["HKEY_CURRENT_USER"]["keys"]["Software"]["values"]["Blob"];
  EXPECT_EQ(blob["type"].asString(), "REG_BINARY");
  EXPECT_EQ(blob["note"].asString(), "later");
  ASSERT_EQ(blob["data"].size(), 3u);
  EXPECT_EQ(blob["data"][2].asInt(), 255);
  EXPECT_EQ(FilesInDir(), (std::vector<std::string>{"registry.json", "registry.json.lock"}));  // not corrupt
}

// Every write replaces the file whole: a reader that takes no lock at all
// still never sees a partly written file, and no temporary file stays.
TEST_F(RegistryTest, WritesAreAtomicForReadersInOtherProcesses) {
  // The first write creates the key, so the first read below already finds n.
  ASSERT_TRUE(registry::WriteRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora", L"n", 0));
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child writes 150 times, and each string is 20000+i characters long, so the file is large
  // enough that a write done in place could be seen half done. _exit ends the copied process
  // without running the test framework's exit handlers.
  if (writer == 0) {
    for (uint32_t i = 1; i <= 150; ++i) {
      bool ok = registry::DefaultRegistry().Modify([i](registry::RegistryTree& tree) {
        auto& key = tree.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Pelmora");
        key.values[L"n"] = registry::Value::Dword(i);
        key.values[L"bulk"] = registry::Value::String(std::wstring(20000 + i, L'x'));
        return true;
      });
      if (!ok) ::_exit(1);
    }
    ::_exit(0);
  }
  int reads = 0;
  uint32_t last = 0;
  for (;;) {
    int status = 0;
    // The child's end is checked before the read. The read made once done is true therefore sees
    // the final file, which is why last must reach 150.
    bool done = ::waitpid(writer, &status, WNOHANG) == writer;
    std::ifstream in(File());
    std::stringstream text;
    text << in.rdbuf();
    registry::RegistryTree tree;
    ASSERT_TRUE(registry::TreeFromJson(text.str(), &tree)) << "partial file seen after " << reads << " reads";
    const registry::Key* key = tree.Find(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Pelmora");
    ASSERT_NE(key, nullptr);
    uint32_t n = key->values.at(L"n").dword;
    // n never goes back, and the bulk length 20000+n must belong to the same write as n. This
    // shows that each read saw one whole version of the file.
    EXPECT_GE(n, last);
    if (n > 0) {
      EXPECT_EQ(key->values.at(L"bulk").text.size(), 20000u + n);
    }
    last = n;
    ++reads;
    if (done) {
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
      break;
    }
  }
  EXPECT_EQ(last, 150u);
  EXPECT_EQ(FilesInDir(), (std::vector<std::string>{"registry.json", "registry.json.lock"}));
}

// Processes that read, change and write the same value under the lock lose
// no update.
TEST_F(RegistryTest, ProcessesShareTheRegistryWithoutLosingUpdates) {
  // Four processes each add 1 to the counter 40 times inside Modify. The total of 160 holds only
  // if Modify keeps the lock from its read through its write.
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kIncrements; ++i) {
        bool ok = registry::DefaultRegistry().Modify([](registry::RegistryTree& tree) {
          auto& values = tree.Create(HKEY_CURRENT_USER, L"Software\\Pelmora").values;
          uint32_t n = values.count(L"counter") ? values[L"counter"].dword : 0;
          values[L"counter"] = registry::Value::Dword(n + 1);
          return true;
        });
        if (!ok) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  uint32_t counter = 0;
  EXPECT_TRUE(registry::ReadRegistryDword(HKEY_CURRENT_USER, L"Software", L"Pelmora", L"counter", &counter));
  EXPECT_EQ(counter, static_cast<uint32_t>(kProcesses * kIncrements));
}

// Create changed the tree in memory, but the callback returned false. Modify must then answer
// false and write no file at all.
TEST_F(RegistryTest, AModifyThatDeclinesWritesNothing) {
  EXPECT_FALSE(registry::DefaultRegistry().Modify([](registry::RegistryTree& tree) {
    tree.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Pelmora");
    return false;
  }));
  EXPECT_FALSE(fs::exists(File()));
}

// The console writes its start-page codes at each login, mostly as they
// already are; a write that changes nothing leaves the file as it is (the
// same file, not a copy renamed over it) and still answers true.
TEST_F(RegistryTest, WritingTheValueAKeyHoldsLeavesTheFileAsItIs) {
  // The inodes are compared. A file renamed over the old one would have a new inode, so an equal
  // inode shows that the old file was left in place.
  ASSERT_TRUE(registry::WriteRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora\\", L"UrlCode", 0));
  struct stat before {};
  ASSERT_EQ(::stat(File().c_str(), &before), 0);

  EXPECT_TRUE(registry::WriteRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora\\", L"URLCODE", 0));
  struct stat after {};
  ASSERT_EQ(::stat(File().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten for no change";

  // A change is written as before.
  EXPECT_TRUE(registry::WriteRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora\\", L"UrlCode", 7));
  uint32_t code = 0;
  EXPECT_TRUE(registry::ReadRegistryDword(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora\\", L"UrlCode", &code));
  EXPECT_EQ(code, 7u);
}

// The environment is saved and restored, and the empty path clears any override. An absolute
// XDG_CONFIG_HOME gives <it>/<program folder>/registry.json. A relative one falls back to
// $HOME/.config, with HOME set to /root if it was unset. An explicit folder wins over both.
TEST(RegistryLocation, TheDefaultFolderFollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  registry::SetRegistryDirectory({});
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-test-home", 1);
  EXPECT_EQ(registry::DefaultRegistry().File(), fs::path("/tmp/xdg-test-home/pelmora/registry.json"));
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);  // not absolute: ignored, as the XDG rules say
  ::setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
  EXPECT_EQ(registry::RegistryDirectory(), fs::path(std::getenv("HOME")) / ".config" / "pelmora");
  registry::SetRegistryDirectory("/tmp/elsewhere");
  EXPECT_EQ(registry::RegistryDirectory(), fs::path("/tmp/elsewhere"));
  registry::SetRegistryDirectory({});
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
