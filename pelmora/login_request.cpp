// The login request to the dispatcher web server and the judging of its reply.
#include <string.h>

#include "pelmora/shell_support.h"
#include "platform/sys/text_convert.h"

namespace pelmora {
namespace {

// The request object is Head, the percent-encoded number, Middle, the percent-encoded shifted
// password, then Tail.
constexpr char kLoginObjectHead[] = "/home/login/pclogin?name=";
constexpr char kLoginObjectMiddle[] = "&password=";
constexpr char kLoginObjectTail[] = "&lgtype=index";

// The RFC 3986 unreserved set; every other byte is written as %XX.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Wipes a string when it goes out of scope.
struct SecretGuard {
  // Holds a reference, so the guard must be declared after the string it wipes and destroyed
  // before it.
  std::string& secret;
  ~SecretGuard() { WipeSecret(secret); }
};

// The password in UTF-8, converted a character at a time into room reserved
// up front: a growing buffer would leave copies behind in freed memory.
std::string SecretToUtf8(std::wstring_view secret) {
  std::string out;
  out.reserve(4 * secret.size());
  // Each character is converted on its own and appended, and four bytes covers one character's
  // UTF-8, so the appends stay inside the reserved buffer.
  for (size_t i = 0; i < secret.size(); ++i) out += sys::WideToUtf8(secret.substr(i, 1));
  return out;
}

std::string ServerText(std::wstring_view host, uint16_t port) {
  return sys::WideToUtf8(host) + ":" + std::to_string(port);
}

}  // namespace

void AppendPercentEncoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble first, in upper case: byte 0xE4 becomes "%E4" and a blank becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
}

std::string ShiftPassword(std::string_view password_utf8, uint32_t shift) {
  std::string out(password_utf8.size(), '\0');
  for (size_t i = 0; i < password_utf8.size(); ++i) {
    // Each byte gains its index plus shift, modulo 256 through the char cast. With shift 1, "ab"
    // becomes "bd" ('a'+0+1, 'b'+1+1).
    out[i] = static_cast<char>(static_cast<unsigned char>(password_utf8[i]) + i + shift);
  }
  return out;
}

std::string LoginRequestObject(std::string_view number_utf8, std::string_view shifted_password) {
  std::string out;
  // Reserves the worst case of every byte encoded as three characters, so building the object does
  // not reallocate and leave secret copies behind.
  out.reserve(sizeof kLoginObjectHead + sizeof kLoginObjectMiddle + sizeof kLoginObjectTail +
              3 * (number_utf8.size() + shifted_password.size()));
  out += kLoginObjectHead;
  AppendPercentEncoded(out, number_utf8);
  out += kLoginObjectMiddle;
  AppendPercentEncoded(out, shifted_password);
  out += kLoginObjectTail;
  return out;
}

LoginVerdict JudgeLoginReply(const std::string& body) {
  // The verdict depends only on the reply body's length. Any length other than these three, an
  // empty body included, counts as Accepted.
  switch (body.size()) {
    case 45: return LoginVerdict::WrongPassword;
    case 58: return LoginVerdict::EmptyFields;
    case 40: return LoginVerdict::Expired;
    default: return LoginVerdict::Accepted;
  }
}

std::wstring LoginVerdictText(LoginVerdict verdict) {
  switch (verdict) {
    case LoginVerdict::Accepted: return L"";
    case LoginVerdict::WrongPassword: return L"Wrong username or password!";
    case LoginVerdict::EmptyFields: return L"User Name or Password Can Not Be Empty!";
    case LoginVerdict::Expired: return L"User Has Been Expired!";
    case LoginVerdict::ServerUnreachable: return L"The login server could not be reached.";
    case LoginVerdict::HttpError: return L"The login server refused the request.";
    case LoginVerdict::PasswordTooLong:
      return L"The password is too long (at most " + std::to_wstring(kMaxPasswordBytes) + L" bytes).";
  }
  return L"";
}

// Only the two network verdicts name the server and their detail; every other verdict uses the
// fixed text.
std::wstring LoginResultText(const LoginResult& result) {
  const std::wstring server = sys::Utf8ToWide(result.server);
  switch (result.verdict) {
    case LoginVerdict::ServerUnreachable:
      return L"The login server " + server + L" could not be reached (" + sys::Utf8ToWide(result.reason) + L").";
    case LoginVerdict::HttpError:
      return L"The login server " + server + L" answered with HTTP status " + std::to_wstring(result.http_status) +
             L".";
    default:
      return LoginVerdictText(result.verdict);
  }
}

LoginResult SendLoginRequest(std::wstring_view host, uint16_t port, std::wstring_view number,
                             std::wstring_view password, uint32_t shift, const http::HttpLimits& limits) {
  LoginResult result;
  result.server = ServerText(host, port);

  std::string plain = SecretToUtf8(password);
  SecretGuard plain_guard{plain};
  // The length is checked before shifting or encoding, so an over-long password builds no request
  // object at all.
  if (plain.size() > kMaxPasswordBytes) {
    result.verdict = LoginVerdict::PasswordTooLong;
    return result;
  }
  std::string shifted = ShiftPassword(plain, shift);
  SecretGuard shifted_guard{shifted};
  std::string object = LoginRequestObject(sys::WideToUtf8(number), shifted);
  SecretGuard object_guard{object};

  http::HttpReply reply = http::HttpFetch(sys::WideToUtf8(host), port, object, "GET", limits);
  result.http_status = reply.status;
  // A kTooLarge failure still means a reply arrived, so it is judged on status like a normal one
  // rather than reported as unreachable.
  const bool received = reply.ok() || reply.failure == http::HttpFailure::kTooLarge;
  if (!received) {
    result.verdict = LoginVerdict::ServerUnreachable;
    result.reason = http::DescribeHttpFailure(reply.failure);
  } else if (reply.status < 200 || reply.status > 299) {
    result.verdict = LoginVerdict::HttpError;
  } else if (reply.failure == http::HttpFailure::kTooLarge) {
    // Longer than the cap, so longer than every refusal.
    result.verdict = LoginVerdict::Accepted;
  } else {
    result.verdict = JudgeLoginReply(reply.body);
  }
  return result;
}

void WipeSecret(std::string& secret) {
  // Growing to capacity lets the wipe also cover bytes beyond the current size that earlier
  // contents may have left.
  secret.resize(secret.capacity());
  // explicit_bzero is used because a plain memset on memory about to be dropped may be removed by
  // the optimiser.
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

void WipeSecret(std::wstring& secret) {
  secret.resize(secret.capacity());
  explicit_bzero(secret.data(), secret.size() * sizeof(wchar_t));
  secret.clear();
}

}  // namespace pelmora
