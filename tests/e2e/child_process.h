// A program the whole-program tests start and must never leave behind: each
// child runs in a process group of its own (with everything it starts), its
// standard input is /dev/null and its output goes to a file. The destructor
// ends the group (SIGTERM, then SIGKILL) and reaps the child, so a failed
// assertion anywhere still cleans up; KillAllChildGroups does it for a
// watchdog that ends the test without unwinding. Also a small deadline poll
// and an environment builder shared by those tests.
//
// Used from the test's thread (KillAllChildGroups from any). A ChildProcess
// owns its child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls done every `step` until it holds or limit passes; answers done().
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
                    std::chrono::milliseconds step = 100ms) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// This process's environment with some variables set (or, with a null
// value, removed).
inline std::vector<std::string> EnvironmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (changes.count(entry.substr(0, entry.find('='))) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Empties work and makes the folders a console run keeps its files in (the
// runtime one private, as the XDG rules want), plus any extra ones.
inline void FreshRunFolder(const std::filesystem::path& work, std::initializer_list<const char*> extra = {}) {
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  for (const char* d : {"data", "config", "runtime", "state", "cache"}) std::filesystem::create_directories(work / d);
  for (const char* d : extra) std::filesystem::create_directories(work / d);
  ::chmod((work / "runtime").c_str(), 0700);
}

// This process's environment with a run's folders (FreshRunFolder) as the
// XDG folders, then the changes applied.
inline std::vector<std::string> EnvironmentWith(const std::filesystem::path& work,
                                                std::map<std::string, std::optional<std::string>> changes) {
  const std::pair<const char*, const char*> folders[] = {{"XDG_DATA_HOME", "data"},
                                                         {"XDG_CONFIG_HOME", "config"},
                                                         {"XDG_RUNTIME_DIR", "runtime"},
                                                         {"XDG_STATE_HOME", "state"},
                                                         {"XDG_CACHE_HOME", "cache"}};
  for (const auto& [name, folder] : folders) changes.emplace(name, (work / folder).string());
  return EnvironmentWith(changes);
}

// What a whole-program test changes in the console's environment: the
// private display (no Wayland, not headless), the sound backend, the login
// dialog filled in for the simulator's demo user and, once the simulator
// runs, its ports (SimPorts).
inline std::map<std::string, std::optional<std::string>> DemoConsoleChanges(
    const std::string& display, const std::string& audio, const std::map<std::string, std::string>& ports = {}) {
  std::map<std::string, std::optional<std::string>> changes = {{"DISPLAY", display},
                                                               {"WAYLAND_DISPLAY", std::nullopt},
                                                               {"PELMORA_HEADLESS", std::nullopt},
                                                               {"PELMORA_AUDIO", audio},
                                                               {"PELMORA_LOGIN_IP", "127.0.0.1"},
                                                               {"PELMORA_LOGIN_NUMBER", "1001"},
                                                               {"PELMORA_LOGIN_PASSWORD", "demo"}};
  const std::pair<const char*, const char*> port_names[] = {
      {"PELMORA_WEB_PORT", "web"}, {"PELMORA_LOOKUP_PORT", "lookup"}, {"PELMORA_PTT_PORT", "ptt"}};
  for (const auto& [name, key] : port_names) {
    if (auto it = ports.find(key); it != ports.end()) changes[name] = it->second;
  }
  return changes;
}

// The process groups of the children still owned.
struct ChildGroups {
  std::mutex mu;
  std::set<pid_t> groups;
};
inline ChildGroups& LiveChildGroups() {
  static ChildGroups live;
  return live;
}

// Kills every child's group at once (a watchdog's last step).
inline void KillAllChildGroups() {
  std::lock_guard<std::mutex> lock(LiveChildGroups().mu);
  for (pid_t g : LiveChildGroups().groups) ::kill(-g, SIGKILL);
}

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::string> env;      // the whole environment
    std::filesystem::path output;      // stdout and stderr (appended)
    std::vector<std::pair<int, int>> keep_fds;  // (fd here, fd in the child)
  };

  explicit ChildProcess(const Options& o) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, o.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    for (const auto& [here, there] : o.keep_fds) posix_spawn_file_actions_adddup2(&files, here, there);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv, envp;
    for (const std::string& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    {
      std::lock_guard<std::mutex> lock(LiveChildGroups().mu);
      if (posix_spawn(&pid_, argv[0], &files, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
      if (pid_ > 0) LiveChildGroups().groups.insert(pid_);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
  }
  ~ChildProcess() { EndGroup(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  bool Running() {
    Reap(false);
    return pid_ > 0 && !status_;
  }
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The child's exit code once it has ended within limit (-1: ended by a
  // signal); nullopt while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    WaitFor([this] { return !Running(); }, limit, 50ms);
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  // Whether any process of the child's group is still there.
  bool GroupAlive() const { return pid_ > 0 && ::kill(-pid_, 0) == 0; }
  // Ends every process of the group and reaps the child.
  void EndGroup() {
    if (pid_ <= 0) return;
    if (GroupAlive()) {
      ::kill(-pid_, SIGTERM);
      WaitFor([this] { Reap(false); return !GroupAlive(); }, 5s, 50ms);
    }
    if (GroupAlive()) ::kill(-pid_, SIGKILL);
    Reap(true);
    std::lock_guard<std::mutex> lock(LiveChildGroups().mu);
    LiveChildGroups().groups.erase(pid_);
  }

 private:
  void Reap(bool block) {
    if (pid_ <= 0 || status_) return;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = status;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace e2e
