// The soak's checks (scripts/console-soak-checks.sh), each called through
// bash with a table of what the soak may see: the programs it needs and
// tells missing, a program that ended before the checks, a loss asked for
// and never dealt, and the processes that still run where zombies wait to be
// reaped. And the soak itself stopping at its start, before it builds or
// starts anything, when xprop is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_temp_folder.h"

namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out;  // standard output and error together
};

// Single quotes for the shell.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class SoakChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source = std::getenv("PELMORA_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "ctest gives the source folder";
    source_ = source;
    folder_ = testing_support::TestTempFolder("soak-checks-");
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs a bash script (the checks sourced first unless `plain`), `input` on its standard input.
  Ran Bash(const std::string& script, const std::string& input = "", bool plain = false) {
    const fs::path file = folder_ / "script.sh";
    const fs::path in = folder_ / "input.txt";
    std::ofstream(file) << (plain ? "" : ". " + Quoted(Checks()) + "\n") << script << "\n";
    std::ofstream(in) << input;
    const std::string command = "/bin/bash " + Quoted(file.string()) + " <" + Quoted(in.string()) + " 2>&1";
    Ran ran;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return ran;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) ran.out.append(buffer, n);
    const int status = ::pclose(p);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
  }
  std::string Checks() const { return (source_ / "scripts" / "console-soak-checks.sh").string(); }
  // A folder of empty programs named `names`, to stand for PATH.
  fs::path FakePrograms(const std::set<std::string>& names) {
    const fs::path bin = folder_ / "fake-bin";
    fs::create_directories(bin);
    for (const std::string& name : names) {
      std::ofstream(bin / name) << "#!/bin/sh\n";
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    return bin;
  }
  // The programs the soak says it needs.
  std::set<std::string> SoakTools() {
    const Ran ran = Bash("for t in \"${soak_tools[@]}\"; do echo \"${t%%:*}\"; done");
    std::set<std::string> tools;
    size_t start = 0;
    for (size_t end; (end = ran.out.find('\n', start)) != std::string::npos; start = end + 1) {
      tools.insert(ran.out.substr(start, end - start));
    }
    return tools;
  }

  fs::path source_;
  fs::path folder_;
};

TEST_F(SoakChecksTest, TellsTheProgramsItNeedsThatAreMissing) {
  const std::set<std::string> all = SoakTools();
  ASSERT_TRUE(all.count("xprop")) << "the boxes are told by their window type, which xprop reads";
  ASSERT_TRUE(all.count("xdotool"));
  struct Case {
    const char* what;
    std::set<std::string> missing;
    std::string told;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"xprop", {"xprop"}, "xprop (x11-utils)\n"},
      {"xdotool and jq", {"xdotool", "jq"}, "xdotool (xdotool)\njq (jq)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::set<std::string> present;
    for (const std::string& t : all) {
      if (!c.missing.count(t)) present.insert(t);
    }
    const fs::path bin = FakePrograms(present);
    EXPECT_EQ(Bash("PATH=" + Quoted(bin.string()) + " missing_tools").out, c.told);
    fs::remove_all(bin);
  }
}

TEST_F(SoakChecksTest, AProgramThatEndedBeforeTheChecksIsAFault) {
  struct Case {
    const char* console_runs;
    const char* sim_runs;
    std::string told;
  };
  const std::string console = "the console ended before the checks (see console.log)\n";
  const std::string sim = "pelmora-sim ended before the checks (see sim.log)\n";
  const Case cases[] = {
      {"1", "1", ""},
      {"0", "1", console},
      {"1", "0", sim},
      {"0", "0", console + sim},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("console ") + c.console_runs + ", sim " + c.sim_runs);
    EXPECT_EQ(Bash(std::string("ended_before_checks ") + c.console_runs + " " + c.sim_runs).out, c.told);
  }
}

TEST_F(SoakChecksTest, ALossAskedForThatLostNothingIsAFault) {
  struct Case {
    const char* loss;
    const char* lost;
    std::string told;
  };
  const std::string none = "SOAK_LOSS is 0.2, yet the service lost no datagram\n";
  const std::string untold = "the service did not tell how many datagrams it lost\n";
  const Case cases[] = {
      {"0", "0", ""},
      {"0.0", "0", ""},
      {"0", "3", ""},
      {"0.2", "417", ""},
      {"0.2", "0", none},
      {".05", "0", "SOAK_LOSS is .05, yet the service lost no datagram\n"},
      {"0.2", "", untold},
      {"0.2", "null", untold},
      {"0", "", untold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("loss ") + c.loss + ", lost \"" + c.lost + "\"");
    EXPECT_EQ(Bash(std::string("loss_not_dealt ") + Quoted(c.loss) + " " + Quoted(c.lost)).out, c.told);
  }
}

TEST_F(SoakChecksTest, OnlyProcessesThatStillRunAreLeftBehind) {
  struct Case {
    const char* what;
    std::string ps;
    std::string told;
  };
  const Case cases[] = {
      {"nothing", "", ""},
      {"a web process not yet reaped", "  4242 Z    [WebKitWebProces] <defunct>\n", ""},
      {"a zombie session leader", "  4243 Zs   [pelmora] <defunct>\n", ""},
      {"a web process that runs", "  4244 Sl   /usr/lib/webkit/WebKitWebProcess 7 41\n",
       "4244 Sl /usr/lib/webkit/WebKitWebProcess 7 41\n"},
      {"both",
       "  4245 Z    [WebKitNetworkPr] <defunct>\n   311 R+   pelmora --extra\n",
       "311 R+ pelmora --extra\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Bash("still_running", c.ps).out, c.told);
  }
}

// The soak started where xprop cannot be found stops before it builds or
// starts a program, and says what is missing. PATH is every program of the
// machine but xprop; the soak's packages are installed already (by
// scripts/install-deps), so that its own call of install-deps changes nothing.
TEST_F(SoakChecksTest, TheSoakStopsAtItsStartWhenXpropIsMissing) {
  const fs::path bin = folder_ / "bin";
  fs::create_directories(bin);
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::error_code error;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, error)) {
      const std::string name = e.path().filename();
      if (name == "xprop" || fs::exists(fs::symlink_status(bin / name))) continue;
      fs::create_symlink(e.path(), bin / name);
    }
  }
  const fs::path build = folder_ / "build";
  const Ran ran = Bash("cd " + Quoted(folder_.string()) + " && PATH=" + Quoted(bin.string()) +
                           " SOAK_BUILD=0 BUILD_DIR=" + Quoted(build.string()) + " SOAK_MINUTES=1 " +
                           Quoted((source_ / "scripts" / "console-soak").string()),
                       "", true);
  EXPECT_EQ(ran.status, 2) << ran.out;
  EXPECT_NE(ran.out.find("missing programs: xprop (x11-utils)"), std::string::npos) << ran.out;
  EXPECT_FALSE(fs::exists(build)) << "the soak went on: " << ran.out;
}

}  // namespace
