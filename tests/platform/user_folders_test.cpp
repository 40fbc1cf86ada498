// The user's folders: the XDG rules (absolute values only, defaults under the
// home, the passwd home when HOME is unusable), the environment read at each
// call, the same answers as GLib wherever GLib's own are valid, and no folder
// at all when no home is known.
#include <glib.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/sys/user_folders.h"
#include "tests/support/scoped_environment.h"

namespace {

namespace fs = std::filesystem;
using sys::UserFolderKind;

using testing_support::kPasswdHome;
const char* const kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};

struct Environment {
  // In the order of kVariables; null: unset.
  const char* values[5];
};

void Apply(testing_support::ScopedEnvironment& env, const Environment& e) {
  for (size_t i = 0; i < 5; ++i) env.Set(kVariables[i], e.values[i]);
}

using testing_support::PasswdHome;

std::string Resolve(const std::string& expected, const std::string& passwd_home) {
  return testing_support::ResolvePasswdHome(expected, passwd_home);
}

TEST(UserFolders, FollowTheXdgRulesReadingTheEnvironmentAtEachCall) {
  const std::string passwd_home = PasswdHome();
  ASSERT_FALSE(passwd_home.empty());
  const std::string p = kPasswdHome;
  struct Row {
    const char* name;
    Environment env;
    std::string home, config, data, state, runtime;  // "" : none
  };
  const Row rows[] = {
      {"all unset", {{nullptr, nullptr, nullptr, nullptr, nullptr}},
       p, p + "/.config", p + "/.local/share", p + "/.local/state", ""},
      {"home only", {{"/home/u", nullptr, nullptr, nullptr, nullptr}},
       "/home/u", "/home/u/.config", "/home/u/.local/share", "/home/u/.local/state", ""},
      {"home with a trailing slash", {{"/home/u/", nullptr, nullptr, nullptr, nullptr}},
       "/home/u/", "/home/u/.config", "/home/u/.local/share", "/home/u/.local/state", ""},
      {"home is the root", {{"/", nullptr, nullptr, nullptr, nullptr}},
       "/", "/.config", "/.local/share", "/.local/state", ""},
      {"home empty", {{"", nullptr, nullptr, nullptr, nullptr}},
       p, p + "/.config", p + "/.local/share", p + "/.local/state", ""},
      {"home relative", {{"u", nullptr, nullptr, nullptr, nullptr}},
       p, p + "/.config", p + "/.local/share", p + "/.local/state", ""},
      {"home dot-relative", {{"./u", nullptr, nullptr, nullptr, nullptr}},
       p, p + "/.config", p + "/.local/share", p + "/.local/state", ""},
      {"all set", {{"/home/u", "/c", "/d", "/s", "/r"}}, "/home/u", "/c", "/d", "/s", "/r"},
      {"all set, home unset", {{nullptr, "/c", "/d", "/s", "/r"}}, p, "/c", "/d", "/s", "/r"},
      {"all relative", {{"/home/u", "c", "d", "s", "r"}},
       "/home/u", "/home/u/.config", "/home/u/.local/share", "/home/u/.local/state", ""},
      {"all empty", {{"/home/u", "", "", "", ""}},
       "/home/u", "/home/u/.config", "/home/u/.local/share", "/home/u/.local/state", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::ScopedEnvironment env;
    Apply(env, row.env);
    EXPECT_EQ(sys::UserHomeFolder(), fs::path(Resolve(row.home, passwd_home)));
    const struct {
      UserFolderKind kind;
      std::string base;
    } kinds[] = {{UserFolderKind::kConfig, Resolve(row.config, passwd_home)},
                 {UserFolderKind::kData, Resolve(row.data, passwd_home)},
                 {UserFolderKind::kState, Resolve(row.state, passwd_home)},
                 {UserFolderKind::kRuntime, row.runtime}};
    for (const auto& k : kinds) {
      SCOPED_TRACE(static_cast<int>(k.kind));
      EXPECT_EQ(sys::UserBaseFolder(k.kind), fs::path(k.base));
      EXPECT_EQ(sys::ConsoleFolder(k.kind), k.base.empty() ? fs::path() : fs::path(k.base) / "pelmora");
    }
  }
}

// In a process of its own: sets the environment, then exits with the number
// of folders where this helper and GLib differ (each named on stderr).
[[noreturn]] void ExitWithDifferencesFromGlib(const Environment& e) {
  testing_support::ScopedEnvironment env;
  Apply(env, e);
  const struct {
    const char* what;
    fs::path ours;
    const char* glib;
  } pairs[] = {{"home", sys::UserHomeFolder(), g_get_home_dir()},
               {"config", sys::UserBaseFolder(UserFolderKind::kConfig), g_get_user_config_dir()},
               {"data", sys::UserBaseFolder(UserFolderKind::kData), g_get_user_data_dir()},
               {"state", sys::UserBaseFolder(UserFolderKind::kState), g_get_user_state_dir()}};
  int differ = 0;
  for (const auto& pair : pairs) {
    if (pair.ours != fs::path(pair.glib)) {
      std::fprintf(stderr, "%s: ours %s, GLib's %s\n", pair.what, pair.ours.c_str(), pair.glib);
      ++differ;
    }
  }
  std::exit(differ);
}

// GLib fixes its folders at its first call in a process, so each environment
// is looked at in a process of its own (the death-test child, started anew).
TEST(UserFolders, AgreeWithGlibWhereverItsValuesAreAbsolute) {
  const Environment rows[] = {
      {{"/home/u", nullptr, nullptr, nullptr, nullptr}},
      {{nullptr, nullptr, nullptr, nullptr, nullptr}},
      {{"/home/u", "/c", "/d", "/s", "/r"}},
      {{nullptr, "/c", nullptr, "/s", nullptr}},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Environment& row : rows) {
    SCOPED_TRACE(row.values[0] != nullptr ? row.values[0] : "HOME unset");
    EXPECT_EXIT(ExitWithDifferencesFromGlib(row), ::testing::ExitedWithCode(0), "");
  }
}

// As the user id `user`, with no HOME nor XDG variable: exits 0 when no
// folder is known.
[[noreturn]] void ExitUnlessNoFolderAs(uid_t user) {
  testing_support::ScopedEnvironment env;
  Apply(env, {{nullptr, nullptr, nullptr, nullptr, nullptr}});
  if (::setgid(user) != 0 || ::setuid(user) != 0) std::exit(2);
  int found = sys::UserHomeFolder().empty() ? 0 : 1;
  for (auto kind : {UserFolderKind::kConfig, UserFolderKind::kData, UserFolderKind::kState, UserFolderKind::kRuntime}) {
    if (!sys::ConsoleFolder(kind).empty()) {
      std::fprintf(stderr, "kind %d: %s\n", static_cast<int>(kind), sys::ConsoleFolder(kind).c_str());
      ++found;
    }
  }
  std::exit(found == 0 ? 0 : 1);
}

// A user with no passwd entry and no HOME (a container run under a bare user
// id): no folder at all, rather than the filesystem root or the working
// directory. Needs root to become such a user.
TEST(UserFolders, NoneWithoutAnyHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming a user without a passwd entry needs root";
  uid_t unknown = 54321;
  while (::getpwuid(unknown) != nullptr) ++unknown;
  EXPECT_EXIT(ExitUnlessNoFolderAs(unknown), ::testing::ExitedWithCode(0), "");
}

}  // namespace
