// The dispatcher web server's login, "/home/login/pclogin": accepts the
// configured users and refuses with answers whose length alone tells the
// console why (45 bytes: wrong user or password, 58: empty fields, 40: expired
// user). The password arrives with each byte shifted by its position plus a
// constant (out[i] = in[i] + i + shift, mod 256) and percent-encoded; the
// service undoes both before comparing.
//
// Handlers run on the web server's thread; every public method may be called
// from any thread. The user table and the record of the last accepted login
// are shared with the installed handler, so they stay valid after this object
// is gone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/sim/http_server.h"

namespace sim {

inline constexpr const char* kLoginPath = "/home/login/pclogin";

// The refusals, each exactly as long as the console expects it.
inline constexpr std::string_view kLoginWrongAnswer = "<html><body>Wrong user/password</body></html>";
inline constexpr std::string_view kLoginEmptyAnswer = "<html><body>Name or password cannot be empty</body></html>";
inline constexpr std::string_view kLoginExpiredAnswer = "<html><body>Login expired.</body></html>";
static_assert(kLoginWrongAnswer.size() == 45 && kLoginEmptyAnswer.size() == 58 && kLoginExpiredAnswer.size() == 40);

// Undoes the login's shift: out[i] = in[i] - i - shift (mod 256).
std::string UnshiftPassword(std::string_view shifted, uint32_t shift);

// Decodes %XX escapes of a query value ('+' stays '+'); nullopt for a
// broken escape.
std::optional<std::string> PercentDecode(std::string_view text);

// The value of name in target's query ("" when absent), percent-decoded;
// nullopt when its escape is broken.
std::optional<std::string> QueryValue(const std::string& target, std::string_view name);

// Decimal digits only (at most 10) as a 32-bit number; nullopt otherwise.
std::optional<uint32_t> ParseDecimal32(std::string_view text);

// The value of name in target's query as a 32-bit decimal number; nullopt
// when absent, empty or not such a number.
std::optional<uint32_t> QueryNumber(const std::string& target, std::string_view name);

struct LoginUser {
  std::string password;
  bool expired = false;
};

class LoginService {
 public:
  // Installs the handler on server.
  LoginService(HttpServer& server, uint32_t shift);

  void AddUser(const std::string& number, const std::string& password, bool expired = false);
  // The number of the last accepted login ("" before the first).
  std::string LastAcceptedUser() const;

  // The answer to one login request's target (path and query): the handler's
  // work, usable without a server.
  static std::string Answer(const std::map<std::string, LoginUser>& users, uint32_t shift, const std::string& target,
                            std::string* accepted_number);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sim
