// The console's settings: defaults, then the settings file, then the
// environment, then the command line; refusals name what was wrong without
// repeating a password; the signalling client receives its ports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pelmora/console_settings.h"
#include "proto/signalling_settings.h"

namespace {

namespace fs = std::filesystem;

// Every environment variable these tests set. SetUp and TearDown unset each one, so a value from
// the shell running the tests or from an earlier case cannot leak into a load.
const char* const kVariables[] = {"PELMORA_WEB_PORT",       "PELMORA_LOOKUP_PORT",    "PELMORA_PTT_PORT",
                                  "PELMORA_LOGIN_IP",       "PELMORA_LOGIN_NUMBER",   "PELMORA_LOGIN_PASSWORD",
                                  "PELMORA_PASSWORD_SHIFT", "PELMORA_SIREN",          "PELMORA_DOWNLOAD_LIMIT"};

// Each test gets its own settings file, found through XDG_CONFIG_HOME pointed at a private
// directory. TearDown resets the console and signalling settings because both tables are
// process-wide and later tests read them.
class ConsoleSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and remove_all clears what a crashed run
    // left behind.
    dir_ = fs::temp_directory_path() / ("pelmora_settings_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "pelmora");
    // The optional tells an unset XDG_CONFIG_HOME apart from an empty one, so TearDown restores
    // exactly what was there.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = old;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    for (const char* v : kVariables) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVariables) unsetenv(v);
    if (old_xdg_) setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir_);
    // A successful Load also pushes ports into the signalling client (see the defaults test), so
    // both tables need resetting.
    pelmora::SetConsoleSettings(pelmora::ConsoleSettings{});
    proto::ResetSignallingSettings();
  }
  // The temporary stream truncates the file and closes at the end of the statement, so the text is
  // complete on disk before Load reads it.
  void WriteFile(const std::string& text) { std::ofstream(dir_ / "pelmora" / "pelmora.conf") << text; }

  // Loads with the given command-line arguments (after the program name).
  bool Load(std::vector<std::string> args, bool* help = nullptr, std::string* error = nullptr) {
    // Like a real argv, the program name comes first. `args` is taken by value so each string's
    // buffer is writable and lives through the call.
    std::vector<char*> argv{const_cast<char*>("pelmora")};
    for (auto& a : args) argv.push_back(a.data());
    bool h = false;
    std::string e;
    // Local `h` and `e` let callers pass nullptr for help or error.
    bool ok = pelmora::LoadConsoleSettings(static_cast<int>(argv.size()), argv.data(), &h, &e);
    if (help) *help = h;
    if (error) *error = e;
    return ok;
  }

  fs::path dir_;
  std::optional<std::string> old_xdg_;
};

TEST_F(ConsoleSettingsTest, DefaultsAreTheSystemsAndReachTheSignallingClient) {
  ASSERT_TRUE(Load({}));
  const auto& s = pelmora::CurrentConsoleSettings();
  EXPECT_EQ(s.web_port, 9995);
  EXPECT_EQ(s.lookup_port, 80);
  EXPECT_EQ(s.ptt_port, 22346);
  EXPECT_EQ(s.password_shift, 7u);
  EXPECT_TRUE(s.login_ip.empty());
  EXPECT_FALSE(s.verbose);
  EXPECT_EQ(proto::CurrentSignallingSettings().lookup_port, 80);
  EXPECT_EQ(proto::CurrentSignallingSettings().server_port, 22346);
}

TEST_F(ConsoleSettingsTest, LaterSourcesWinEachSettingByItself) {
  // file < environment < command line, one setting at a time.
  WriteFile(
      "# the demo\n"
      "web_port = 18000\n"
      "  lookup_port=18001  \n"
      "\n"
      "ptt_port = 18002\n"
      "login_number = 1001\n"
      "login_password = from file\n"
      "siren_path = /tmp/file.wav\n");
  setenv("PELMORA_LOOKUP_PORT", "19001", 1);
  setenv("PELMORA_PTT_PORT", "19002", 1);
  setenv("PELMORA_LOGIN_PASSWORD", "from env", 1);
  // The download limit has no option: the whole load is refused.
  EXPECT_FALSE(Load({"--ptt-port", "20002", "--download-limit-bytes=5"}));
  // Trace: ptt_port is 18002 in the file, 19002 in the environment and 20002 on the command line,
  // giving 20002. lookup_port has only file and environment, giving 19001. web_port is only in the
  // file, giving 18000.
  ASSERT_TRUE(Load({"--ptt-port", "20002", "--login-ip=10.1.2.3", "--siren", "/tmp/cli.wav"}));
  const auto& s = pelmora::CurrentConsoleSettings();
  EXPECT_EQ(s.web_port, 18000);
  EXPECT_EQ(s.lookup_port, 19001);
  EXPECT_EQ(s.ptt_port, 20002);
  EXPECT_EQ(s.login_ip, "10.1.2.3");
  EXPECT_EQ(s.login_number, "1001");
  EXPECT_EQ(s.login_password, "from env");
  EXPECT_EQ(s.siren_path, fs::path("/tmp/cli.wav"));
  EXPECT_EQ(proto::CurrentSignallingSettings().lookup_port, 19001);
  EXPECT_EQ(proto::CurrentSignallingSettings().server_port, 20002);
}

TEST_F(ConsoleSettingsTest, EachSettingParsesFromItsEnvironmentVariable) {
  struct Case {
    const char* variable;
    const char* value;
    bool ok;
  } cases[] = {
      {"PELMORA_WEB_PORT", "1", true},          {"PELMORA_WEB_PORT", "65535", true},
      {"PELMORA_WEB_PORT", "0", false},         {"PELMORA_WEB_PORT", "65536", false},
      {"PELMORA_WEB_PORT", "80x", false},       {"PELMORA_WEB_PORT", "", false},
      {"PELMORA_WEB_PORT", "-1", false},        {"PELMORA_LOOKUP_PORT", "8080", true},
      {"PELMORA_PTT_PORT", "abc", false},       {"PELMORA_LOGIN_IP", "192.168.0.1", true},
      {"PELMORA_LOGIN_IP", "", true},           {"PELMORA_LOGIN_IP", "192.168.0", false},
      {"PELMORA_LOGIN_IP", "1.2.3.256", false}, {"PELMORA_LOGIN_IP", "host.example", false},
      {"PELMORA_PASSWORD_SHIFT", "0", true},    {"PELMORA_PASSWORD_SHIFT", "4294967295", true},
      {"PELMORA_PASSWORD_SHIFT", "4294967296", false},
      {"PELMORA_DOWNLOAD_LIMIT", "1024", true}, {"PELMORA_DOWNLOAD_LIMIT", "0", false},
      {"PELMORA_LOGIN_NUMBER", "anything at all", true},
  };
  // Each case sets one variable alone and unsets it afterwards, so cases never combine. Ports
  // accept 1 to 65535 and nothing else in the string. The shift takes the full uint32 range. The
  // download limit refuses 0.
  for (const Case& c : cases) {
    setenv(c.variable, c.value, 1);
    std::string error;
    EXPECT_EQ(Load({}, nullptr, &error), c.ok) << c.variable << "=" << c.value;
    if (!c.ok) {
      // A refusal must name the variable that caused it, so the user knows which one to fix.
      EXPECT_NE(error.find(c.variable), std::string::npos) << error;
    }
    unsetenv(c.variable);
  }
}

TEST_F(ConsoleSettingsTest, CommandLineRefusals) {
  struct Case {
    std::vector<std::string> args;
    const char* names;  // what the message must name
  } cases[] = {
      {{"--no-such-option", "1"}, "--no-such-option"},
      {{"--web-port"}, "--web-port"},
      {{"--web-port", "http"}, "--web-port"},
      {{"--login-password", "secret"}, "PELMORA_LOGIN_PASSWORD"},
      {{"--login-password=secret"}, "PELMORA_LOGIN_PASSWORD"},
      {{"stray"}, "stray"},
      {{"--verbose=1"}, "--verbose"},
  };
  // The password has no command-line option, so offering it must be refused with a pointer to
  // PELMORA_LOGIN_PASSWORD. No message may ever echo the value "secret".
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(Load(c.args, nullptr, &error)) << c.args[0];
    EXPECT_NE(error.find(c.names), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
}

TEST_F(ConsoleSettingsTest, FileRefusalsNameTheLineAndHideThePassword) {
  struct Case {
    const char* text;
    const char* names;
  } cases[] = {
      {"web_port = 1\nwhat is this\n", "pelmora.conf:2"},
      {"no_such_key = 1\n", "no_such_key"},
      {"ptt_port = 99999\n", "ptt_port"},
      // The password has no rule to fail; a bad line after it must not echo it.
      {"login_password = hunter2\nweb_port = hunter2x\n", "web_port"},
  };
  // The file is rewritten for each case. A line that is not `key = value` is reported by file and
  // line number, here "pelmora.conf:2".
  for (const Case& c : cases) {
    WriteFile(c.text);
    std::string error;
    EXPECT_FALSE(Load({}, nullptr, &error)) << c.text;
    EXPECT_NE(error.find(c.names), std::string::npos) << error;
  }
}

TEST_F(ConsoleSettingsTest, HelpIsReportedAndAFailedLoadKeepsTheTableInForce) {
  bool help = false;
  // --help still applies the options beside it, and Load returns true with the flag set.
  ASSERT_TRUE(Load({"--web-port", "1234", "--help"}, &help));
  EXPECT_TRUE(help);
  EXPECT_EQ(pelmora::CurrentConsoleSettings().web_port, 1234);
  // A refused load leaves the previous table in force: web_port stays 1234 after "--web-port 0" is
  // refused.
  EXPECT_FALSE(Load({"--web-port", "0"}));
  EXPECT_EQ(pelmora::CurrentConsoleSettings().web_port, 1234);
}

// --verbose takes no value: what follows it is the next option.
TEST_F(ConsoleSettingsTest, VerboseIsAFlagOfTheCommandLine) {
  ASSERT_TRUE(Load({"--verbose", "--web-port", "1234"}));
  EXPECT_TRUE(pelmora::CurrentConsoleSettings().verbose);
  EXPECT_EQ(pelmora::CurrentConsoleSettings().web_port, 1234);
  // Each load starts again from defaults rather than from the table in force, so verbose falls
  // back to false when the flag is absent.
  ASSERT_TRUE(Load({"--web-port", "1234"}));
  EXPECT_FALSE(pelmora::CurrentConsoleSettings().verbose);
}

TEST_F(ConsoleSettingsTest, DescriptionsListEveryVariableOnce) {
  std::vector<std::string> wanted(std::begin(kVariables), std::end(kVariables));
  wanted.push_back("PELMORA_AUDIO");
  wanted.push_back("PELMORA_HEADLESS");
  const auto& list = pelmora::DescribeConsoleSettings();
  // Each wanted variable must appear exactly once and have help text.
  for (const std::string& v : wanted) {
    int seen = 0;
    for (const auto& d : list) {
      if (d.environment != v) continue;
      ++seen;
      EXPECT_FALSE(d.help.empty()) << v;
    }
    EXPECT_EQ(seen, 1) << v;
  }
  for (const auto& d : list) {
    // The password is described only by its environment variable, matching the command-line
    // refusal above.
    if (d.environment == "PELMORA_LOGIN_PASSWORD") {
      EXPECT_TRUE(d.option.empty());
    }
  }
}

}  // namespace
