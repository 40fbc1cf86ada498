// The demo service's login: the password's un-shift, the query decoding and
// the answers' lengths, which alone tell the console how a login went.
#include "tools/sim/login_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/http_get.h"

namespace {

// Replies of the local web server are small and quick.
const http::HttpLimits kTestLimits{std::chrono::seconds(10), 16u << 20};

// The console's side of the shift, written out here: out[i] = in[i] + i + shift.
std::string Shift(const std::string& in, uint32_t shift) {
  std::string out = in;
  // Each byte gets its position plus the shift added, and the char cast wraps the sum mod 256;
  // e.g. "aa" with shift 7 becomes 0x61+0+7=0x68 and 0x61+1+7=0x69.
  for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<char>(static_cast<unsigned char>(in[i]) + i + shift);
  return out;
}

// Every byte is escaped, letters too, so shifted bytes that land on '&', '=', '%' or above 0x7F
// travel through the query unchanged.
std::string Encode(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(UnshiftPassword, UndoesThePositionShiftAcrossTheByteRange) {
  struct Case {
    std::string password;
    uint32_t shift;
  };
  const std::vector<Case> cases = {
      {"demo", 7}, {"aa", 7}, {"\xF9\xFE\xFF", 7}, {"pass word", 0}, {"ÄÖü€", 255}, {std::string(99, 'z'), 7}};
  for (const Case& c : cases) {
    EXPECT_EQ(sim::UnshiftPassword(Shift(c.password, c.shift), c.shift), c.password) << c.password;
  }
  // A fixed vector independent of Shift: 0x68-0-7 and 0x69-1-7 both give 'a'.
  EXPECT_EQ(sim::UnshiftPassword(std::string("\x68\x69", 2), 7), "aa");
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(sim::PercentDecode("%41%62c"), "Abc");
  // '+' stays a plus sign; it is not read as a space.
  EXPECT_EQ(sim::PercentDecode("a+b"), "a+b");
  EXPECT_EQ(sim::PercentDecode("%00%ff"), std::string("\0\xff", 2));
  // A truncated, bare or non-hex escape refuses the whole text instead of passing bytes through.
  EXPECT_EQ(sim::PercentDecode("%4"), std::nullopt);
  EXPECT_EQ(sim::PercentDecode("%"), std::nullopt);
  EXPECT_EQ(sim::PercentDecode("%zz"), std::nullopt);
  // QueryValue decodes the value it finds, so %31%30 gives "10".
  EXPECT_EQ(sim::QueryValue("/p?a=1&name=%31%30&b=", "name"), "10");
  // A missing key and a target without any query both give an empty string, like an empty value.
  EXPECT_EQ(sim::QueryValue("/p?a=1", "name"), "");
  EXPECT_EQ(sim::QueryValue("/p", "name"), "");
}

class LoginOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 in the options lets the server pick a free port, which Login reads back through
    // port().
    ASSERT_TRUE(server_.Start());
    login_.AddUser("1001", "demo");
    // Non-ASCII bytes and query metacharacters in the password exercise Encode and the service's
    // decoding together.
    login_.AddUser("1002", "wörter&=%");
    login_.AddUser("1009", "expired", true);
  }
  std::string Login(const std::string& name, const std::string& password, uint32_t shift = 7) {
    const std::string object =
        std::string(sim::kLoginPath) + "?name=" + Encode(name) + "&password=" + Encode(Shift(password, shift)) +
        "&lgtype=index";
    return http::HttpGet("127.0.0.1", server_.port(), object, "GET", kTestLimits);
  }

  sim::HttpServer server_{sim::HttpServer::Options{"127.0.0.1", 0}};
  // Login's default shift is 7 as well, so its logins match this service unless a case asks for
  // another shift.
  sim::LoginService login_{server_, 7};
};

TEST_F(LoginOverHttp, RefusalsHaveTheirExactLengths) {
  struct Case {
    const char* what;
    std::string name, password;
    uint32_t shift;
    size_t length;
  };
  const std::vector<Case> cases = {
      {"wrong password", "1001", "demO", 7, 45},
      {"unknown user", "4711", "demo", 7, 45},
      {"other shift", "1001", "demo", 8, 45},
      {"empty name", "", "demo", 7, 58},
      {"empty password", "1001", "", 7, 58},
      {"both empty", "", "", 7, 58},
      {"expired", "1009", "expired", 7, 40},
      {"expired, wrong password", "1009", "nope", 7, 45},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Login(c.name, c.password, c.shift).size(), c.length) << c.what;
  }
  // No case was accepted, so nothing has been remembered.
  EXPECT_EQ(login_.LastAcceptedUser(), "");
}

TEST_F(LoginOverHttp, AcceptedLoginIsNoRefusalAndIsRemembered) {
  for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
           {"1001", "demo"}, {"1002", "wörter&=%"}}) {
    const std::string answer = Login(name, password);
    EXPECT_FALSE(answer.empty());
    // An accepted answer must differ in length from each of the three refusal lengths, since
    // length is all that tells them apart.
    EXPECT_NE(answer.size(), 45u);
    EXPECT_NE(answer.size(), 58u);
    EXPECT_NE(answer.size(), 40u);
    EXPECT_EQ(login_.LastAcceptedUser(), name);
  }
}

TEST_F(LoginOverHttp, UnencodedQueryWithBrokenEscapeIsRefused) {
  // The query is written raw; "%G1" is a broken escape, and its refusal has the same length as a
  // wrong password.
  const std::string answer =
      http::HttpGet("127.0.0.1", server_.port(), std::string(sim::kLoginPath) + "?name=1001&password=%G1", "GET", kTestLimits);
  EXPECT_EQ(answer.size(), 45u);
}

}  // namespace
