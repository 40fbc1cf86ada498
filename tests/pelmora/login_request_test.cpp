// The login request against the local web server: the shift and its
// encoding as the server reads them back, the reply's length rules, and the
// failures that never got a reply.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "tests/support/reserved_tcp_port.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "pelmora/shell_support.h"
#include "platform/sys/text_convert.h"
#include "platform/sys/udp_socket.h"
#include "tests/support/scripted_http_peer.h"
#include "tools/sim/http_server.h"

namespace {

using pelmora::LoginVerdict;

// Each password byte has this constant added on top of its position, so byte 0 of "a" becomes 'a'
// + 7.
constexpr uint32_t kShift = 7;
// A 10-second deadline for the whole call and a 64 KiB reply cap; the 100000-byte reply below goes
// past the cap and is still judged Accepted.
constexpr http::HttpLimits kLimits{std::chrono::seconds(10), 64 * 1024};

// The query value of key, decoded by libcurl (an independent decoder).
std::string QueryValue(const std::string& target, const std::string& key) {
  const size_t start = target.find(key + "=");
  if (start == std::string::npos) return "<missing>";
  const size_t from = start + key.size() + 1;
  // The value runs to the next '&', or to the end when there is none: npos minus from is still
  // larger than what is left. With "name=1001&password=x", raw is "1001".
  const std::string raw = target.substr(from, target.find('&', from) - from);
  int length = 0;
  // The decoded length is passed on to the string constructor, so %00 and other raw bytes survive
  // as they are rather than ending the string.
  char* decoded = curl_easy_unescape(nullptr, raw.c_str(), static_cast<int>(raw.size()), &length);
  std::string out(decoded, static_cast<size_t>(length));
  curl_free(decoded);
  return out;
}

// What the web server does to the shifted bytes.
std::string Unshift(const std::string& shifted, uint32_t shift) {
  std::string out = shifted;
  // Undoes the shift by subtracting position and constant with the same modulo-256 wrap, so a byte
  // 'a' + 8 at position 1 comes back as 'a'.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) - i - shift);
  return out;
}

TEST(ShiftPasswordTest, ShiftsEachByteByItsPositionAndTheConstant) {
  // Positions 0, 1 and 2 add 7, 8 and 9; 0xff + 9 = 264 wraps to 8.
  const std::string shifted = pelmora::ShiftPassword("aa\xff", kShift);
  ASSERT_EQ(shifted.size(), 3u);
  EXPECT_EQ(static_cast<unsigned char>(shifted[0]), 'a' + 7);
  EXPECT_EQ(static_cast<unsigned char>(shifted[1]), 'a' + 8);  // equal neighbours differ by one
  EXPECT_EQ(static_cast<unsigned char>(shifted[2]), (0xff + 2 + 7) % 256);

  // The expected last byte 'x' + 98 + 7 makes position 98 the last one, so the longest accepted
  // password is 99 bytes, as the limit test below also shows; 120 + 105 stays under 256, so
  // nothing wraps.
  const std::string longest(pelmora::kMaxPasswordBytes, 'x');
  const std::string all = pelmora::ShiftPassword(longest, kShift);
  ASSERT_EQ(all.size(), pelmora::kMaxPasswordBytes);
  EXPECT_EQ(static_cast<unsigned char>(all.back()), 'x' + 98 + 7);
}

TEST(LoginRequestObjectTest, EncodesBothValuesAndKeepsTheUnreservedOnes) {
  // Letters, digits and "-._~" pass through unencoded.
  EXPECT_EQ(pelmora::LoginRequestObject("1001", "Az09-._~"),
            "/home/login/pclogin?name=1001&password=Az09-._~&lgtype=index");
  // Name and password are encoded alike: space, '&', '=', '#' and '%' as escapes, and raw bytes
  // such as 0x01 and 0xFE as uppercase hex.
  EXPECT_EQ(pelmora::LoginRequestObject("10 01&x=1", std::string("a&b=c#d\x01\xfe%")),
            "/home/login/pclogin?name=10%2001%26x%3D1&password=a%26b%3Dc%23d%01%FE%25&lgtype=index");
}

TEST(JudgeLoginReplyTest, LengthAloneDecides) {
  const struct {
    size_t length;
    LoginVerdict verdict;
  } cases[] = {
      {45, LoginVerdict::WrongPassword}, {44, LoginVerdict::Accepted}, {46, LoginVerdict::Accepted},
      {58, LoginVerdict::EmptyFields},   {40, LoginVerdict::Expired},  {0, LoginVerdict::Accepted},
  };
  // Only the exact lengths 45, 58 and 40 refuse; their neighbours 44 and 46 and an empty reply are
  // accepted, and the '{' content plays no part.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(pelmora::JudgeLoginReply(std::string(c.length, '{')), c.verdict);
  }
  EXPECT_EQ(pelmora::LoginVerdictText(LoginVerdict::WrongPassword), L"Wrong username or password!");
  EXPECT_EQ(pelmora::LoginVerdictText(LoginVerdict::EmptyFields), L"User Name or Password Can Not Be Empty!");
  EXPECT_EQ(pelmora::LoginVerdictText(LoginVerdict::Expired), L"User Has Been Expired!");
  EXPECT_EQ(pelmora::LoginVerdictText(LoginVerdict::Accepted), L"");
}

TEST(WipeSecretTest, OverwritesTheWholeBufferItKeeps) {
  std::string secret(40, 's');
  const char* buffer = secret.data();
  const size_t capacity = secret.capacity();
  pelmora::WipeSecret(secret);
  EXPECT_TRUE(secret.empty());
  // Reading the bytes up to capacity only means something while the string keeps its old buffer,
  // so the assertion stops the test if the buffer moved.
  ASSERT_EQ(secret.data(), buffer);  // clear keeps the buffer, so it can be read here
  // Every byte up to capacity must be zero, not only the 40 that were in use.
  for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << i;

  std::wstring wide(40, L'w');
  const wchar_t* wbuffer = wide.data();
  const size_t wcapacity = wide.capacity();
  pelmora::WipeSecret(wide);
  ASSERT_EQ(wide.data(), wbuffer);
  for (size_t i = 0; i < wcapacity; ++i) ASSERT_EQ(wbuffer[i], L'\0') << i;
}

class LoginServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings from the environment are cleared so the loopback request goes straight to the
    // test server.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    // Port 0 lets the server pick a free port, read back later through port().
    server_ = std::make_unique<sim::HttpServer>(sim::HttpServer::Options{"127.0.0.1", 0});
    // The handler reads status_ and reply_length_ at each request, so a test can change them
    // between logins.
    server_->Handle("/home/login/pclogin", [this](const sim::HttpRequest&) {
      return sim::HttpResponse{status_, "text/html", std::string(reply_length_, 'r'), {}};
    });
    ASSERT_TRUE(server_->Start());
  }
  pelmora::LoginResult Login(const std::wstring& password, uint16_t port = 0) {
    return pelmora::SendLoginRequest(L"127.0.0.1", port != 0 ? port : server_->port(), L"1001", password, kShift,
                                     kLimits);
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  std::unique_ptr<sim::HttpServer> server_;
  int status_ = 200;
  // Ten bytes is none of the refusal lengths, so a login with the defaults is Accepted.
  size_t reply_length_ = 10;
};

TEST_F(LoginServerTest, ServerReadsBackTheNumberAndThePassword) {
  // The password holds a non-ASCII letter and characters that are special in a query. The server
  // sees them shifted after UTF-8 conversion, so the 'ä' is shifted as two separate bytes.
  const std::wstring password = L"pä ss&=#1";
  const pelmora::LoginResult result = Login(password);
  EXPECT_EQ(result.verdict, LoginVerdict::Accepted);
  EXPECT_EQ(result.http_status, 200);
  EXPECT_EQ(result.server, Server());
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(QueryValue(requests[0].target, "name"), "1001");
  EXPECT_EQ(Unshift(QueryValue(requests[0].target, "password"), kShift), "p\xc3\xa4 ss&=#1");
  EXPECT_EQ(QueryValue(requests[0].target, "lgtype"), "index");
}

TEST_F(LoginServerTest, ReceivedRepliesAreJudgedByLengthAndStatus) {
  const struct {
    int status;
    size_t length;
    LoginVerdict verdict;
  } cases[] = {
      {200, 44, LoginVerdict::Accepted},   {200, 45, LoginVerdict::WrongPassword},
      {200, 46, LoginVerdict::Accepted},   {200, 58, LoginVerdict::EmptyFields},
      {200, 40, LoginVerdict::Expired},    {200, 0, LoginVerdict::Accepted},
      {200, 100000, LoginVerdict::Accepted},  // over the cap: longer than every refusal
      {404, 45, LoginVerdict::HttpError},  {500, 10, LoginVerdict::HttpError},
  };
  // The same lengths as in the judging test, but the reply now comes through the server. Any
  // status other than 200 gives HttpError, even with the refusal length 45.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.length));
    status_ = c.status;
    reply_length_ = c.length;
    const pelmora::LoginResult result = Login(L"pw");
    EXPECT_EQ(result.verdict, c.verdict);
    EXPECT_EQ(result.http_status, c.status);
  }
  // Status 500 stays set for the next login, whose text names the server as host:port.
  status_ = 500;
  EXPECT_EQ(pelmora::LoginResultText(Login(L"pw")),
            L"The login server " + sys::Utf8ToWide(Server()) + L" answered with HTTP status 500.");
}

TEST_F(LoginServerTest, NoReplyIsAFailedLoginNamingTheServer) {
  pelmora::LoginResult refused;
  uint16_t free_port = 0;
  {
    testing_support::ReservedTcpPort nobody;
    ASSERT_TRUE(nobody.ok());
    free_port = nobody.port();
    // The login runs inside the block while the reserved port is still held, and nothing answers
    // on it.
    refused = Login(L"pw", free_port);
  }
  EXPECT_EQ(refused.verdict, LoginVerdict::ServerUnreachable);
  EXPECT_EQ(refused.http_status, 0);
  EXPECT_EQ(pelmora::LoginResultText(refused),
            L"The login server 127.0.0.1:" + std::to_wstring(free_port) + L" could not be reached (could not connect).");

  // A reply that never finishes ends at the call's deadline.
  testing_support::ScriptedHttpPeer slow([](testing_support::ScriptedConnection& conn) {
    if (!conn.ReadRequest() || !conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 45\r\n\r\n")) return;
    // Sends one byte, then waits up to 50 ms. Bytes keep coming well inside the 300 ms limit, so
    // only a deadline on the whole call can end the request; without one, all 45 bytes would
    // arrive and the reply would be judged.
    while (conn.Send("r") && !conn.ClientGone(std::chrono::milliseconds(50))) {
    }
  });
  const pelmora::LoginResult late = pelmora::SendLoginRequest(L"127.0.0.1", slow.port(), L"1001", L"pw", kShift,
                                                              {std::chrono::milliseconds(300), 64 * 1024});
  EXPECT_EQ(late.verdict, LoginVerdict::ServerUnreachable);
  EXPECT_EQ(late.reason, "timed out");
}

TEST_F(LoginServerTest, PasswordOverTheLimitInBytesIsRefusedUnsent) {
  // Ninety-nine ASCII bytes are at the limit and get sent; 100 are refused before any request, so
  // the request count stays at 1.
  EXPECT_EQ(Login(std::wstring(99, L'x')).verdict, LoginVerdict::Accepted);
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(Login(std::wstring(100, L'x')).verdict, LoginVerdict::PasswordTooLong);
  // 34 characters of three UTF-8 bytes each make 102 bytes, so the limit counts bytes after
  // conversion, not characters.
  EXPECT_EQ(Login(std::wstring(34, L'€')).verdict, LoginVerdict::PasswordTooLong);  // 102 bytes in UTF-8
  EXPECT_EQ(server_->Requests().size(), 1u);
  // The refusal text names the limit, and this call sends nothing either.
  EXPECT_NE(pelmora::LoginResultText(Login(std::wstring(100, L'x'))).find(L"99"), std::wstring::npos);
}

}  // namespace
