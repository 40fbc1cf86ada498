/*
 * Builds the console's settings from one table that ties each setting's file key, environment
 * variable and command-line option to a parser for one field of ConsoleSettings.
 * LoadConsoleSettings fills a local copy from the defaults, then the settings file, then the
 * environment, then the command line, so a later source overrides an earlier one, and it stops at
 * the first refused key or value. Only when all three pass is the copy installed under the mutex,
 * and its lookup and PTT ports are handed to the signalling settings.
 */
#include "pelmora/console_settings.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>

#include "platform/sys/log.h"
#include "platform/sys/user_folders.h"
#include "proto/signalling_settings.h"

namespace pelmora {
namespace {

// Serialises SetConsoleSettings callers; CurrentConsoleSettings hands out g_settings without
// taking it.
std::mutex g_mu;
ConsoleSettings g_settings;

// Applies one text value to the table; false when it does not parse.
using Apply = std::function<bool(ConsoleSettings&, const std::string&)>;

// A table row: what --help shows and how a text value is applied; rows with no apply are listed
// but no reader accepts them.
struct Setting {
  SettingDescription description;
  Apply apply;  // empty for variables other parts of the program read
};

// Accepts only a whole unsigned decimal number within [min, max] and writes *out only then, so a
// refused value leaves the field unchanged: a sign, a space or "80x" fails, and "70000" for a port
// parses but exceeds 65535.
template <typename T>
bool ParseUnsigned(const std::string& text, T min, T max, T* out) {
  unsigned long long v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end || text.empty()) return false;
  if (v < min || v > max) return false;
  *out = static_cast<T>(v);
  return true;
}

Apply Port(uint16_t ConsoleSettings::*field) {
  return [field](ConsoleSettings& s, const std::string& v) {
    return ParseUnsigned<uint16_t>(v, 1, 65535, &(s.*field));
  };
}

Apply Text(std::string ConsoleSettings::*field) {
  return [field](ConsoleSettings& s, const std::string& v) {
    s.*field = v;
    return true;
  };
}

// A dotted IPv4 address, or empty for a blank field.
bool ApplyLoginIp(ConsoleSettings& s, const std::string& v) {
  in_addr addr{};
  // An empty value clears the field; otherwise inet_pton must accept it as a dotted IPv4 address,
  // so a host name is refused.
  if (!v.empty() && inet_pton(AF_INET, v.c_str(), &addr) != 1) return false;
  s.login_ip = v;
  return true;
}

const std::vector<Setting>& Table() {
  static const std::vector<Setting> table = {
      {{"web_port", "PELMORA_WEB_PORT", "--web-port",
        "port of the dispatcher web server (login, pages, recordings); default 9995"},
       Port(&ConsoleSettings::web_port)},
      {{"lookup_port", "PELMORA_LOOKUP_PORT", "--lookup-port",
        "port of the PTT server lookup on the web server's host; default 80"},
       Port(&ConsoleSettings::lookup_port)},
      {{"ptt_port", "PELMORA_PTT_PORT", "--ptt-port", "UDP port of the PTT server; default 22346"},
       Port(&ConsoleSettings::ptt_port)},
      {{"login_ip", "PELMORA_LOGIN_IP", "--login-ip",
        "server address the login dialog starts with (dotted IPv4)"},
       ApplyLoginIp},
      {{"login_number", "PELMORA_LOGIN_NUMBER", "--login-number", "user number the login dialog starts with"},
       Text(&ConsoleSettings::login_number)},
      {{"login_password", "PELMORA_LOGIN_PASSWORD", "",
        "password the login dialog starts with (environment or settings file only)"},
       Text(&ConsoleSettings::login_password)},
      {{"password_shift", "PELMORA_PASSWORD_SHIFT", "--password-shift",
        "constant of the login password's byte shift, as the web server expects it; default 7"},
       [](ConsoleSettings& s, const std::string& v) {
         return ParseUnsigned<uint32_t>(v, 0, std::numeric_limits<uint32_t>::max(), &s.password_shift);
       }},
      {{"siren_path", "PELMORA_SIREN", "--siren", "alarm sound of an SOS (WAV); default SIREN2.WAV beside the program"},
       [](ConsoleSettings& s, const std::string& v) {
         s.siren_path = v;
         return true;
       }},
      {{"download_limit_bytes", "PELMORA_DOWNLOAD_LIMIT", "",
        "largest recording a download keeps, in bytes; default 67108864"},
       [](ConsoleSettings& s, const std::string& v) {
         return ParseUnsigned<size_t>(v, 1, std::numeric_limits<size_t>::max(), &s.download_limit_bytes);
       }},
      {{"", "PELMORA_AUDIO", "", "sound device: alsa[:PCM] (default, the sound card), null (paced, discards), "
        "file:CAPTURE[,PLAYBACK] (captures from a WAV file, writes what is played)"},
       {}},
      {{"", "PELMORA_HEADLESS", "", "1: no display; windows, browser and message boxes run headless (tests)"}, {}},
  };
  return table;
}

// Strips spaces, tabs, CR and LF from both ends; an all-blank line becomes "", which ReadFile
// skips.
std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Always false, so a reader can return it directly; error may be null.
bool Refuse(std::string* error, const std::string& where, const std::string& what) {
  if (error != nullptr) *error = where + ": " + what;
  return false;
}

// Never repeats a password's value in a message.
std::string Shown(const Setting& s, const std::string& value) {
  return s.description.file_key == "login_password" ? "(hidden)" : "\"" + sys::OutsideText(value) + "\"";
}

bool ApplyValue(ConsoleSettings& settings, const Setting& s, const std::string& value, const std::string& where,
                std::string* error) {
  // The row's apply writes the field only on success; where is file:line, the variable's name or
  // the option.
  if (s.apply(settings, value)) return true;
  return Refuse(error, where, "invalid value " + Shown(s, value) + " for " + s.description.file_key);
}

bool ReadFile(ConsoleSettings& settings, std::string* error) {
  const std::filesystem::path file = ConsoleSettingsFile();
  std::error_code ec;
  // No config folder, a missing file, or a failed existence check all leave the defaults in force
  // without an error.
  if (file.empty() || !std::filesystem::exists(file, ec)) return true;
  std::ifstream in(file);
  if (!in) return Refuse(error, file.string(), "cannot be read");
  std::string line;
  // Lines are counted from 1 for the message; a later line with the same key overrides an earlier
  // one.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = file.string() + ":" + std::to_string(number);
    const std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    // Splits at the first '=', so "login_number = 12=3" gives key login_number and value "12=3".
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return Refuse(error, where, "expected \"key = value\"");
    const std::string key = Trim(text.substr(0, eq));
    const std::string value = Trim(text.substr(eq + 1));
    const Setting* found = nullptr;
    // Rows without an apply are skipped, so a line "= x", whose key is empty, is refused as
    // unknown.
    for (const Setting& s : Table())
      if (s.apply && s.description.file_key == key) found = &s;
    if (found == nullptr) return Refuse(error, where, "unknown setting \"" + sys::OutsideText(key) + "\"");
    if (!ApplyValue(settings, *found, value, where, error)) return false;
  }
  return true;
}

bool ReadEnvironment(ConsoleSettings& settings, std::string* error) {
  for (const Setting& s : Table()) {
    if (!s.apply) continue;
    // A variable that is set but empty is still applied, so PELMORA_WEB_PORT= with no value is
    // refused; values are not trimmed.
    const char* v = std::getenv(s.description.environment.c_str());
    if (v == nullptr) continue;
    if (!ApplyValue(settings, s, v, s.description.environment, error)) return false;
  }
  return true;
}

bool ReadCommandLine(int argc, char** argv, ConsoleSettings& settings, bool* show_help, std::string* error) {
  // argv[0] is the program and is skipped; --help does not stop the parse, so a later bad option
  // still fails.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      *show_help = true;
      continue;
    }
    if (arg == "--verbose") {
      settings.verbose = true;
      continue;
    }
    std::string value;
    bool has_value = false;
    // Only "--name=value" is split; "--web-port=8080" and "--web-port 8080" both give 8080, the
    // latter taking the next argument, while "--verbose=1" misses the check above and is refused
    // as unknown.
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg == "--login-password")
      return Refuse(error, arg, "the password is taken from PELMORA_LOGIN_PASSWORD or the settings file only");
    const Setting* found = nullptr;
    for (const Setting& s : Table())
      if (s.apply && !s.description.option.empty() && s.description.option == arg) found = &s;
    if (found == nullptr) return Refuse(error, arg, "unknown option (see --help)");
    if (!has_value) {
      if (i + 1 >= argc) return Refuse(error, arg, "needs a value");
      value = argv[++i];
    }
    if (!ApplyValue(settings, *found, value, arg, error)) return false;
  }
  return true;
}

}  // namespace

const ConsoleSettings& CurrentConsoleSettings() {
  // The table is set before the workers start and not changed while they run
  // (tests set it between runs), so readers take no lock.
  return g_settings;
}

void SetConsoleSettings(const ConsoleSettings& settings) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_settings = settings;
}

// Copied once from the table, including the rows only other parts read, so --help lists
// PELMORA_AUDIO and PELMORA_HEADLESS too.
const std::vector<SettingDescription>& DescribeConsoleSettings() {
  static const std::vector<SettingDescription> list = [] {
    std::vector<SettingDescription> out;
    for (const Setting& s : Table()) out.push_back(s.description);
    return out;
  }();
  return list;
}

std::filesystem::path ConsoleSettingsFile() {
  const std::filesystem::path folder = sys::ConsoleFolder(sys::UserFolderKind::kConfig);
  return folder.empty() ? folder : folder / "pelmora.conf";
}

// Reads into a local, so a refused source leaves the installed table untouched; show_help still
// reports a --help seen before the failure.
bool LoadConsoleSettings(int argc, char** argv, bool* show_help, std::string* error) {
  bool help = false;
  ConsoleSettings settings;
  if (!ReadFile(settings, error) || !ReadEnvironment(settings, error) ||
      !ReadCommandLine(argc, argv, settings, &help, error)) {
    if (show_help != nullptr) *show_help = help;
    return false;
  }
  if (show_help != nullptr) *show_help = help;
  SetConsoleSettings(settings);
  // Read, change, write: only the two ports of the signalling settings are replaced, the rest
  // kept.
  proto::SignallingSettings signalling = proto::CurrentSignallingSettings();
  signalling.lookup_port = settings.lookup_port;
  signalling.server_port = settings.ptt_port;
  proto::SetSignallingSettings(signalling);
  return true;
}

}  // namespace pelmora
