// Every part of the console that keeps a file for the user finds its folder
// the same way: for each environment below (HOME unset, empty or relative;
// the XDG variables set, relative or empty), the codec choice, the registry,
// the settings file, the instance lock, the daily log, the recordings' root
// and the played-sound file all land in the one folder of their kind, and
// never at the filesystem root or relative to the working directory; and a
// user with no home at all keeps no file anywhere.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "media/voice/codec_choice.h"
#include "pelmora/console_settings.h"
#include "pelmora/daily_file_log.h"
#include "pelmora/shell_support.h"
#include "platform/audio/backend.h"
#include "platform/registry/registry_store.h"
#include "platform/sys/instance_lock.h"
#include "tests/support/scoped_environment.h"

namespace {

namespace fs = std::filesystem;

// A stand-in for "the passwd entry's home" in the table below.
using testing_support::kPasswdHome;

struct Row {
  const char* name;
  // null: unset
  const char* home;
  const char* config_home;
  const char* data_home;
  const char* state_home;
  const char* runtime_dir;
  // The folders every user must land in (kPasswdHome is replaced by the
  // user's passwd home); runtime "" when there is none.
  std::string config, data, state, runtime;
};

using testing_support::PasswdHome;

std::string Resolve(const std::string& expected, const std::string& passwd_home) {
  return testing_support::ResolvePasswdHome(expected, passwd_home);
}

TEST(FolderUsers, EveryUserLandsInTheSameFolderOfItsKind) {
  const std::string passwd_home = PasswdHome();
  ASSERT_FALSE(passwd_home.empty());
  ASSERT_EQ(passwd_home[0], '/');
  const std::string p = kPasswdHome;
  const Row rows[] = {
      {"home only", "/home/u", nullptr, nullptr, nullptr, nullptr,
       "/home/u/.config", "/home/u/.local/share", "/home/u/.local/state", ""},
      {"HOME unset", nullptr, nullptr, nullptr, nullptr, nullptr,
       p + "/.config", p + "/.local/share", p + "/.local/state", ""},
      {"HOME empty", "", nullptr, nullptr, nullptr, nullptr,
       p + "/.config", p + "/.local/share", p + "/.local/state", ""},
      {"HOME relative", "relative/home", nullptr, nullptr, nullptr, nullptr,
       p + "/.config", p + "/.local/share", p + "/.local/state", ""},
      {"XDG_CONFIG_HOME set", "/home/u", "/x/config", nullptr, nullptr, nullptr,
       "/x/config", "/home/u/.local/share", "/home/u/.local/state", ""},
      {"XDG_CONFIG_HOME relative", "/home/u", "relative/config", nullptr, nullptr, nullptr,
       "/home/u/.config", "/home/u/.local/share", "/home/u/.local/state", ""},
      {"XDG_CONFIG_HOME empty", "/home/u", "", nullptr, nullptr, nullptr,
       "/home/u/.config", "/home/u/.local/share", "/home/u/.local/state", ""},
      {"XDG_CONFIG_HOME relative, HOME unset", nullptr, "relative/config", nullptr, nullptr, nullptr,
       p + "/.config", p + "/.local/share", p + "/.local/state", ""},
      {"XDG_CONFIG_HOME set, HOME relative", "relative/home", "/x/config", nullptr, nullptr, nullptr,
       "/x/config", p + "/.local/share", p + "/.local/state", ""},
      {"data, state and runtime set", "/home/u", nullptr, "/x/data", "/x/state/", "/run/user/7",
       "/home/u/.config", "/x/data", "/x/state", "/run/user/7"},
      {"data, state and runtime relative", "/home/u", nullptr, "data", "state", "run",
       "/home/u/.config", "/home/u/.local/share", "/home/u/.local/state", ""},
      {"data, state and runtime empty", "/home/u", nullptr, "", "", "",
       "/home/u/.config", "/home/u/.local/share", "/home/u/.local/state", ""},
  };
  registry::SetRegistryDirectory({});
  pelmora::SetUserDataRoot({});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::ScopedEnvironment env;
    env.Set("HOME", row.home);
    env.Set("XDG_CONFIG_HOME", row.config_home);
    env.Set("XDG_DATA_HOME", row.data_home);
    env.Set("XDG_STATE_HOME", row.state_home);
    env.Set("XDG_RUNTIME_DIR", row.runtime_dir);
    const fs::path config = fs::path(Resolve(row.config, passwd_home)) / "pelmora";
    const fs::path data = fs::path(Resolve(row.data, passwd_home)) / "pelmora";
    const fs::path state = fs::path(Resolve(row.state, passwd_home)) / "pelmora";
    const fs::path lock_folder = row.runtime.empty() ? config : fs::path(row.runtime) / "pelmora";

    EXPECT_EQ(fs::path(media::CodecChoicePath()), config / "audio_codec.conf");
    EXPECT_EQ(registry::DefaultRegistry().File(), config / "registry.json");
    EXPECT_EQ(pelmora::ConsoleSettingsFile(), config / "pelmora.conf");
    EXPECT_EQ(sys::DefaultInstanceLockFile(), lock_folder / "instance.lock");
    EXPECT_EQ(fs::path(pelmora::DailyFileLog::DefaultFolder()), state);
    EXPECT_EQ(pelmora::UserDataRoot(), data);
    EXPECT_EQ(fs::path(audio::DefaultPlaybackFile()), data / "played.wav");
  }
}

// As the user id `user`, with no HOME nor XDG variable: exits with the
// number of users that still name a place (each named on stderr).
[[noreturn]] void ExitWithUsersThatNameAPlaceAs(uid_t user) {
  testing_support::ScopedEnvironment env;
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
    env.Set(v, nullptr);
  registry::SetRegistryDirectory({});
  pelmora::SetUserDataRoot({});
  if (::setgid(user) != 0 || ::setuid(user) != 0) std::exit(100);
  bool registry_read = false;
  const bool registry_answered = registry::DefaultRegistry().Read([&](const registry::RegistryTree&) {
    registry_read = true;
  });
  const bool registry_stored = registry::DefaultRegistry().Modify([](registry::RegistryTree&) { return true; });
  const struct {
    const char* user;
    std::string place;
  } users[] = {{"codec choice", media::CodecChoicePath()},
               {"registry", registry::DefaultRegistry().File().string()},
               {"registry stores", registry_stored ? "yes" : ""},
               {"registry reads", registry_answered && registry_read ? "" : "no fresh tree"},
               {"settings file", pelmora::ConsoleSettingsFile().string()},
               {"instance lock", sys::DefaultInstanceLockFile().string()},
               {"daily log", pelmora::DailyFileLog::DefaultFolder()},
               {"recordings' root", pelmora::UserDataRoot().string()},
               {"a user's folder", pelmora::GetUserDirectory(77, pelmora::kDirP2p).empty() ? "" : "made"},
               {"played sound", audio::DefaultPlaybackFile()}};
  int named = 0;
  for (const auto& u : users) {
    if (!u.place.empty()) {
      std::fprintf(stderr, "%s: %s\n", u.user, u.place.c_str());
      ++named;
    }
  }
  std::exit(named);
}

// A container run under a bare user id: no passwd entry, no HOME. Needs root
// to become such a user.
TEST(FolderUsers, WithoutAnyHomeNoUserNamesAPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming a user without a passwd entry needs root";
  uid_t unknown = 54321;
  while (::getpwuid(unknown) != nullptr) ++unknown;
  EXPECT_EXIT(ExitWithUsersThatNameAPlaceAs(unknown), ::testing::ExitedWithCode(0), "");
}

}  // namespace
