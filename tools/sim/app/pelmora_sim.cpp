// pelmora-sim: the demo dispatch service on its own, until SIGINT or SIGTERM.
// It prints one machine-readable line with the ports it uses (see --help).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "tools/sim/datagram_loss.h"
#include "tools/sim/demo_service.h"

namespace {

// Printed on stdout for --help and on stderr after a bad option.
constexpr const char* kHelp =
    "Usage: pelmora-sim [options]\n"
    "The demo dispatch service: web server (login, start page, server lookup,\n"
    "recordings, /sim/ control endpoints), PTT server and media servers.\n"
    "\n"
    "  --ip IP                   address to serve on (127.0.0.1)\n"
    "  --web-port N              login, pages and recordings (9995; 0 = a free port)\n"
    "  --lookup-port N           server lookup (80; equal to --web-port: the same server)\n"
    "  --ptt-port N              PTT server, UDP (22346)\n"
    "  --media-port N            group media server, UDP (0)\n"
    "  --call-media-port N       call media server, UDP (0)\n"
    "  --video-media-port N      video media server, UDP (0)\n"
    "  --user NUMBER:PASSWORD    a user who may log in (repeatable; default 1001:demo)\n"
    "  --expired-user NUMBER:PASSWORD  a user refused as expired (default 1009:expired)\n"
    "  --password-shift N        the login password's shift (7)\n"
    "  --language CODE           the start page's language (en)\n"
    "  --sentence TEXT           what every member says (default: each their own)\n"
    "  --demo-schedule on|off    members act by themselves (on)\n"
    "  --schedule-seconds N      time between two acts of the schedule (15)\n"
    "  --answer-ms N             a called member's delay before answering (1500;\n"
    "                            0: at once, as a terminal that accepts by itself)\n"
    "  --packet-ms N             time between two voice packets of a talk (200)\n"
    "  --loss P                  share of datagrams lost at random each way on the\n"
    "                            PTT and media ports, 0 <= P < 1 (0)\n"
    "  --loss-seed N             seed of the losses (default: random; printed); each\n"
    "                            port and way draws from a generator of its own, so\n"
    "                            the seed repeats\n"
    "                            which of a stream's datagrams, by their order in\n"
    "                            it, are lost\n"
    "  --help                    this text\n"
    "\n"
    "Once everything listens it prints, on standard output:\n"
    "  PELMORA_SIM_PORTS ip=IP web=N lookup=N ptt=N media=N call_media=N video_media=N\n"
    "Control: POST /sim/talk?member=ID[&text=T], /sim/call?member=ID,\n"
    "  /sim/hangup?member=ID, /sim/sos?member=ID[&lat=N&lon=N],\n"
    "  /sim/status?member=ID&status=N, /sim/loss?p=P, /sim/schedule?on=0|1;\n"
    "  GET /sim/received, /sim/events, /sim/recordings, /sim/ports, /sim/media,\n"
    "  /sim/loss.\n"
    "The page's buttons, pressed remotely: POST /sim/page?action=join&group=ID,\n"
    "  leave, talk-press, talk-release, call&member=ID, hangup&member=ID, stop-siren,\n"
    "  video-call&members=ID;ID...[&panes=1|4|6|8|12|16], close-video.\n"
    "Video calls: each answering member's clip (made at start with ffmpeg) goes\n"
    "  to the console's video stream.\n";

// Accepts only decimal digits, with no sign or spaces, at most ten of them, then checks the value
// against max; e.g. "65536" for a port is refused because it exceeds 65535.
bool ParseNumber(std::string_view text, unsigned long max, unsigned long* out) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// Splits at the first colon, so "1001:a:b" gives number "1001" and password "a:b"; an empty number
// is refused, an empty password is not.
bool ParseUser(std::string_view text, bool expired, sim::DemoUser* out) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  out->number = std::string(text.substr(0, colon));
  out->password = std::string(text.substr(colon + 1));
  out->expired = expired;
  return true;
}

// Fills options from the command line; false with *error on a bad one.
bool ParseOptions(int argc, char** argv, sim::DemoOptions* o, bool* help, std::string* error) {
  // The first --user or --expired-user clears the defaults, so given users replace them; later
  // ones are appended.
  bool users_given = false;
  // A random seed is drawn before parsing, so --loss-seed, if given, overrides it.
  o->loss_seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    // --help ends parsing at once; arguments after it are not checked.
    if (name == "--help" || name == "-h") {
      *help = true;
      return true;
    }
    // Every other option takes a value; this check comes before the name is matched, so a trailing
    // unknown name is reported as missing its value.
    if (i + 1 >= argc) {
      *error = "missing value after " + std::string(name);
      return false;
    }
    const std::string_view value = argv[++i];
    unsigned long n = 0;
    auto port = [&](uint16_t* p) {
      if (!ParseNumber(value, 65535, &n)) return false;
      *p = static_cast<uint16_t>(n);
      return true;
    };
    // The bound max/scale keeps n*scale within one day of milliseconds; e.g. --schedule-seconds
    // allows up to 86400, which is 86400000 ms.
    auto millis = [&](std::chrono::milliseconds* ms, unsigned long scale) {
      if (!ParseNumber(value, 86400000ul / scale, &n)) return false;
      *ms = std::chrono::milliseconds(n * scale);
      return true;
    };
    bool ok = true;
    if (name == "--ip") {
      o->ip = std::string(value);
    } else if (name == "--web-port") {
      ok = port(&o->web_port);
    } else if (name == "--lookup-port") {
      ok = port(&o->lookup_port);
    } else if (name == "--ptt-port") {
      ok = port(&o->ptt_port);
    } else if (name == "--media-port") {
      ok = port(&o->media_port);
    } else if (name == "--call-media-port") {
      ok = port(&o->call_media_port);
    } else if (name == "--video-media-port") {
      ok = port(&o->video_media_port);
    } else if (name == "--user" || name == "--expired-user") {
      if (!users_given) {
        o->users.clear();
        users_given = true;
      }
      sim::DemoUser user;
      ok = ParseUser(value, name == "--expired-user", &user);
      if (ok) o->users.push_back(user);
    } else if (name == "--password-shift") {
      // The shift must be 0..255; on a bad value n is 0, but the error return below discards the
      // options anyway.
      ok = ParseNumber(value, 255, &n);
      o->password_shift = static_cast<uint32_t>(n);
    } else if (name == "--language") {
      o->language = std::string(value);
    } else if (name == "--sentence") {
      o->sentence = std::string(value);
    } else if (name == "--demo-schedule") {
      // Any value other than "on" or "off" is refused.
      ok = value == "on" || value == "off";
      o->schedule = value == "on";
    } else if (name == "--schedule-seconds") {
      // Zero seconds is refused here, while --answer-ms and --packet-ms accept 0.
      ok = millis(&o->schedule_period, 1000) && n > 0;
    } else if (name == "--answer-ms") {
      ok = millis(&o->answer_delay, 1);
    } else if (name == "--packet-ms") {
      ok = millis(&o->packet_interval, 1);
    } else if (name == "--loss") {
      const std::optional<double> rate = sim::ParseLossRate(value);
      ok = rate.has_value();
      o->loss = rate.value_or(0);
    } else if (name == "--loss-seed") {
      ok = ParseNumber(value, 0xFFFFFFFFul, &n);
      o->loss_seed = static_cast<uint32_t>(n);
    } else {
      *error = "unknown option " + std::string(name);
      return false;
    }
    if (!ok) {
      *error = "bad value for " + std::string(name) + ": " + std::string(value);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sim::DemoOptions options = sim::DefaultDemoOptions();
  // Set before parsing so that --demo-schedule off can still turn it off.
  options.schedule = true;
  bool help = false;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &help, &error)) {
    std::cerr << "pelmora-sim: " << error << "\n" << kHelp;
    // Exit status 2 marks a bad command line; 1 below marks a service that failed to start.
    return 2;
  }
  if (help) {
    std::cout << kHelp;
    return 0;
  }
  // Log lines go to stderr, so stdout carries only the port line.
  options.log = [](const std::string& line) { std::cerr << "pelmora-sim: " << line << std::endl; };

  // Every thread inherits the blocked signals; only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // SIGHUP is blocked and awaited along with SIGINT and SIGTERM, so it also stops the service.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a peer that has closed then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  sim::DemoService service(options);
  if (!service.Start(&error)) {
    std::cerr << "pelmora-sim: " << error << "\n";
    return 1;
  }
  // std::endl flushes, so a program reading stdout through a pipe sees the port line as soon as
  // everything listens.
  std::cout << service.PortLine() << std::endl;
  std::cerr << "pelmora-sim: serving on " << options.ip << "; log in as ";
  // Names the first user who is not expired; if every user is expired, no number is printed.
  for (const sim::DemoUser& u : options.users) {
    if (!u.expired) {
      std::cerr << u.number;
      break;
    }
  }
  std::cerr << " (Ctrl-C ends)" << std::endl;

  int signal_number = 0;
  // The main thread sleeps here until one of the three blocked signals arrives; which one is not
  // used.
  sigwait(&stop_signals, &signal_number);
  std::cerr << "pelmora-sim: stopping" << std::endl;
  service.Stop();
  return 0;
}
