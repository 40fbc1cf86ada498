// Sets and removes environment variables for one test and puts back what was
// there before when it goes out of scope, so that the test's environment does
// not reach the tests that run after it in the same process.
// Thread: the test's, while no other thread reads the environment.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  // value null: removes the variable.
  void Set(const std::string& name, const char* value) {
    Save(name);
    if (value != nullptr) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

// Expected folders in the tables of folder tests name the user's passwd home
// by this mark; ResolvePasswdHome puts the real one in.
inline constexpr const char* kPasswdHome = "<passwd home>";

inline std::string PasswdHome() {
  const struct passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

inline std::string ResolvePasswdHome(std::string expected, const std::string& passwd_home) {
  if (expected.rfind(kPasswdHome, 0) == 0) expected.replace(0, std::string(kPasswdHome).size(), passwd_home);
  return expected;
}

}  // namespace testing_support
