#include "proto/server_discovery.h"

#include <mutex>

#include "platform/http/http_get.h"
#include "platform/sys/log.h"
#include "platform/sys/udp_socket.h"
#include "proto/byte_buffer.h"
#include "proto/ptt_command.h"
#include "proto/ptt_header.h"
#include "proto/signalling_client.h"
#include "proto/signalling_settings.h"

namespace proto {

std::atomic<bool> ServerProbeOk{false};

namespace {
// The lookup's reply is two addresses: a few bytes, quickly.
constexpr http::HttpLimits kServerLookupLimits{std::chrono::seconds(30), 64 * 1024};

std::mutex g_source_mu;
std::function<std::string()> g_login_address_source;

std::string LoginAddress() {
  std::function<std::string()> source;
  {
    std::lock_guard<std::mutex> lock(g_source_mu);
    source = g_login_address_source;
  }
  return source ? source() : std::string();
}
}  // namespace

void SetLoginAddressSource(std::function<std::string()> source) {
  std::lock_guard<std::mutex> lock(g_source_mu);
  g_login_address_source = std::move(source);
}

int SplitString(const std::string& text, const std::string& delimiters, std::vector<std::string>* out) {
  const std::string delims = delimiters.empty() ? std::string("\n\r") : delimiters;
  size_t pos = 0;
  while (pos < text.size()) {
    pos = text.find_first_not_of(delims, pos);
    if (pos == std::string::npos) break;
    size_t end = text.find_first_of(delims, pos);
    if (end == std::string::npos) end = text.size();
    out->push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return static_cast<int>(out->size());
}

bool ServerEntryAddress(const std::string& entry, std::string* dotted) {
  in_addr addr{};
  if (!sys::ParseIpv4(entry, &addr)) return false;
  if (dotted != nullptr) *dotted = sys::FormatIpv4(addr);
  return true;
}

void ProbeServer(uint32_t uin, const std::string& ip) {
  const std::chrono::milliseconds wait = CurrentSignallingSettings().probe_wait;
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    SendPingTo(uin, ip);
    ByteBuffer datagram;
    const PttReceiveResult got = ReceivePttDatagram(ip, wait, datagram);
    if (got == PttReceiveResult::kTimeout || got == PttReceiveResult::kWaitError ||
        got == PttReceiveResult::kWoken) {
      ServerProbeOk.store(false);
      continue;
    }
    if (got != PttReceiveResult::kDatagram) continue;  // receive error ends the attempt
    PttHeader header;
    if (!header.Parse(datagram)) continue;
    if (header.Command == ToCode(PttCommand::PingResponse)) {
      ServerProbeOk.store(true);
      return;
    }
  }
}

int FetchServerIp(uint32_t uin, int region_code) {
  // A socket still tied to an earlier lookup's choice would not hear the
  // host the probe pings.
  DisconnectPttSocket();
  const std::string host = LoginAddress();
  const std::string reply =
      http::HttpGet(host, CurrentSignallingSettings().lookup_port, kServerLookupObject, "GET", kServerLookupLimits);
  std::vector<std::string> entries;
  SplitString(reply, ";", &entries);

  // Entry 0 is preferred when it answers the probe, else entry 1. An entry
  // that is missing or is not an address is never used (nor probed).
  std::string first, second;
  const bool have_first = !entries.empty() && ServerEntryAddress(entries[0], &first);
  const bool have_second = entries.size() > 1 && ServerEntryAddress(entries[1], &second);
  if (have_first) ProbeServer(uin, first);

  int answer = 1;
  if (have_first && ServerProbeOk.load()) {
    SetSignallingServerIp(first);
  } else if (have_second) {
    SetSignallingServerIp(second);
  } else {
    SetSignallingServerIp("");
    answer = 0;
  }
  ServerProbeOk.store(false);
  // From here on only the chosen server is heard: the system drops other
  // senders' datagrams instead of queueing them in front of the server's.
  if (answer == 1 && !ConnectPttSocket(SignallingServerIp())) {
    sys::Log(sys::LogLevel::Warning, "signalling", "the signalling socket could not be tied to the PTT server %s",
             SignallingServerIp().c_str());
  }
  return answer;
}

}  // namespace proto
