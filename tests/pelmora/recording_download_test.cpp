// The user's recording folders and recording downloads: where they go, which
// names are taken from a URL, and that a file counts as downloaded only when
// it arrived whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "pelmora/shell_support.h"
#include "platform/sys/text_convert.h"
#include "tests/support/scripted_http_peer.h"
#include "tools/sim/http_server.h"

namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the X's with a unique suffix and creates the folder with mode 0700. The
// destructor removes the folder and everything under it.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/pelmora-user-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- Folders -------------------------------------------------------------------

class UserDirectoryTest : public ::testing::Test {
 protected:
  // The root points at a "pelmora" folder that does not exist yet, so the tests see which folders
  // the code creates. TearDown's empty path returns root lookup to the environment, as
  // UserDataRootTest shows.
  void SetUp() override { pelmora::SetUserDataRoot(root_.path() / "pelmora"); }
  void TearDown() override { pelmora::SetUserDataRoot({}); }
  TempFolder root_;
};

TEST_F(UserDirectoryTest, EachKindHasItsFolderUnderTheUser) {
  const fs::path user = root_.path() / "pelmora" / "1234";
  // The path is root/<user id in decimal>/<kind's folder>, and the call creates it. Kinds 0 and 9
  // have no folder name and give the user's folder itself. User 0 and the largest uint32_t are
  // written in full.
  const struct {
    uint32_t user_id;
    int kind;
    fs::path expected;
  } cases[] = {
      {1234, pelmora::kDirP2p, user / "p2p"},
      {1234, pelmora::kDirTempCall, user / "tempcall"},
      {1234, pelmora::kDirDownload, user / "download"},
      {1234, 0, user},
      {1234, 9, user},
      {0, pelmora::kDirDownload, root_.path() / "pelmora" / "0" / "download"},
      {4294967295u, pelmora::kDirP2p, root_.path() / "pelmora" / "4294967295" / "p2p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    const std::wstring dir = pelmora::GetUserDirectory(c.user_id, c.kind);
    // The returned path is wide, so the expected UTF-8 path is converted before the comparison.
    EXPECT_EQ(dir, sys::Utf8ToWide(c.expected.string()));
    EXPECT_TRUE(fs::is_directory(c.expected));
    // Asking again finds the folder in place.
    EXPECT_EQ(pelmora::GetUserDirectory(c.user_id, c.kind), dir);
  }
}

// Every folder created on the way, the root included, has permission bits 0700.
TEST_F(UserDirectoryTest, CreatedFoldersAreTheUsersAlone) {
  pelmora::GetUserDirectory(77, pelmora::kDirTempCall);
  for (const fs::path& p : {root_.path() / "pelmora", root_.path() / "pelmora" / "77",
                            root_.path() / "pelmora" / "77" / "tempcall"}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

// Only the users' "download" folders are swept, and only of what a download
// cut short left; no folder is made for it.
TEST_F(UserDirectoryTest, UnfinishedDownloadsGoFromTheUsersDownloadFoldersOnly) {
  const fs::path root = root_.path() / "pelmora";
  // When the root does not exist, the sweep removes nothing and does not create the root.
  EXPECT_EQ(pelmora::RemoveLeftoverRecordingDownloads(), 0u);
  EXPECT_FALSE(fs::exists(root));

  // Only ".download-" plus six characters, directly in a numeric user's download folder, is swept.
  // A five-character suffix, any other folder, the root itself and a non-numeric user folder such
  // as "someone" are all kept.
  const fs::path gone[] = {root / "1234" / "download" / ".download-Ab12Z9", root / "7" / "download" / ".download-x1Y2z3"};
  const fs::path kept[] = {
      root / "1234" / "download" / "123.sil",          root / "1234" / "download" / ".download-Ab12Z",
      root / "1234" / "p2p" / ".download-Ab12Z9",      root / "1234" / "tempcall" / ".download-Ab12Z9",
      root / "1234" / ".download-Ab12Z9",              root / ".download-Ab12Z9",
      root / "someone" / "download" / ".download-Ab12Z9",
  };
  const auto put = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(5000, 'r');
  };
  for (const fs::path& p : gone) put(p);
  for (const fs::path& p : kept) put(p);
  // The sweep returns how many files it removed: the two in gone.
  EXPECT_EQ(pelmora::RemoveLeftoverRecordingDownloads(), 2u);
  for (const fs::path& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST(UserDataRootTest, FollowsXdgDataHomeElseTheHomeFolder) {
  // The starting values are saved and put back at the end, so later tests see the environment they
  // began with.
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const std::string xdg = saved_xdg ? saved_xdg : "";
  const char* saved_home = std::getenv("HOME");
  const std::string home = saved_home ? saved_home : "";

  setenv("HOME", "/home/someone", 1);
  setenv("XDG_DATA_HOME", "/data/xdg", 1);
  // An absolute XDG_DATA_HOME gives <XDG_DATA_HOME>/pelmora. A relative or unset one falls back to
  // $HOME/.local/share/pelmora.
  EXPECT_EQ(pelmora::UserDataRoot(), fs::path("/data/xdg/pelmora"));
  setenv("XDG_DATA_HOME", "relative/xdg", 1);  // not absolute: ignored
  EXPECT_EQ(pelmora::UserDataRoot(), fs::path("/home/someone/.local/share/pelmora"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(pelmora::UserDataRoot(), fs::path("/home/someone/.local/share/pelmora"));
  // An explicit root overrides both variables, and an empty path goes back to the environment.
  pelmora::SetUserDataRoot("/elsewhere");
  EXPECT_EQ(pelmora::UserDataRoot(), fs::path("/elsewhere"));
  pelmora::SetUserDataRoot({});

  if (saved_xdg) setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  if (saved_home) setenv("HOME", home.c_str(), 1);
}

// --- Names from URLs ------------------------------------------------------------

TEST(PlainFileNameTest, TakesTheLastSegmentOnlyWhenItIsAPlainName) {
  // The query and fragment are dropped and the last path segment is taken. Percent escapes are not
  // decoded, so %2F is no separator. "..." is a name, but "." and ".." are not. A trailing slash,
  // no path, a backslash, a control byte or an empty URL gives nothing. A bare "a.sil" is taken as
  // it is.
  const struct {
    const char* url;
    std::optional<std::string> name;
  } cases[] = {
      {"http://host/rec/a.sil", "a.sil"},
      {"https://host:9995/rec/a.sil?x=1#part", "a.sil"},
      {"http://host/get?file=x/y.sil", "get"},
      {"a.sil", "a.sil"},
      {"http://host/a%2F..%2Fb.sil", "a%2F..%2Fb.sil"},  // stays one literal name
      {"http://host/...", "..."},
      {"http://host/rec/", std::nullopt},
      {"http://host", std::nullopt},
      {"http://host/..", std::nullopt},
      {"http://host/rec/.", std::nullopt},
      {"http://host/rec/..?x=1", std::nullopt},
      {"http://host/rec\\..\\a.sil", std::nullopt},
      {"http://host/a\x01.sil", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(pelmora::PlainFileNameOfUrl(c.url), c.name);
  }
}

TEST(PlainFileNameTest, WideNames) {
  // Non-ASCII letters, spaces and names starting with ".." are accepted. An empty name, "." and
  // "..", either slash, a newline and DEL are refused.
  for (const wchar_t* good : {L"123.sil", L"..x", L"录音.sil", L"a b"}) EXPECT_TRUE(pelmora::IsPlainFileName(good)) << good;
  for (const wchar_t* bad : {L"", L".", L"..", L"a/b", L"..\\x", L"a\nb", L"a\x7f"}) {
    EXPECT_FALSE(pelmora::IsPlainFileName(bad)) << bad;
  }
}

// --- Downloads --------------------------------------------------------------------

constexpr size_t kLimit = 1 << 20;

class RecordingDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    // The server is asked for port 0, and Url reads the real port back through port().
    server_ = std::make_unique<sim::HttpServer>(sim::HttpServer::Options{"127.0.0.1", 0});
    server_->Handle("/rec/123.sil", [](const sim::HttpRequest&) {
      return sim::HttpResponse{200, "application/octet-stream", "#!SILK_V3 voice", {}};
    });
    ASSERT_TRUE(server_->Start());
    dir_ = sys::Utf8ToWide(folder_.path().string());
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  bool FolderEmpty() const { return fs::is_empty(folder_.path()); }

  TempFolder folder_;
  std::wstring dir_;
  std::unique_ptr<sim::HttpServer> server_;
};

TEST_F(RecordingDownloadTest, FetchesOnceThenUsesTheKeptFile) {
  const pelmora::DownloadOutcome first = pelmora::DownloadRecording(Url("/rec/123.sil"), dir_, kLimit);
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.path, dir_ + L"/123.sil");
  EXPECT_EQ(ReadFile(folder_.path() / "123.sil"), "#!SILK_V3 voice");

  // The kept file is found by its name alone, so the URL with a different query is answered
  // without a second request.
  server_->Stop();  // the second request must not need the network
  const pelmora::DownloadOutcome again = pelmora::DownloadRecording(Url("/rec/123.sil?fresh=1"), dir_, kLimit);
  EXPECT_EQ(again.path, first.path);
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(RecordingDownloadTest, RefusedRequestsFetchNothingAndLeaveNoFile) {
  // A folder named folder.sil blocks that name, so the case below that asks for it must fail
  // before any request.
  fs::create_directory(folder_.path() / "folder.sil");
  const struct {
    const char* name;
    std::string url;
    std::wstring dir;
    size_t limit;
    // Only the 404 and the over-limit cases reach the server. The checks on name, scheme, folder
    // and address all happen before any request.
    bool reaches_server;
    const char* error_part;
  } cases[] = {
      {"not found", Url("/rec/404.sil"), dir_, kLimit, true, "status 404"},
      {"over the limit", Url("/rec/123.sil"), dir_, 8, true, "too large"},
      {"no file name", Url("/rec/"), dir_, kLimit, false, "no plain file"},
      {"parent folder", Url("/rec/.."), dir_, kLimit, false, "no plain file"},
      {"not http", "ftp://127.0.0.1/rec/123.sil", dir_, kLimit, false, "not acceptable"},
      {"a folder in the way", Url("/rec/folder.sil"), dir_, kLimit, false, "not a file"},
      {"no folder", Url("/rec/123.sil"), L"", kLimit, false, "no folder"},
      {"no url", "", dir_, kLimit, false, "no recording address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_->Requests().size();
    const pelmora::DownloadOutcome outcome = pelmora::DownloadRecording(c.url, c.dir, c.limit);
    EXPECT_EQ(outcome.path, L"");
    EXPECT_NE(outcome.error.find(c.error_part), std::string::npos) << outcome.error;
    EXPECT_EQ(server_->Requests().size(), before + (c.reaches_server ? 1 : 0));
    // The only entry is the blocking folder, so no case left a file or a partial download behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);  // the folder only
  }
}

TEST_F(RecordingDownloadTest, BrokenTransferDoesNotCountAsDownloaded) {
  {
    testing_support::ScriptedHttpPeer cut([](testing_support::ScriptedConnection& conn) {
      // The peer promises 1000 bytes, sends only 14 and then ends.
      if (conn.ReadRequest()) conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n#!SILK_V3 half");
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(cut.port()) + "/rec/123.sil";
    EXPECT_EQ(pelmora::DownloadRecording(url, dir_, kLimit).path, L"");
    // A cut transfer leaves no file at all, not even its partial part.
    EXPECT_TRUE(FolderEmpty());
  }
  // The next request fetches it again, whole.
  const pelmora::DownloadOutcome retry = pelmora::DownloadRecording(Url("/rec/123.sil"), dir_, kLimit);
  EXPECT_EQ(retry.path, dir_ + L"/123.sil");
  EXPECT_EQ(ReadFile(folder_.path() / "123.sil"), "#!SILK_V3 voice");
}

TEST_F(RecordingDownloadTest, SlowServerEndsAtTheDeadline) {
  testing_support::ScriptedHttpPeer slow([](testing_support::ScriptedConnection& conn) {
    if (!conn.ReadRequest() || !conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
    // After the headers, one byte arrives every 50 ms until the client goes away.
    while (conn.Send("s") && !conn.ClientGone(std::chrono::milliseconds(50))) {
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(slow.port()) + "/rec/123.sil";
  // Bytes keep coming every 50 ms, so an idle timeout would never fire. The 300 ms passed here
  // must bound the whole transfer for the call to end.
  const pelmora::DownloadOutcome outcome =
      pelmora::DownloadRecording(url, dir_, kLimit, std::chrono::milliseconds(300));
  EXPECT_EQ(outcome.path, L"");
  EXPECT_NE(outcome.error.find("timed out"), std::string::npos) << outcome.error;
  EXPECT_TRUE(FolderEmpty());
}

}  // namespace
