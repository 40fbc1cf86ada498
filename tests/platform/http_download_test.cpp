// HttpDownloadToFile: only a whole 200 body within the limits becomes the
// target; every failure leaves the folder as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http/http_get.h"
#include "tests/support/scripted_http_peer.h"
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

}  // namespace
