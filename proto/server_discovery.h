// Finding the PTT server: an HTTP lookup on the web server the user signed in
// to answers candidate addresses separated by ";"; the first is probed with
// pings on PttUdpSocket and kept when it answers, otherwise the second is
// taken. The result goes to SignallingServerIp, and PttUdpSocket is tied to
// that server (ConnectPttSocket) so that no other sender is heard after it.
//
// Runs on the UI thread during connect, after OpenPttSocket and before the
// receive thread exists (the probe reads the socket itself). Blocks for the
// HTTP request and up to kProbeAttempts probe waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace proto {

// The object requested from the web server.
inline constexpr const char* kServerLookupObject = "/phpapi/cGetserverIp.php";
inline constexpr int kProbeAttempts = 4;

// True once the probed address answered a ping; cleared by a silent attempt
// and by FetchServerIp once it has chosen.
extern std::atomic<bool> ServerProbeOk;

// Where the lookup finds the address the user signed in to (the login
// dialog's server address, as UTF-8). Installed by the console shell before
// connecting; with none installed the lookup has no host and fails.
void SetLoginAddressSource(std::function<std::string()> source);

// Looks up the PTT server and stores it in SignallingServerIp. Answers 1 when
// an address was stored, 0 when none could be (the caller then reports
// "Failed To Get Server IP"); on 0 SignallingServerIp is emptied. Only entries
// that are IPv4 addresses are used, stored in dotted form. The region code
// has no effect. PttUdpSocket is untied first (the probe hears the host it
// pings) and, on 1, tied to the stored server on the server port.
int FetchServerIp(uint32_t uin, int region_code);

// Pings ip on PttUdpSocket in up to kProbeAttempts attempts, each waiting up
// to the settings' probe_wait for the reply; sets ServerProbeOk when a valid
// packet with command 18 comes from ip. Datagrams from other hosts are dropped.
void ProbeServer(uint32_t uin, const std::string& ip);

// Appends the non-empty runs of text between delimiter characters to *out
// (not cleared first) and answers its size. Empty delimiters stand for line
// feed and carriage return. Nothing is trimmed.
int SplitString(const std::string& text, const std::string& delimiters, std::vector<std::string>* out);

// The dotted address of a reply entry, when it is an IPv4 address as the
// classic address parser reads it (trailing white space allowed); else false.
bool ServerEntryAddress(const std::string& entry, std::string* dotted);

}  // namespace proto
