/*
 * Answers the login page's requests. The handler installed by LoginService pulls the name and
 * password out of the request target's query with QueryValue, which percent-decodes each value. It
 * then undoes the position-and-constant shift on the password and checks both against the user
 * table, all under the state's mutex. The parsing helpers are free functions, so tests can use
 * them without a server.
 */
#include "tools/sim/login_service.h"

#include <cstdlib>
#include <mutex>

namespace sim {
namespace {

// Maps one hex digit of either case to 0..15 and anything else to -1, so PercentDecode can reject
// a bad escape with one sign test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An accepted login's body; never one of the refusal lengths.
std::string WelcomeBody(const std::string& number) {
  // The greeting is 34 bytes plus the number, so an 11-digit number makes 45, the wrong-password
  // length. One newline is appended, giving 46. The loop tests again after each newline, since one
  // step could land on another refusal length.
  std::string body = "<html><body>Welcome " + number + "</body></html>";
  while (body.size() == kLoginWrongAnswer.size() || body.size() == kLoginEmptyAnswer.size() ||
         body.size() == kLoginExpiredAnswer.size()) {
    body += '\n';
  }
  return body;
}

}  // namespace

std::string UnshiftPassword(std::string_view shifted, uint32_t shift) {
  std::string out(shifted.size(), '\0');
  for (size_t i = 0; i < shifted.size(); ++i) {
    // The cast keeps the low 8 bits, so values below zero wrap around 256. For example, 'k' (107)
    // at position 2 with shift 7 gives 107 - 2 - 7 = 98, which is 'b'.
    out[i] = static_cast<char>(static_cast<unsigned char>(shifted[i]) - i - shift);
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two more characters after the '%', so a '%' among the last two characters is
    // broken.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = HexValue(text[i + 1]);
    const int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> QueryValue(const std::string& target, std::string_view name) {
  const size_t q = target.find('?');
  // A target with no query at all counts as an absent value, not as an error.
  if (q == std::string::npos) return std::string();
  std::string_view query(target);
  query.remove_prefix(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    // Keys are compared undecoded and the first matching pair wins; a key without '=' has the
    // empty value.
    if (pair.substr(0, eq) == name) return PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::string();
}

std::optional<uint32_t> ParseDecimal32(std::string_view text) {
  // At most 10 digits keeps v well inside unsigned long long, so the only overflow left to catch
  // is past 32 bits, such as 4294967296.
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long long>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> QueryNumber(const std::string& target, std::string_view name) {
  const std::optional<std::string> text = QueryValue(target, name);
  // Only a broken escape makes this nullopt; an absent name comes back as "", which ParseDecimal32
  // then refuses.
  if (!text) return std::nullopt;
  return ParseDecimal32(*text);
}

struct LoginService::State {
  std::mutex mu;
  uint32_t shift = 7;
  std::map<std::string, LoginUser> users;
  std::string last_accepted;
};

LoginService::LoginService(HttpServer& server, uint32_t shift) : state_(std::make_shared<State>()) {
  state_->shift = shift;
  std::shared_ptr<State> state = state_;
  // The lambda holds its own copy of the shared state, so the handler keeps working after the
  // LoginService is destroyed.
  server.Handle(kLoginPath, [state](const HttpRequest& request) {
    std::lock_guard<std::mutex> lock(state->mu);
    std::string accepted;
    HttpResponse response;
    response.body = Answer(state->users, state->shift, request.target, &accepted);
    // Only an accepted login changes the record; a refusal leaves the previous number in place.
    if (!accepted.empty()) state->last_accepted = accepted;
    return response;
  });
}

void LoginService::AddUser(const std::string& number, const std::string& password, bool expired) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->users[number] = LoginUser{password, expired};
}

std::string LoginService::LastAcceptedUser() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->last_accepted;
}

std::string LoginService::Answer(const std::map<std::string, LoginUser>& users, uint32_t shift,
                                 const std::string& target, std::string* accepted_number) {
  const std::optional<std::string> name = QueryValue(target, "name");
  const std::optional<std::string> shifted = QueryValue(target, "password");
  // QueryValue fails only on a broken escape, and that gets the wrong-password answer rather than
  // the empty-fields one.
  if (!name || !shifted) return std::string(kLoginWrongAnswer);
  if (name->empty() || shifted->empty()) return std::string(kLoginEmptyAnswer);
  const auto user = users.find(*name);
  // An unknown user and a wrong password get the same answer.
  if (user == users.end() || UnshiftPassword(*shifted, shift) != user->second.password) {
    return std::string(kLoginWrongAnswer);
  }
  // Expiry is checked only after the password matched, so the expired answer is given only to a
  // caller with the right password.
  if (user->second.expired) return std::string(kLoginExpiredAnswer);
  *accepted_number = *name;
  return WelcomeBody(*name);
}

}  // namespace sim
