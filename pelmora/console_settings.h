// The console's settings: the ports of the dispatch service, what the login
// dialog starts with, and the waits of the shell, as one table.
//
// The defaults are the system's (login and pages on 9995, the server lookup on
// 80, the PTT server on 22346, one-second answer waits, a 20-second keep-alive,
// 50-second socket waits). Each can be changed from the environment or the
// settings file, so the console and its demo service run without root; tests
// shorten the waits instead of sleeping through them.
//
// Read once at start-up (LoadConsoleSettings) on the main thread, before any
// worker starts; any thread may read the table afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelmora {

struct ConsoleSettings {
  // Dispatcher web server: login request, start page, recording downloads.
  uint16_t web_port = 9995;
  // Server lookup on the web server's host (the signalling client's setting).
  uint16_t lookup_port = 80;
  // PTT server's UDP port (the signalling client's setting).
  uint16_t ptt_port = 22346;

  // What the login dialog shows when it opens (empty: blank fields). The
  // password is never taken from the command line (it would show in ps).
  std::string login_ip;
  std::string login_number;
  std::string login_password;

  // The constant of the login password's position-dependent byte shift; the
  // web server undoes the same shift.
  uint32_t password_shift = 7;

  // Largest recording body a download keeps.
  size_t download_limit_bytes = 64u << 20;
  // The looped alarm sound of an SOS ("" = SIREN2.WAV beside the program).
  std::filesystem::path siren_path;

  // Waits of the shell.
  std::chrono::milliseconds answer_wait{1000};        // a call or join answer
  std::chrono::milliseconds end_resend_first{500};    // an unanswered end is sent again, then doubling
  std::chrono::milliseconds keepalive_period{20000};  // ping and heartbeat reset
  std::chrono::milliseconds receive_wait{50000};      // one wait on the signalling socket
  std::chrono::milliseconds wait_error_pause{1000};   // after a failed wait on that socket
  std::chrono::milliseconds restart_delay{2000};      // before the restarted console starts
  std::chrono::milliseconds caption_period{5};        // the video wall's captions
  std::chrono::milliseconds tile_refresh_period{10000};  // the video wall's refresh passes

  // --verbose: the diagnostic lines include debug lines.
  bool verbose = false;
};

// The table in force (the defaults until LoadConsoleSettings or Set...).
const ConsoleSettings& CurrentConsoleSettings();
void SetConsoleSettings(const ConsoleSettings& settings);

// One setting as --help lists it: its name in the settings file, its
// environment variable and command-line option, and what it means.
struct SettingDescription {
  std::string file_key;     // e.g. "web_port"
  std::string environment;  // e.g. "PELMORA_WEB_PORT"
  std::string option;       // e.g. "--web-port" ("" when not on the command line)
  std::string help;
};
const std::vector<SettingDescription>& DescribeConsoleSettings();

// The settings file: pelmora.conf in the console's config folder; empty when
// the user has no known home.
std::filesystem::path ConsoleSettingsFile();

// Builds the table from the defaults, then the settings file
// ($XDG_CONFIG_HOME/pelmora/pelmora.conf, "key = value" lines), then the
// environment, then the command line; installs it, and hands the signalling
// client its ports. False, with *error set, on a value that does not parse or
// an unknown option; *show_help is set for --help. --verbose (command line
// only, no value) sets verbose.
bool LoadConsoleSettings(int argc, char** argv, bool* show_help, std::string* error);

}  // namespace pelmora
