// HttpDownloadToFile: only a whole 200 body within the limits, on the disk,
// becomes the target; every failure leaves the folder as it was; what a
// download cut short by the end of its process left is removed at the next
// start, and nothing else is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_get.h"
#include "tests/support/scripted_http_peer.h"
#include "tests/support/wait_until.h"
#include "tools/sim/http_server.h"

namespace {

namespace fs = std::filesystem;

constexpr http::HttpLimits kLimits{std::chrono::seconds(10), 1 << 20};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What an open file holds, read through its descriptor.
std::string ReadOpenFile(int fd) {
  std::string bytes;
  char piece[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, piece, sizeof piece, at);
    if (n <= 0) return bytes;
    bytes.append(piece, static_cast<size_t>(n));
    at += n;
  }
}

bool IsFolder(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

class HttpDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    char pattern[] = "/tmp/pelmora-download-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    server_ = std::make_unique<sim::HttpServer>(sim::HttpServer::Options{"127.0.0.1", 0});
    server_->Handle("/rec/a.sil", [](const sim::HttpRequest&) {
      return sim::HttpResponse{200, "application/octet-stream", std::string("#!SILK\0\1\2", 10), {}};
    });
    server_->Handle("/rec/moved.sil", [](const sim::HttpRequest&) {
      return sim::HttpResponse{302, "text/html", "moved", {{"Location", "/rec/a.sil"}}};
    });
    server_->Handle("/rec/empty.sil", [](const sim::HttpRequest&) { return sim::HttpResponse{204, "text/plain", "", {}}; });
    server_->Handle("/rec/big.sil", [](const sim::HttpRequest&) {
      return sim::HttpResponse{200, "application/octet-stream", std::string(4096, 'b'), {}};
    });
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  fs::path dir_;
  std::unique_ptr<sim::HttpServer> server_;
};

TEST_F(HttpDownloadTest, WholeBodyBecomesTheTargetAndNothingElseStays) {
  const fs::path target = dir_ / "a.sil";
  const http::HttpReply reply = http::HttpDownloadToFile(Url("/rec/a.sil"), target, kLimits);
  ASSERT_TRUE(reply.ok()) << http::DescribeHttpFailure(reply.failure);
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.empty());
  EXPECT_EQ(ReadFile(target), std::string("#!SILK\0\1\2", 10));
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{"a.sil"});

  // Redirects are followed to the file.
  ASSERT_TRUE(http::HttpDownloadToFile(Url("/rec/moved.sil"), dir_ / "b.sil", kLimits).ok());
  EXPECT_EQ(ReadFile(dir_ / "b.sil"), std::string("#!SILK\0\1\2", 10));
}

TEST_F(HttpDownloadTest, FailuresLeaveNoFileAndKeepAnOldTarget) {
  struct Case {
    const char* name;
    std::string path;
    http::HttpLimits limits;
    http::HttpFailure failure;
    int status;
  };
  const Case cases[] = {
      {"not found", "/rec/missing.sil", kLimits, http::HttpFailure::kStatus, 404},
      {"no content", "/rec/empty.sil", kLimits, http::HttpFailure::kStatus, 204},
      {"over the cap", "/rec/big.sil", {std::chrono::seconds(10), 4095}, http::HttpFailure::kTooLarge, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path fresh = dir_ / "fresh.sil";
    const http::HttpReply reply = http::HttpDownloadToFile(Url(c.path), fresh, c.limits);
    EXPECT_EQ(reply.failure, c.failure);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(Listing(dir_).empty());

    const fs::path old = dir_ / "old.sil";
    std::ofstream(old) << "old";
    EXPECT_FALSE(http::HttpDownloadToFile(Url(c.path), old, c.limits).ok());
    EXPECT_EQ(ReadFile(old), "old");
    EXPECT_EQ(Listing(dir_), std::vector<std::string>{"old.sil"});
    fs::remove(old);
  }
}

TEST_F(HttpDownloadTest, TransferCutOffHalfWayLeavesNoFile) {
  testing_support::ScriptedHttpPeer peer([](testing_support::ScriptedConnection& conn) {
    if (conn.ReadRequest()) conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'h'));
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/rec/half.sil";
  const http::HttpReply reply = http::HttpDownloadToFile(url, dir_ / "half.sil", kLimits);
  EXPECT_EQ(reply.failure, http::HttpFailure::kTransfer);
  EXPECT_TRUE(Listing(dir_).empty());
}

TEST_F(HttpDownloadTest, RefusesOtherSchemesAndAddressesWithoutHost) {
  const std::string port = std::to_string(server_->port());
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1:" + port + "/rec/a.sil",
                                "127.0.0.1:" + port + "/rec/a.sil", "http://", "",
                                "http://127.0.0.1:" + port + "/rec/a.sil\r\nX: 1"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(http::HttpDownloadToFile(url, dir_ / "a.sil", kLimits).failure, http::HttpFailure::kRefused);
  }
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(Listing(dir_).empty());
}

TEST_F(HttpDownloadTest, CredentialsInTheAddressAreNeverSent) {
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server_->port()) + "/rec/a.sil";
  ASSERT_TRUE(http::HttpDownloadToFile(url, dir_ / "a.sil", kLimits).ok());
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  EXPECT_EQ(requests[0].target, "/rec/a.sil");
}

TEST_F(HttpDownloadTest, MissingFolderIsAFileFailureWithoutARequest) {
  const http::HttpReply reply = http::HttpDownloadToFile(Url("/rec/a.sil"), dir_ / "gone" / "a.sil", kLimits);
  EXPECT_EQ(reply.failure, http::HttpFailure::kFile);
  EXPECT_TRUE(server_->Requests().empty());
}

// The body is on the disk before it takes its name, and the rename is made
// durable after it: the file sync sees the whole body and no target yet, the
// folder sync sees the target in place.
TEST_F(HttpDownloadTest, TheBodyReachesTheDiskBeforeItTakesItsName) {
  const fs::path target = dir_ / "a.sil";
  std::vector<std::string> events;
  http::DownloadFileCalls calls;
  calls.sync_file = [&](int fd) {
    events.push_back("sync file");
    EXPECT_FALSE(IsFolder(fd));
    EXPECT_EQ(ReadOpenFile(fd), std::string("#!SILK\0\1\2", 10));
    EXPECT_FALSE(fs::exists(target));
    return ::fsync(fd);
  };
  calls.sync_folder = [&](int fd) {
    events.push_back("sync folder");
    EXPECT_TRUE(IsFolder(fd));
    EXPECT_EQ(ReadFile(target), std::string("#!SILK\0\1\2", 10));
    return ::fsync(fd);
  };
  ASSERT_TRUE(http::HttpDownloadToFile(Url("/rec/a.sil"), target, kLimits, calls).ok());
  EXPECT_EQ(events, (std::vector<std::string>{"sync file", "sync folder"}));
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{"a.sil"});
}

// A body that did not reach the disk never takes the name (it would count as
// downloaded for good); a lost folder sync only risks the rename, so the
// whole file stands.
TEST_F(HttpDownloadTest, AFailedSyncOfTheBodyFailsTheDownloadAndLeavesNoFile) {
  const auto fail = [](int) {
    errno = EIO;
    return -1;
  };
  const auto sync = [](int fd) { return ::fsync(fd); };
  const struct Case {
    const char* name;
    http::DownloadFileCalls calls;
    bool ok;
  } cases[] = {
      {"the file's sync fails", {fail, sync}, false},
      {"the folder's sync fails", {sync, fail}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path fresh = dir_ / "fresh.sil";
    const http::HttpReply reply = http::HttpDownloadToFile(Url("/rec/a.sil"), fresh, kLimits, c.calls);
    EXPECT_EQ(reply.status, 200);
    if (c.ok) {
      EXPECT_TRUE(reply.ok());
      EXPECT_EQ(ReadFile(fresh), std::string("#!SILK\0\1\2", 10));
      EXPECT_EQ(Listing(dir_), std::vector<std::string>{"fresh.sil"});
      fs::remove(fresh);
      continue;
    }
    EXPECT_EQ(reply.failure, http::HttpFailure::kFile);
    EXPECT_TRUE(Listing(dir_).empty());

    const fs::path old = dir_ / "old.sil";
    std::ofstream(old) << "old";
    EXPECT_EQ(http::HttpDownloadToFile(Url("/rec/a.sil"), old, kLimits, c.calls).failure, http::HttpFailure::kFile);
    EXPECT_EQ(ReadFile(old), "old");
    EXPECT_EQ(Listing(dir_), std::vector<std::string>{"old.sil"});
    fs::remove(old);
  }
}

TEST(DownloadTempName, OnlyThePrefixAndSixLettersOrDigits) {
  const struct {
    const char* name;
    bool temp;
  } cases[] = {
      {".download-Ab12Z9", true},   {".download-000000", true},  {".download-Ab12Z", false},
      {".download-Ab12Z90", false}, {".download-Ab1_Z9", false}, {".download-Ab1.Z9", false},
      {"x.download-Ab12Z9", false}, {".Download-Ab12Z9", false}, {"download-Ab12Z9", false},
      {".download-", false},        {"", false},                 {".download-Ab12\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::IsDownloadTempName(c.name), c.temp) << c.name;
}

// What a killed download left (an unlocked temporary file) goes; a download
// still running (its file locked, here or in another process), other names,
// and whatever is not a plain file in the folder itself, stay.
TEST_F(HttpDownloadTest, LeftoversGoAndEverythingElseStays) {
  const auto put = [&](const fs::path& path, size_t size) { std::ofstream(path) << std::string(size, 'r'); };
  put(dir_ / ".download-Ab12Z9", 5000);
  put(dir_ / ".download-000000", 0);
  const std::vector<std::string> kept_files = {"a.sil", ".download-Ab12Z", ".download-Ab12Z90", ".download-Ab1_Z9",
                                               "x.download-Ab12Z9", ".Download-Ab12Z9", ".download-busy12"};
  for (const std::string& name : kept_files) put(dir_ / name, 10);
  fs::create_directory(dir_ / ".download-dir123");
  fs::create_directory(dir_ / "sub");
  put(dir_ / "sub" / ".download-sub123", 10);
  fs::create_directory(dir_ / "elsewhere");
  put(dir_ / "elsewhere" / "linked.sil", 10);
  fs::create_symlink(dir_ / "elsewhere" / "linked.sil", dir_ / ".download-lnk123");
  ASSERT_EQ(::mkfifo((dir_ / ".download-fifo12").c_str(), 0600), 0);
  // A running download holds its file's lock.
  const int busy = ::open((dir_ / ".download-busy12").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(http::RemoveLeftoverDownloads(dir_), 2u);
  ::close(busy);

  std::vector<std::string> expected = kept_files;
  for (const char* name : {".download-dir123", "sub", "elsewhere", ".download-lnk123", ".download-fifo12"}) {
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listing(dir_), expected);
  EXPECT_TRUE(fs::exists(dir_ / "sub" / ".download-sub123"));
  EXPECT_EQ(ReadFile(dir_ / "elsewhere" / "linked.sil"), std::string(10, 'r'));

  EXPECT_EQ(http::RemoveLeftoverDownloads(dir_ / "gone"), 0u);
}

// A sweep while a download runs, in the same moments as a console starting
// beside one still ending, leaves its temporary file, and the download ends
// whole.
TEST_F(HttpDownloadTest, ARunningDownloadKeepsItsFileThroughASweep) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> requested{false};
  testing_support::ScriptedHttpPeer peer([&](testing_support::ScriptedConnection& conn) {
    if (!conn.ReadRequest()) return;
    requested = true;
    if (!conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234")) return;
    if (released.wait_for(testing_support::kPatience) == std::future_status::ready) conn.Send("56789");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/rec/slow.sil";
  http::HttpReply reply;
  std::thread download([&] { reply = http::HttpDownloadToFile(url, dir_ / "slow.sil", kLimits); });

  // No assertion stops the case before the download is let go and joined.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return requested.load(); }));
  const std::vector<std::string> during = Listing(dir_);
  EXPECT_EQ(http::RemoveLeftoverDownloads(dir_), 0u);
  EXPECT_EQ(Listing(dir_), during);
  EXPECT_EQ(during.size(), 1u);
  for (const std::string& name : during) EXPECT_TRUE(http::IsDownloadTempName(name)) << name;

  release.set_value();
  download.join();
  EXPECT_TRUE(reply.ok()) << http::DescribeHttpFailure(reply.failure);
  EXPECT_EQ(ReadFile(dir_ / "slow.sil"), "0123456789");
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{"slow.sil"});
}

}  // namespace
