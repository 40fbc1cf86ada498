// Small pieces of the console shell that stand on their own: the user's
// recording folders, recording downloads, the login request, the page's
// lists, and the names of video call members. Plain functions, no dialog
// state, so each is tested by itself.
//
// Thread: any, unless a function says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_get.h"

namespace pelmora {

// --- Per-user folders -------------------------------------------------------

// Kinds of GetUserDirectory.
inline constexpr int kDirP2p = 1;       // "p2p": single calls the user placed
inline constexpr int kDirTempCall = 2;  // "tempcall": temporary group calls
inline constexpr int kDirDownload = 3;  // "download": fetched recordings

// The root under which each user's folder lives: the console's data folder,
// $XDG_DATA_HOME/pelmora (default ~/.local/share/pelmora; see
// sys::ConsoleFolder). Tests move it with SetUserDataRoot.
std::filesystem::path UserDataRoot();
void SetUserDataRoot(const std::filesystem::path& root);  // empty: back to the default

// root/<user id in decimal>/<kind's name>, created when missing (any other
// kind: root/<user id>). No trailing separator. Empty when there is no root
// (the user has no known home).
std::wstring GetUserDirectory(uint32_t user_id, int kind);

// --- Recording downloads ----------------------------------------------------

// The file name a URL's last path segment gives (query and fragment left
// out), when it is a plain name: not empty, not "." or "..", no separator,
// no control character. nullopt otherwise.
std::optional<std::string> PlainFileNameOfUrl(std::string_view url);
// True when name is a plain file name as above.
bool IsPlainFileName(std::wstring_view name);

struct DownloadOutcome {
  std::wstring path;   // the local file; empty on failure
  std::string error;   // why it failed (for the log and the page)
};
// How long one recording download may take in all.
inline constexpr std::chrono::milliseconds kRecordingDownloadDeadline{std::chrono::minutes(2)};
// Fetches url (http or https only) into directory/<file name of the URL>.
// An existing regular file of that name counts as downloaded and is answered
// at once, without the network; anything else of that name (a folder) is a
// failure. The body goes to a temporary name beside it and is renamed into
// place only after a complete transfer with status 200, at most limit_bytes
// long, within the deadline; a failure leaves no file behind. Blocks the
// calling thread (the download thread).
DownloadOutcome DownloadRecording(const std::string& url, const std::wstring& directory, size_t limit_bytes,
                                  std::chrono::milliseconds deadline = kRecordingDownloadDeadline);

// Removes from every user's "download" folder under UserDataRoot() the
// temporary files of downloads that an earlier console never finished (it
// was killed, crashed, or the power went): see http::RemoveLeftoverDownloads,
// which leaves a download still running in another console alone. Creates no
// folder. Answers how many files went. Called once at start-up.
size_t RemoveLeftoverRecordingDownloads();

// --- Random keys -------------------------------------------------------------

// Session keys, SSRCs and playback ids: one generator for the process, seeded
// once, answering 1..32767 (never 0, which means "none" everywhere).
uint32_t NextRandomId();

// --- Text helpers -------------------------------------------------------------

// Every piece between separators, as a decimal integer (empty or non-numeric
// pieces give 0, values saturate to 32 bits): "12,,7" -> 12, 0, 7. A text
// without the separator (the empty text too) is one piece; an empty
// separator splits nothing.
std::vector<int32_t> SplitIntList(std::string_view text, std::string_view separator);

// Appends value percent-encoded (RFC 3986 unreserved characters stay as they
// are, every other byte becomes %XX). A caller that reserved room in out
// beforehand gets no reallocation, so no copy of a secret is left behind.
void AppendPercentEncoded(std::string& out, std::string_view value);

// --- The login request ------------------------------------------------------

// The password's bytes shifted by position: out[i] = in[i] + i + shift (mod 256).
std::string ShiftPassword(std::string_view password_utf8, uint32_t shift);
// Longest password (in bytes) the shift takes.
inline constexpr size_t kMaxPasswordBytes = 99;
// "/home/login/pclogin?name=%s&password=%s&lgtype=index" with both values
// percent-encoded (RFC 3986 unreserved characters stay as they are; every
// other byte, the shifted password's included, becomes %XX).
std::string LoginRequestObject(std::string_view number_utf8, std::string_view shifted_password);

enum class LoginVerdict {
  Accepted,
  WrongPassword,      // a 45-byte reply
  EmptyFields,        // a 58-byte reply
  Expired,            // a 40-byte reply
  ServerUnreachable,  // no reply: not connected, timed out, broken off
  HttpError,          // a reply whose status is not 2xx
  PasswordTooLong,    // over kMaxPasswordBytes: nothing was sent
};
// Judges the body of a received 2xx reply by its length alone: 45 wrong
// user or password, 58 empty fields, 40 expired, anything else accepted.
LoginVerdict JudgeLoginReply(const std::string& body);
// The message shown for a refused verdict ("" for Accepted). The two without
// a reply read generically here; LoginResultText names the server.
std::wstring LoginVerdictText(LoginVerdict verdict);

struct LoginResult {
  LoginVerdict verdict = LoginVerdict::ServerUnreachable;
  int http_status = 0;  // the reply's status; 0 when none arrived
  std::string server;   // "host:port" the request went to
  std::string reason;   // ServerUnreachable: what went wrong ("timed out", ...)
};
// The message for a refused login ("" when accepted); ServerUnreachable and
// HttpError name the server (and the status).
std::wstring LoginResultText(const LoginResult& result);

// What the login request may take: its reply is a few bytes.
inline constexpr http::HttpLimits kLoginLimits{std::chrono::seconds(20), 64 * 1024};
// Sends the login request to host:port (GET of LoginRequestObject with the
// shifted password) and judges the answer: a transport failure or time-out is
// ServerUnreachable, a non-2xx status HttpError, a 2xx reply is judged by
// JudgeLoginReply (a body over the cap is longer than every refusal, so it
// is accepted). A password longer than kMaxPasswordBytes in UTF-8 is refused
// before anything is sent. The copies of the password made here are wiped
// before it returns; the caller wipes its own. Blocks the calling thread.
LoginResult SendLoginRequest(std::wstring_view host, uint16_t port, std::wstring_view number,
                             std::wstring_view password, uint32_t shift, const http::HttpLimits& limits = kLoginLimits);

// Overwrites a secret's bytes before the string lets them go.
void WipeSecret(std::string& secret);
void WipeSecret(std::wstring& secret);

// --- Names of video call members ----------------------------------------------

// id -> display name, filled by the page's m_video_member_name and read by the
// video wall's captions; cleared when the wall closes. Locked: the UI thread
// writes, the caption thread reads.
class MemberNameMap {
 public:
  // Records the pairs of two ";"-separated lists matched from the end: the
  // last id with the last name, and so on; once the names hold no ";", the
  // next id takes the whole rest of them and every earlier id gets "". The
  // first id takes whatever is left of the names, ";" included. An id already
  // present keeps its name. A list with an id that is not a decimal integer
  // in 32 bits (blanks around it and a sign allowed), or is longer than 99
  // characters, is refused whole: false, nothing recorded.
  bool Record(const std::wstring& id_list, const std::wstring& name_list);
  std::optional<std::wstring> Find(int32_t id) const;
  std::map<int32_t, std::wstring> Snapshot() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::map<int32_t, std::wstring> names_;
};
MemberNameMap& MemberNames();

}  // namespace pelmora
