// talk-soak: many incoming talks through one engine for minutes, with what
// the process holds printed along the way.
//
// The program opens one session per talker (all on the engine's shared
// endpoint), each to its own local server socket on 127.0.0.1, and from one
// sender thread sends every talker's voice: a 200-ms SILK packet with the
// talk extension five times a second, the talkers spread evenly over each
// 200 ms. Packets are lost and reordered at the given percentages (drawn from
// a seeded generator, so that a run repeats): a reordered packet is held back
// and sent after the talker's next one. A talk ends with two end-of-talk
// packets (marker set), which pass unimpaired together with a packet held
// before them; the next talk of the same talker has a new SSRC. The server
// sockets answer the session heartbeats, which are sent again every 20 s as
// the console's keep-alive does. The console's part is played by a shell
// hook: every talk the engine reports is listened to (StartListen, once per
// talk) from the hook's own thread. The sound card is the null backend: it plays in real time and
// discards, so the talk playing drains while the others wait.
//
// Printed on stdout, one line per sample: at the start (engine up with its
// process-wide threads, no session yet), every --sample-every seconds, at
// the end of the talks and after the sessions closed: resident memory (VmRSS) and its peak (VmHWM),
// open files (/proc/self/fd), threads (/proc/self/task), the process's CPU
// time (getrusage) and that of the engine alone (the sender thread's taken
// off), and the engine's CPU share since the previous sample; a sample is
// also taken 120 s into the talks. A last line checks the goals: peak
// resident memory under 100 MB, the peak at the end of the talks within 2 MB
// of the peak 120 s into them (talks that go on cost nothing more once
// started; not judged in a shorter run), back to within 10 MB of the start
// after closing, no file or thread left (the files and threads left are
// named on the line after); the exit status is 1 when one is missed. The
// start is taken once the engine's process-wide threads run (the stream
// scheduler, and the sound device that the first talk played would make and
// keep for the process): they are named on the baseline line, and a thread
// counts as left only when a closed session leaves it.
//
// Only loopback addresses are used; the run ends by itself after --seconds.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/media_engine.h"
#include "media/session.h"
#include "media/shell_hooks.h"
#include "media/transport/media_clock.h"
#include "media/transport/udpendpoint.h"
#include "media/voice/audio_device_manager.h"
#include "media/voice/stream_scheduler.h"
#include "platform/audio/backend.h"
#include "tools/sim/media_server.h"
#include "tools/sim/speech_clip.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPacketsPerSecond = 1000 / static_cast<int>(sim::kPacketMs);
constexpr int kFirstKey = 1000;
constexpr uint32_t kFirstTalkerId = 7000;
constexpr uint32_t kGroupId = 42;
// A talker's SSRCs: base + index * kTalksPerTalker + its talk number.
constexpr uint32_t kSsrcBase = 0x100000;
constexpr uint32_t kTalksPerTalker = 4096;
constexpr auto kKeepAliveEvery = 20s;
constexpr double kPeakGoalMb = 100;
constexpr double kReturnGoalMb = 10;
// Once the talks have started and the first of them has settled, memory
// stays flat: the peak grows by at most this much after kSettledAfter.
constexpr auto kSettledAfter = 120s;
constexpr double kGrowthGoalMb = 2;

struct Options {
  int talkers = 300;
  double seconds = 300;
  int loss_percent = 5;
  int reorder_percent = 5;
  double talk_seconds = 0;  // 0: each talker talks for the whole run
  double sample_every = 30;
  uint32_t seed = 1;
};

void Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--talkers N] [--seconds S] [--loss PERCENT] [--reorder PERCENT]\n"
               "          [--talk-seconds S] [--sample-every S] [--seed N]\n"
               "defaults: 300 talkers, 300 s, 5%% loss, 5%% reorder, each talk as long as the run,\n"
               "a sample every 30 s, seed 1; the exit status is 1 when a goal on the last line is missed\n",
               self);
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    char* end = nullptr;
    const double v = std::strtod(value, &end);
    if (end == value || *end != '\0') return std::nullopt;
    if (name == "--talkers" && v >= 1 && v <= 4000) {
      o.talkers = static_cast<int>(v);
    } else if (name == "--seconds" && v > 0) {
      o.seconds = v;
    } else if (name == "--loss" && v >= 0 && v <= 100) {
      o.loss_percent = static_cast<int>(v);
    } else if (name == "--reorder" && v >= 0 && v <= 100) {
      o.reorder_percent = static_cast<int>(v);
    } else if (name == "--talk-seconds" && v >= 0) {
      o.talk_seconds = v;
    } else if (name == "--sample-every" && v > 0) {
      o.sample_every = v;
    } else if (name == "--seed" && v >= 0) {
      o.seed = static_cast<uint32_t>(v);
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// ---- what the process holds ----

int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

double StatusMb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::strtod(line.c_str() + n + 1, nullptr) / 1024.0;  // kB
    }
  }
  return -1;
}

// What each entry of a /proc/self folder names (link targets for fd/, thread
// names for task/), sorted.
std::vector<std::string> Names(const char* dir, bool links) {
  std::vector<std::string> names;
  DIR* d = opendir(dir);
  if (d == nullptr) return names;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string(dir) + "/" + e->d_name;
    std::string name;
    if (links) {
      if (std::atoi(e->d_name) == own) continue;
      char target[256] = {};
      const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
      name = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    } else {
      std::getline(std::ifstream(path + "/comm"), name);
    }
    names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The names separated by commas; "none" for no name.
std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& e : names) out += (out.empty() ? "" : ",") + e;
  return out.empty() ? "none" : out;
}

// Entries of after that before does not have (as many times as they are more).
std::string Extra(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> extra;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(extra));
  return Joined(extra);
}

double CpuSeconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

struct Sample {
  double at_s = 0;
  double rss_mb = 0;
  double hwm_mb = 0;
  int fds = 0;
  int threads = 0;
  double user_s = 0;
  double sys_s = 0;
  double engine_s = 0;  // process CPU less the sender thread's
};

class Sampler {
 public:
  explicit Sampler(const std::atomic<int64_t>* sender_cpu_ns) : sender_cpu_ns_(sender_cpu_ns) {}

  Sample Take(const char* label) {
    Sample s;
    s.at_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    s.rss_mb = StatusMb("VmRSS");
    s.hwm_mb = StatusMb("VmHWM");
    // The listing's own descriptor is among the files listed.
    s.fds = CountEntries("/proc/self/fd") - 1;
    s.threads = CountEntries("/proc/self/task");
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    s.user_s = CpuSeconds(u.ru_utime);
    s.sys_s = CpuSeconds(u.ru_stime);
    s.engine_s = s.user_s + s.sys_s - double(sender_cpu_ns_->load()) / 1e9;
    const double wall = s.at_s - last_.at_s;
    // The first sample has nothing to compare with.
    const double share = taken_ > 0 && wall > 0 ? 100.0 * (s.engine_s - last_.engine_s) / wall : 0;
    std::printf(
        "soak sample=%s t_s=%.1f rss_mb=%.1f hwm_mb=%.1f fds=%d threads=%d cpu_user_s=%.2f cpu_sys_s=%.2f "
        "engine_cpu_s=%.2f engine_cpu_pct=%.1f\n",
        label, s.at_s, s.rss_mb, s.hwm_mb, s.fds, s.threads, s.user_s, s.sys_s, s.engine_s, share);
    std::fflush(stdout);
    last_ = s;
    ++taken_;
    peak_hwm_mb_ = std::max(peak_hwm_mb_, s.hwm_mb);
    return s;
  }

  // The highest peak resident memory any sample read.
  double PeakMb() const { return peak_hwm_mb_; }

 private:
  const std::atomic<int64_t>* sender_cpu_ns_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  Sample last_;
  int taken_ = 0;
  double peak_hwm_mb_ = 0;
};

// ---- the console's part ----

// Listens to every talker the engine reports, from its own thread (the hook
// runs on the receive thread, which must not call back into the engine).
class ListeningShell : public media::ShellHooks {
 public:
  explicit ListeningShell(int talkers) : talkers_(talkers), thread_([this] { Run(); }) {}
  ~ListeningShell() override { Stop(); }

  void NotifyTalkerFromMedia(uint8_t, uint32_t, uint32_t, uint32_t ssrc) override {
    std::lock_guard<std::mutex> hold(mu_);
    if (stop_ || deaf_.load()) return;
    pending_.push_back(ssrc);
    cv_.notify_all();
  }
  void SignalLinkLost(const media::MediaLink&) override { link_lost_.fetch_add(1); }

  // Reports from now on are dropped, and none waiting is acted on: the
  // sessions may close. The thread stays, so that the thread count after
  // closing compares with the one before the sessions opened.
  void StopListening() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      deaf_.store(true);
      pending_.clear();
    }
    std::lock_guard<std::mutex> no_listen_under_way(listen_mu_);
  }

  // Ends the listening thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  uint64_t Listens() const { return listens_.load(); }
  uint64_t LinkLost() const { return link_lost_.load(); }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
      cv_.wait(hold, [&] { return stop_ || !pending_.empty(); });
      if (stop_) return;
      const uint32_t ssrc = pending_.front();
      pending_.pop_front();
      hold.unlock();
      {
        std::lock_guard<std::mutex> listening(listen_mu_);
        // Each talk is listened to once, however often it is reported.
        if (!deaf_.load() && listened_.insert(ssrc).second) Listen(ssrc);
      }
      hold.lock();
    }
  }

  // The talker's session listens to the talk of ssrc.
  void Listen(uint32_t ssrc) {
    if (ssrc < kSsrcBase) return;
    const uint32_t talker = (ssrc - kSsrcBase) / kTalksPerTalker;
    if (talker >= static_cast<uint32_t>(talkers_)) return;
    media::Session* s = media::FindSession(kFirstKey + static_cast<int>(talker));
    if (s != nullptr && media::StartListen(s, ssrc, "") != 0) listens_.fetch_add(1);
  }

  const int talkers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint32_t> pending_;
  bool stop_ = false;
  std::mutex listen_mu_;  // held through each listen
  std::set<uint32_t> listened_;  // under listen_mu_
  std::atomic<bool> deaf_{false};
  std::atomic<uint64_t> listens_{0};
  std::atomic<uint64_t> link_lost_{0};
  std::thread thread_;
};

// ---- the servers' part ----

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int ServerSocket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

struct Talker {
  int fd = -1;
  uint16_t port = 0;
  uint32_t talk = 0;       // number of the current talk
  uint16_t sequence = 0;
  std::vector<uint8_t> held;  // a datagram held back to be sent after the next
};

struct SendCounts {
  uint64_t sent = 0;
  uint64_t lost = 0;
  uint64_t reordered = 0;
  uint64_t talks = 0;
  uint64_t heartbeats = 0;
};

class Sender {
 public:
  Sender(const Options& o, std::vector<Talker>* talkers, sockaddr_in console, std::atomic<int64_t>* cpu_ns)
      : options_(o), talkers_(talkers), console_(console), cpu_ns_(cpu_ns), random_(o.seed),
        payloads_(sim::EncodeVoicePayloads(sim::FallbackSpeech())) {}

  bool HasVoice() const { return !payloads_.empty(); }

  // Sends every talker's talks for the run's seconds, then ends them.
  void Run() {
    const int64_t n = static_cast<int64_t>(talkers_->size());
    const int64_t interval_ns = 1000000000LL / (n * kPacketsPerSecond);
    const int64_t rounds = static_cast<int64_t>(options_.seconds * kPacketsPerSecond);
    const int64_t talk_rounds =
        options_.talk_seconds > 0 ? std::max<int64_t>(1, static_cast<int64_t>(options_.talk_seconds * kPacketsPerSecond))
                                  : rounds;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int64_t r = 0; r < rounds; ++r) {
      for (int64_t i = 0; i < n; ++i) {
        Talker& t = (*talkers_)[static_cast<size_t>(i)];
        AnswerHeartbeats(t);
        const bool last_of_talk = (r + 1) % talk_rounds == 0 || r + 1 == rounds;
        SendVoice(t, static_cast<uint32_t>(i), r);
        if (last_of_talk) EndTalk(t, static_cast<uint32_t>(i));
        next.tv_nsec += interval_ns;
        while (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, ++next.tv_sec;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      }
      cpu_ns_->store(ThreadCpuNs());
    }
    cpu_ns_->store(ThreadCpuNs());
  }

  SendCounts Counts() const { return counts_; }

 private:
  static int64_t ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  }

  bool Draw(int percent) { return percent > 0 && std::uniform_int_distribution<int>(0, 99)(random_) < percent; }

  std::vector<uint8_t> Datagram(Talker& t, uint32_t index, int64_t round, bool marker) {
    sim::VoicePacket p;
    p.marker = marker;
    p.sequence = t.sequence++;
    p.timestamp = media::WallClockMs();
    p.ssrc = kSsrcBase + index * kTalksPerTalker + t.talk % kTalksPerTalker;
    p.talker_id = kFirstTalkerId + index;
    p.peer_id = kGroupId;
    p.payload = payloads_[static_cast<size_t>(round) % payloads_.size()];
    return sim::BuildVoiceDatagram(p);
  }

  void Send(const Talker& t, const std::vector<uint8_t>& d) {
    sendto(t.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&console_), sizeof(console_));
    ++counts_.sent;
  }

  void SendVoice(Talker& t, uint32_t index, int64_t round) {
    std::vector<uint8_t> d = Datagram(t, index, round, false);
    if (Draw(options_.loss_percent)) {
      ++counts_.lost;
    } else if (t.held.empty() && Draw(options_.reorder_percent)) {
      t.held = std::move(d);
      ++counts_.reordered;
      return;
    } else {
      Send(t, d);
    }
    if (!t.held.empty()) {
      Send(t, t.held);
      t.held.clear();
    }
  }

  void EndTalk(Talker& t, uint32_t index) {
    if (!t.held.empty()) {
      Send(t, t.held);
      t.held.clear();
    }
    for (int k = 0; k < 2; ++k) Send(t, Datagram(t, index, 0, true));
    ++t.talk;
    t.sequence = 0;
    ++counts_.talks;
  }

  void AnswerHeartbeats(const Talker& t) {
    uint8_t buf[64];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = recvfrom(t.fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      if (!sim::IsMediaHeartbeat(buf, static_cast<size_t>(n))) continue;
      const std::vector<uint8_t> reply = sim::BuildHeartbeatReply(buf, static_cast<size_t>(n));
      sendto(t.fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
      ++counts_.heartbeats;
    }
  }

  const Options options_;
  std::vector<Talker>* talkers_;
  const sockaddr_in console_;
  std::atomic<int64_t>* cpu_ns_;  // this thread's CPU time, for the samples
  std::mt19937 random_;
  const std::vector<std::vector<uint8_t>> payloads_;
  SendCounts counts_;
};

// Waits until the scheduler has made two more passes: the talks the closed
// sessions left are reaped on its thread.
void LetSchedulerReap() {
  auto& scheduler = media::StreamScheduler::Instance();
  const uint64_t pass = scheduler.PassCount();
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (scheduler.PassCount() < pass + 2 && std::chrono::steady_clock::now() < give_up) {
    scheduler.Wake();
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = ParseOptions(argc, argv);
  if (!parsed) {
    Usage(argv[0]);
    return 2;
  }
  const Options o = *parsed;

  // The process-wide sound card and shell: they stay for the process's life.
  std::unique_ptr<audio::AudioBackend> backend = audio::CreateBackend("null");
  if (!backend) {
    std::fprintf(stderr, "no null sound card\n");
    return 2;
  }
  audio::InstallBackend(backend.release());
  auto* shell = new ListeningShell(o.talkers);
  media::InstallShellHooks(shell);
  media::EngineInit();
  // The sound device is made at the first play and kept for the process: made
  // here, its threads are part of the baseline, not something a session left.
  media::AudioDeviceManager::Instance();

  std::vector<Talker> talkers(static_cast<size_t>(o.talkers));
  for (Talker& t : talkers) {
    t.fd = ServerSocket(&t.port);
    if (t.fd < 0) {
      std::fprintf(stderr, "cannot bind a server socket on 127.0.0.1\n");
      return 2;
    }
  }

  std::printf("soak talkers=%d seconds=%.0f loss_pct=%d reorder_pct=%d talk_seconds=%.0f seed=%u\n", o.talkers,
              o.seconds, o.loss_percent, o.reorder_percent, o.talk_seconds > 0 ? o.talk_seconds : o.seconds, o.seed);
  std::atomic<int64_t> sender_cpu_ns{0};
  Sampler sampler(&sender_cpu_ns);
  const Sample start = sampler.Take("start");
  const std::vector<std::string> start_fds = Names("/proc/self/fd", true);
  const std::vector<std::string> start_threads = Names("/proc/self/task", false);
  std::printf("soak baseline taken with the engine's process-wide threads running: threads=%s\n",
              Joined(start_threads).c_str());

  uint16_t endpoint_port = 0;
  for (int i = 0; i < o.talkers; ++i) {
    const Talker& t = talkers[static_cast<size_t>(i)];
    media::Session* s = media::OpenSession(kFirstKey + i, htonl(INADDR_LOOPBACK), t.port, L"", false);
    if (s == nullptr) {
      std::fprintf(stderr, "cannot open session %d\n", i);
      return 2;
    }
    // The heartbeat's send gives the shared endpoint its port.
    media::StartSessionHeartbeat(s, htonl(INADDR_LOOPBACK), t.port, 1, 20, 10, 0);
    endpoint_port = s->Endpoint()->BoundPort();
  }

  Sender sender(o, &talkers, Loopback(endpoint_port), &sender_cpu_ns);
  if (!sender.HasVoice()) {
    std::fprintf(stderr, "the voice codec made no payload\n");
    return 2;
  }
  std::atomic<bool> sending{true};
  std::thread send_thread([&] {
    sender.Run();
    sending.store(false);
  });

  // Samples and keep-alives on this thread until the sender is done.
  const auto begin = std::chrono::steady_clock::now();
  auto next_sample = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(o.sample_every));
  auto next_keep_alive = begin + kKeepAliveEvery;
  // Sessions open, the talks about to begin: their CPU share counts from here.
  sampler.Take("opened");
  std::optional<Sample> settled;  // taken kSettledAfter into the talks
  while (sending.load()) {
    std::this_thread::sleep_for(100ms);
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_keep_alive) {
      media::ResetHeartbeats();
      next_keep_alive += kKeepAliveEvery;
    }
    const bool sample_due = now >= next_sample;
    const bool settled_due = !settled && now >= begin + kSettledAfter;
    if ((sample_due || settled_due) && sending.load()) {
      const double at = std::chrono::duration<double>(now - begin).count();
      const Sample s = sampler.Take(("t" + std::to_string(static_cast<int>(at + 0.5))).c_str());
      if (settled_due) settled = s;
    }
    if (sample_due) {
      next_sample += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(o.sample_every));
    }
  }
  send_thread.join();
  const Sample end = sampler.Take("end");

  shell->StopListening();
  for (int i = 0; i < o.talkers; ++i) media::CloseSession(kFirstKey + i);
  LetSchedulerReap();
  const Sample closed = sampler.Take("closed");
  const std::string fds_left = Extra(start_fds, Names("/proc/self/fd", true));
  const std::string threads_left = Extra(start_threads, Names("/proc/self/task", false));

  const SendCounts c = sender.Counts();
  std::printf("soak sent=%llu lost=%llu reordered=%llu talks_ended=%llu heartbeats_answered=%llu listens=%llu "
              "link_lost=%llu\n",
              static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.lost),
              static_cast<unsigned long long>(c.reordered), static_cast<unsigned long long>(c.talks),
              static_cast<unsigned long long>(c.heartbeats), static_cast<unsigned long long>(shell->Listens()),
              static_cast<unsigned long long>(shell->LinkLost()));

  const bool peak_ok = sampler.PeakMb() < kPeakGoalMb;
  // The peak the talks reached by their end against the one 120 s in.
  const bool flat_ok = !settled || end.hwm_mb - settled->hwm_mb <= kGrowthGoalMb;
  char flat[96];
  if (settled) {
    std::snprintf(flat, sizeof(flat), "%+.1f(<=%.0f since t%lld:%s)", end.hwm_mb - settled->hwm_mb, kGrowthGoalMb,
                  static_cast<long long>(kSettledAfter.count()), flat_ok ? "met" : "MISSED");
  } else {
    std::snprintf(flat, sizeof(flat), "n/a(run under %llds)", static_cast<long long>(kSettledAfter.count()));
  }
  const bool back_ok = closed.rss_mb - start.rss_mb <= kReturnGoalMb;
  const bool fds_ok = closed.fds <= start.fds;
  const bool threads_ok = closed.threads <= start.threads;
  std::printf(
      "soak goals peak_rss_mb=%.1f(<%.0f:%s) peak_growth_mb=%s back_mb=%+.1f(<=%.0f:%s) fds_left=%d(%s) "
      "threads_left=%d(%s)\n",
      sampler.PeakMb(), kPeakGoalMb, peak_ok ? "met" : "MISSED", flat, closed.rss_mb - start.rss_mb, kReturnGoalMb,
      back_ok ? "met" : "MISSED", closed.fds - start.fds, fds_ok ? "met" : "MISSED", closed.threads - start.threads,
      threads_ok ? "met" : "MISSED");
  std::printf("soak left files=%s threads=%s\n", fds_left.c_str(), threads_left.c_str());

  shell->Stop();
  for (Talker& t : talkers) close(t.fd);
  return peak_ok && flat_ok && back_ok && fds_ok && threads_ok ? 0 : 1;
}
