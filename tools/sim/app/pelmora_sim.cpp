// pelmora-sim: the local peers the console talks to, in one program, on
// loopback by default: the PTT server (UDP), the web server's server
// lookup (HTTP) and, when given a port, the media server (UDP relay). Ports default to the system's own.
//
// Adding a server: give it its options in SimOptions and kOptions, and one
// block in StartServers that starts it and keeps it in `running`.
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/sim/http_server.h"
#include "tools/sim/media_server.h"
#include "tools/sim/ptt_server.h"
#include "tools/sim/server_lookup.h"

namespace {

struct SimOptions {
  std::string bind_ip = "127.0.0.1";
  uint16_t ptt_port = 22346;
  uint16_t lookup_port = 80;
  std::string lookup_reply;  // default: the PTT server's address twice
  int32_t session_key = 1;
  std::string media_ip;      // media server named in call and group answers
  uint16_t media_port = 0;
  uint16_t media_server_port = 0;  // the relaying media server; 0: none
};

bool ParsePort(const std::string& text, uint16_t* out) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

bool ParseInt32(const std::string& text, int32_t* out) {
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

struct OptionEntry {
  const char* name;
  const char* help;
  std::function<bool(SimOptions&, const std::string&)> set;
};

const std::vector<OptionEntry> kOptions = {
    {"--bind", "address every server listens on (127.0.0.1)",
     [](SimOptions& o, const std::string& v) { o.bind_ip = v; return !v.empty(); }},
    {"--ptt-port", "UDP port of the PTT server (22346)",
     [](SimOptions& o, const std::string& v) { return ParsePort(v, &o.ptt_port); }},
    {"--lookup-port", "HTTP port of the server lookup (80)",
     [](SimOptions& o, const std::string& v) { return ParsePort(v, &o.lookup_port); }},
    {"--lookup-reply", "body of the server lookup (\"<bind>;<bind>\")",
     [](SimOptions& o, const std::string& v) { o.lookup_reply = v; return true; }},
    {"--session-key", "session key the PTT server hands out (1)",
     [](SimOptions& o, const std::string& v) { return ParseInt32(v, &o.session_key); }},
    {"--media-ip", "media server address named in call and group answers",
     [](SimOptions& o, const std::string& v) { o.media_ip = v; return true; }},
    {"--media-port", "media server port named in call and group answers (0: none)",
     [](SimOptions& o, const std::string& v) { return ParsePort(v, &o.media_port); }},
    {"--media-server-port", "UDP port of the media server that relays voice between members (0: none)",
     [](SimOptions& o, const std::string& v) { return ParsePort(v, &o.media_server_port); }},
};

void Usage(FILE* to) {
  std::fprintf(to, "usage: pelmora-sim [option value]...\n");
  for (const OptionEntry& e : kOptions) std::fprintf(to, "  %-16s %s\n", e.name, e.help);
}

bool ParseOptions(int argc, char** argv, SimOptions* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      Usage(stdout);
      std::exit(0);
    }
    const OptionEntry* entry = nullptr;
    for (const OptionEntry& s : kOptions) {
      if (name == s.name) entry = &s;
    }
    if (entry == nullptr || i + 1 >= argc || !entry->set(*options, argv[i + 1])) {
      std::fprintf(stderr, "pelmora-sim: bad option %s\n", name.c_str());
      return false;
    }
    ++i;
  }
  return true;
}

// What keeps a started server alive until the program ends.
using Running = std::vector<std::shared_ptr<void>>;

bool StartServers(const SimOptions& o, Running* running) {
  // PTT server.
  auto ptt = std::make_shared<sim::PttServer>(sim::PttServer::Options{o.bind_ip, o.ptt_port});
  ptt->SetSessionKey(o.session_key);
  if (o.media_port != 0) {
    const sim::MediaAddress media{sim::MediaIpValue(o.media_ip.empty() ? o.bind_ip : o.media_ip), o.media_port};
    ptt->SetGroupMedia(media);
    ptt->SetCallMedia(media);
  }
  if (!ptt->Start()) {
    std::fprintf(stderr, "pelmora-sim: cannot serve UDP %s:%u\n", o.bind_ip.c_str(), o.ptt_port);
    return false;
  }
  std::printf("PTT server on udp %s:%u\n", o.bind_ip.c_str(), ptt->port());
  running->push_back(ptt);

  // Web server: the server lookup.
  auto web = std::make_shared<sim::HttpServer>(sim::HttpServer::Options{o.bind_ip, o.lookup_port});
  auto lookup = std::make_shared<sim::ServerLookup>(
      *web, o.lookup_reply.empty() ? o.bind_ip + ";" + o.bind_ip : o.lookup_reply);
  if (!web->Start()) {
    std::fprintf(stderr, "pelmora-sim: cannot serve HTTP %s:%u\n", o.bind_ip.c_str(), o.lookup_port);
    return false;
  }
  std::printf("server lookup on http://%s:%u%s\n", o.bind_ip.c_str(), web->port(), sim::kServerLookupPath);
  running->push_back(web);
  running->push_back(lookup);

  // Media server: relays voice between the members of its session.
  if (o.media_server_port != 0) {
    auto media = std::make_shared<sim::MediaServer>(o.bind_ip, o.media_server_port);
    media->SetKeepReceived(false);
    media->SetRelay(true);
    if (!media->Start()) {
      std::fprintf(stderr, "pelmora-sim: cannot serve UDP %s:%u\n", o.bind_ip.c_str(), o.media_server_port);
      return false;
    }
    std::printf("media server on udp %s:%u\n", o.bind_ip.c_str(), media->Port());
    running->push_back(media);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  if (!ParseOptions(argc, argv, &options)) {
    Usage(stderr);
    return 2;
  }
  // Block the stop signals before any server thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Running running;
  if (!StartServers(options, &running)) return 1;
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  // Servers stop in reverse order of starting.
  while (!running.empty()) running.pop_back();
  return 0;
}
