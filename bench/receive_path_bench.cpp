// The media receive path against the socket's own cost, in one run.
//
// Each benchmark measures the engine and a plain-socket reference side by
// side and reports both and their ratio (engine / reference, or for packets
// per second reference / engine, so that 1.0 is the floor everywhere).
//
// BM_ReceiveCpu/talks:N/drained:D: N talks, each from its own server socket
// at 5 packets a second (a 200-ms voice packet of 332 bytes), spread evenly
// over time. The engine side opens N sessions and listens to each talk
// through the engine's public functions (OpenSession, StartSessionHeartbeat,
// StartListen); the reference is one thread in a blocking recvfrom loop on
// one socket. Every packet goes to both at once, so that both are measured
// over the same seconds. CPU per packet, divided by the packets sent to each:
// for the engine the process's CPU time less the sending thread's and the
// reference's (every engine thread counts), for the reference its one
// thread's. Decoding is not part of the figure: only receiving is. The sound
// card never asks for sound, so the talk that plays keeps what it received.
// Where the CPU went, thread by thread, is printed on stderr. Two forms:
//   drained:1 (the fair one): the talks drain as a console's do in a steady
//     flow: what each waiting talk received is taken off its queue and
//     released every 200 ms (TalkDrain), so the packet pool hands out blocks
//     given back before, as in a console whose talks come and go. The
//     releasing thread stands for the consuming side, which a console runs
//     whether packets come or not: its CPU is printed apart (drain_us) and
//     not counted, as decoding is not.
//   drained:0: every talk keeps every packet it received, so each packet is
//     copied into memory never touched before (what a console pays only
//     while its memory grows).
//
// BM_RoundTrip/W: W packets in flight on loopback. Engine: push onto a send
// queue of one endpoint -> its send thread -> socket -> the other endpoint's
// receive thread -> its receive queue (time taken in a filter of that queue).
// Reference: blocking sendto/recvfrom between two threads; with one packet in
// flight it is a ping-pong whose half round trip is the figure. Medians of
// the per-packet latency, and packets per second; for the engine also the
// blocks its packet pool took from the heap per packet.
//
// BM_HeldPacketRss (first, while no engine has run in this process): resident
// memory that each received packet costs while a listened talk holds it (the
// sound card never takes it), against the size of the datagram itself; also
// the heap bytes in use per packet. Each repetition measures in a process of
// its own (forked before the engine starts), so that every figure is a fresh
// process's: a later repetition in the same process would reuse the blocks
// the first one gave back to the packet pool.
//
// BM_StartedTalksRss/N: N incoming talks that each started playing once and
// now wait (only one plays at a time): the resident memory they hold in all
// and per talk, and the CPU time of one start. Each start is what the
// engine does on its scheduler thread: the player sizes the talk's ring
// (AudioDeviceManager::OpenPlayer) and the first 200-ms packet is decoded
// into it (4800 samples at 24 kHz). One talk has come and gone before, as
// in a console that has been in use.
//
// CPU time rather than wall time: the figures stay usable on a shared
// machine. Run with --benchmark_repetitions=5 for medians.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/media_engine.h"
#include "media/session.h"
#include "media/shell_hooks.h"
#include "media/voice/incoming_transaction.h"
#include "media/transport/ioqueue.h"
#include "media/transport/media_clock.h"
#include "media/transport/memorypool.h"
#include "media/transport/rtpobject.h"
#include "media/transport/rtpprotocol.h"
#include "media/transport/udpendpoint.h"
#include "media/voice/audio_device_manager.h"
#include "media/voice/stream_scheduler.h"
#include "media/voice/unitcirclebuffer.h"
#include "platform/audio/backend.h"
#include "tests/media/media_test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kDatagramBytes = 332;  // a 200-ms SILK packet with the talk extension
constexpr int kPacketsPerTalkPerSecond = 5;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t ProcessCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// CPU time of each live thread of this process by its name (threads of one
// name summed), from the scheduler's own per-thread run time in nanoseconds.
std::map<std::string, int64_t> CpuByThreadName() {
  std::map<std::string, int64_t> out;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    int64_t run_ns = 0;
    std::ifstream(dir + "/comm") >> name;
    std::ifstream(dir + "/schedstat") >> run_ns;
    out[name] += run_ns;
  }
  closedir(tasks);
  return out;
}

// Prints on stderr where the process's CPU went between two readings, per
// packet, biggest first.
void PrintCpuByThread(const char* title, const std::map<std::string, int64_t>& before,
                      const std::map<std::string, int64_t>& after, uint64_t packets) {
  std::vector<std::pair<int64_t, std::string>> rows;
  for (const auto& [name, ns] : after) {
    const auto it = before.find(name);
    const int64_t used = ns - (it != before.end() ? it->second : 0);
    if (used > 0) rows.emplace_back(used, name);
  }
  std::sort(rows.rbegin(), rows.rend());
  std::fprintf(stderr, "%s, CPU per packet by thread:", title);
  for (const auto& [ns, name] : rows) std::fprintf(stderr, " %s %.2f us;", name.c_str(), double(ns) / 1000.0 / double(packets));
  std::fprintf(stderr, "\n");
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int BoundUdpSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A voice datagram as the media server relays it: RTP, payload type 96, the
// three-word talk extension (talker id, group id, flag byte), SILK bytes.
void BuildVoice(uint8_t* d, uint32_t ssrc, uint16_t seq, uint32_t talker) {
  std::memset(d, 0x5A, kDatagramBytes);
  d[0] = 0x90;
  d[1] = 96;
  d[2] = uint8_t(seq >> 8), d[3] = uint8_t(seq);
  const uint32_t ts = media::WallClockMs();
  d[4] = uint8_t(ts >> 24), d[5] = uint8_t(ts >> 16), d[6] = uint8_t(ts >> 8), d[7] = uint8_t(ts);
  d[8] = uint8_t(ssrc >> 24), d[9] = uint8_t(ssrc >> 16), d[10] = uint8_t(ssrc >> 8), d[11] = uint8_t(ssrc);
  d[12] = 0, d[13] = 0, d[14] = 0, d[15] = 3;
  d[16] = uint8_t(talker >> 24), d[17] = uint8_t(talker >> 16), d[18] = uint8_t(talker >> 8), d[19] = uint8_t(talker);
  std::memset(d + 20, 0, 8);
  d[24] = 1;
}

// Sends `seconds` worth of packets of `talks` talks (5 a second each, spread
// evenly) from their own sockets to `to`, and each packet also to `also`
// when it is given (each first in turn); answers the packets sent to one
// destination.
uint64_t SendTalks(const std::vector<int>& sockets, const sockaddr_in& to, const sockaddr_in* also, double seconds,
                   uint32_t first_ssrc) {
  const size_t talks = sockets.size();
  const int64_t interval = 1000000000LL / (int64_t(talks) * kPacketsPerTalkPerSecond);
  const uint64_t total = uint64_t(seconds * double(talks) * kPacketsPerTalkPerSecond);
  std::vector<uint16_t> seq(talks, 0);
  uint8_t d[kDatagramBytes];
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (uint64_t i = 0; i < total; ++i) {
    const size_t t = i % talks;
    BuildVoice(d, first_ssrc + uint32_t(t), seq[t]++, 7000 + uint32_t(t));
    // Which destination comes first alternates: the first one woken is
    // woken under other conditions than the second.
    const sockaddr_in* first = (also != nullptr && i % 2 == 1) ? also : &to;
    const sockaddr_in* second = also == nullptr ? nullptr : (first == also ? &to : also);
    sendto(sockets[t], d, sizeof(d), 0, reinterpret_cast<const sockaddr*>(first), sizeof(*first));
    if (second != nullptr) sendto(sockets[t], d, sizeof(d), 0, reinterpret_cast<const sockaddr*>(second), sizeof(*second));
    next.tv_nsec += interval;
    while (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, ++next.tv_sec;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  return total;
}

// A sound card whose playback never asks for a block: a listened talk keeps
// every packet it received, and nothing is decoded.
class StalledDevice : public audio::PlaybackDevice {
 public:
  int Write(const uint8_t*, uint32_t) override { return audio::kOk; }
  void Reset() override {}
  void Close() override {}
};

class IdleCapture : public audio::CaptureDevice {
 public:
  int Start() override { return audio::kOk; }
  int QueueBlock() override { return audio::kOk; }
  int Stop() override { return audio::kOk; }
  void Close() override {}
};

class StalledBackend : public audio::AudioBackend {
 public:
  const char* Name() const override { return "stalled"; }
  bool QueryPlaybackFormat(const audio::BlockFormat& f) override { return audio::IsSupportedFormat(f); }
  int OpenPlayback(const audio::BlockFormat&, audio::PlaybackDone, std::unique_ptr<audio::PlaybackDevice>* out) override {
    *out = std::make_unique<StalledDevice>();
    return audio::kOk;
  }
  int OpenCapture(const audio::BlockFormat&, uint32_t, audio::CaptureData,
                  std::unique_ptr<audio::CaptureDevice>* out) override {
    *out = std::make_unique<IdleCapture>();
    return audio::kOk;
  }
};

class QuietHooks : public media::ShellHooks {
 public:
  void NotifyTalkerFromMedia(uint8_t, uint32_t, uint32_t, uint32_t) override {}
  void SignalLinkLost(const media::MediaLink&) override {}
};

// Whether this process has started the engine (its threads then run).
std::atomic<bool> engine_started{false};

void EngineUp() {
  engine_started.store(true);
  static StalledBackend* backend = [] {
    auto* b = new StalledBackend;
    audio::InstallBackend(b);
    media::InstallShellHooks(new QuietHooks);
    media::EngineInit();
    return b;
  }();
  (void)backend;
}

// N sessions, one server socket each, and a listened talk per session.
struct ListenedTalks {
  std::vector<int> servers;
  std::vector<int> keys;
  sockaddr_in endpoint{};
  uint32_t first_ssrc = 0;

  ListenedTalks(int talks, uint32_t ssrc_base) : first_ssrc(ssrc_base) {
    EngineUp();
    for (int i = 0; i < talks; ++i) {
      const int fd = BoundUdpSocket();
      servers.push_back(fd);
      const int key = 1000 + i;
      keys.push_back(key);
      media::Session* s = media::OpenSession(key, htonl(INADDR_LOOPBACK), PortOf(fd), L"", false);
      // The heartbeat's send gives the shared endpoint its port.
      media::StartSessionHeartbeat(s, htonl(INADDR_LOOPBACK), PortOf(fd), 1, 20, 10, 0);
      media::StartListen(s, ssrc_base + uint32_t(i), "");
      endpoint = Loopback(s->Endpoint()->BoundPort());
    }
  }
  ~ListenedTalks() {
    for (int key : keys) media::CloseSession(key);
    for (int fd : servers) close(fd);
    // The scheduler reaps the detached talks on its own thread.
    const uint64_t pass = media::StreamScheduler::Instance().PassCount();
    media::StreamScheduler::Instance().Wake();
    while (media::StreamScheduler::Instance().PassCount() < pass + 2) std::this_thread::sleep_for(1ms);
  }
  uint64_t ReceivedBytes() const {
    media::Session* s = media::FindSession(keys.front());
    return s != nullptr ? s->Endpoint()->BytesReceived() : 0;
  }
};

// ---- memory per held packet ----

struct HeldFigures {
  double per_packet = 0;       // resident bytes
  double heap_per_packet = 0;  // heap bytes in use
  double lost = 0;
};

HeldFigures MeasureHeldPackets() {
  constexpr int kHeld = 20000;
  HeldFigures f;
  ListenedTalks setup(1, 0x20000);
  uint8_t d[kDatagramBytes];
  // A few packets first: the talk is listened to and its player started,
  // and the receive path has made whatever it keeps for good.
  for (uint16_t seq = 0; seq < 200; ++seq) {
    BuildVoice(d, setup.first_ssrc, seq, 7000);
    sendto(setup.servers[0], d, sizeof(d), 0, reinterpret_cast<const sockaddr*>(&setup.endpoint),
           sizeof(setup.endpoint));
    std::this_thread::sleep_for(100us);
  }
  std::this_thread::sleep_for(200ms);
  const uint64_t bytes0 = setup.ReceivedBytes();
  const long rss0 = ResidentBytes();
  const size_t heap0 = mallinfo2().uordblks;
  for (int i = 0; i < kHeld; ++i) {
    BuildVoice(d, setup.first_ssrc, uint16_t(200 + i), 7000);
    sendto(setup.servers[0], d, sizeof(d), 0, reinterpret_cast<const sockaddr*>(&setup.endpoint),
           sizeof(setup.endpoint));
    // Paced so that the socket's buffer never drops one.
    if (i % 16 == 15) {
      const int64_t give_up = NowNs() + 1000000000;
      while (setup.ReceivedBytes() < bytes0 + uint64_t(i + 1 - 32) * kDatagramBytes && NowNs() < give_up) {
        std::this_thread::yield();
      }
    }
  }
  const int64_t give_up = NowNs() + 2000000000;
  while (setup.ReceivedBytes() < bytes0 + uint64_t(kHeld) * kDatagramBytes && NowNs() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);
  const uint64_t held = (setup.ReceivedBytes() - bytes0) / kDatagramBytes;
  f.per_packet = held > 0 ? double(ResidentBytes() - rss0) / double(held) : 0;
  f.heap_per_packet = held > 0 ? double(mallinfo2().uordblks - heap0) / double(held) : 0;
  f.lost = double(uint64_t(kHeld) - std::min<uint64_t>(held, kHeld));
  return f;
}

// Runs measure in a child process forked from this one and answers what it
// measured (false when the child failed). The child leaves with _exit: it
// tears nothing down.
template <typename Figures>
bool InFreshProcess(Figures (*measure)(), Figures* out) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  const pid_t child = fork();
  if (child < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return false;
  }
  if (child == 0) {
    close(pipe_fds[0]);
    const Figures f = measure();
    const bool written = write(pipe_fds[1], &f, sizeof(f)) == ssize_t(sizeof(f));
    _exit(written ? 0 : 1);
  }
  close(pipe_fds[1]);
  const bool read_whole = read(pipe_fds[0], out, sizeof(*out)) == ssize_t(sizeof(*out));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return read_whole && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_HeldPacketRss(benchmark::State& state) {
  // A child forked after the engine started would have its memory but none
  // of its threads.
  if (engine_started.load()) {
    state.SkipWithError("needs a process in which no engine ran yet: run it first or alone");
    return;
  }
  HeldFigures f;
  for (auto _ : state) {
    if (!InFreshProcess(&MeasureHeldPackets, &f)) state.SkipWithError("the measuring process failed");
  }
  state.counters["engine_bytes_per_packet"] = f.per_packet;
  state.counters["heap_bytes_per_packet"] = f.heap_per_packet;
  state.counters["datagram_bytes"] = kDatagramBytes;
  state.counters["ratio"] = f.per_packet / kDatagramBytes;
  if (f.lost > 0) state.counters["lost"] = f.lost;
}
BENCHMARK(BM_HeldPacketRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- memory held by started talks ----

void BM_StartedTalksRss(benchmark::State& state) {
  const int talks = int(state.range(0));
  constexpr uint32_t kFirstPacketSamples = 4800;
  double held_bytes = 0;
  double start_ns = 0;
  for (auto _ : state) {
    StalledBackend backend;
    media::AudioDeviceManager device(&backend);
    std::vector<std::unique_ptr<media::UnitCircleBuffer>> rings;
    const std::vector<int16_t> first(kFirstPacketSamples, 1000);
    const media::PcmFormat format{24000, 480, 1, 16, 0};
    const long rss0 = ResidentBytes();
    int64_t spent = 0;
    // The scheduler's thread starts the talks, as in the engine.
    std::thread scheduler([&] {
      {
        // A console that has played a talk before: its ring came and went.
        media::UnitCircleBuffer ended(media::AudioDeviceManager::kPlaybackRingSamples);
        ended.Write(first.data(), kFirstPacketSamples);
      }
      for (int i = 0; i < talks; ++i) {
        auto ring = std::make_unique<media::UnitCircleBuffer>(0);
        const int64_t t0 = ThreadCpuNs();
        uint32_t handle = 0;
        if (device.OpenPlayer(format, nullptr, &handle, ring.get()) == 0) {
          ring->Write(first.data(), kFirstPacketSamples);
          device.ReleasePlayer(handle);
        }
        spent += ThreadCpuNs() - t0;
        rings.push_back(std::move(ring));
      }
    });
    scheduler.join();
    held_bytes = double(ResidentBytes() - rss0);
    start_ns = double(spent) / talks;
  }
  state.counters["held_mb"] = held_bytes / (1 << 20);
  state.counters["held_bytes_per_talk"] = held_bytes / talks;
  state.counters["start_us"] = start_ns / 1000;
  state.counters["ring_mb_capacity"] =
      double(media::AudioDeviceManager::kPlaybackRingSamples) * sizeof(int16_t) / (1 << 20);
}
BENCHMARK(BM_StartedTalksRss)->Arg(10)->Arg(30)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr double kCpuSeconds = 3.0;

// A thread in a blocking recvfrom loop on its own socket, named so that its
// CPU time can be told from the engine's.
class PlainReceiver {
 public:
  PlainReceiver() : fd_(BoundUdpSocket()) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), kThreadName);
      uint8_t buf[2048];
      while (!stop_.load(std::memory_order_relaxed)) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        recvfrom(fd_, buf, sizeof(buf), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
      }
    });
  }
  ~PlainReceiver() {
    stop_.store(true);
    shutdown(fd_, SHUT_RDWR);  // wakes the blocked recvfrom
    thread_.join();
    close(fd_);
  }
  sockaddr_in Address() const { return Loopback(PortOf(fd_)); }
  static constexpr const char* kThreadName = "plain-recv";

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every 200 ms, takes what each waiting talk received off its queue and
// releases it: the blocks of a steady flow go back to the packet pool and are
// taken again, as in a console whose talks come and go (one that waits there
// is dropped once stale, kIncomingStaleWaitMs, and its packets with it; here
// they go back sooner, which changes which blocks are reused, not that they
// are). The talk that plays is left to its sound card. The talks'
// transactions stay while it runs: the benchmark ends no talk, and it ends
// before a waiting talk goes stale.
class TalkDrain {
 public:
  explicit TalkDrain(const ListenedTalks& talks) : talks_(talks), thread_([this] { Run(); }) {}
  ~TalkDrain() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  static constexpr const char* kThreadName = "talk-drain";

 private:
  void Run() {
    pthread_setname_np(pthread_self(), kThreadName);
    std::unique_lock<std::mutex> hold(mu_);
    while (!cv_.wait_for(hold, 200ms, [&] { return stop_; })) {
      for (size_t i = 0; i < talks_.keys.size(); ++i) {
        media::Session* s = media::FindSession(talks_.keys[i]);
        media::IncomingTransaction* t = s != nullptr ? s->FindIncoming(talks_.first_ssrc + uint32_t(i)) : nullptr;
        // The talk that plays is its sound card's to take from.
        if (t == nullptr || t->Queue() == nullptr || t->GetState() != media::kPlayOpened) continue;
        while (media::Transmittable* item = t->Queue()->Pop()) media::ReleaseItem(item);
      }
    }
  }
  const ListenedTalks& talks_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

struct ReceiveCpu {
  double engine_ns = 0;  // per packet
  double plain_ns = 0;
  double drain_ns = 0;
};

// Both receivers at once: every packet goes to the engine's endpoint and to
// the plain socket, so that both are measured over the same seconds of the
// same machine (a shared machine's speed drifts between runs by more than
// the difference measured). The engine's CPU is the process's less the
// sending thread's, the plain receiver's and the drain's; the plain
// receiver's is its own thread's. Packets divided by the packets sent to each. With drained, the
// talks drain from the measured seconds on (TalkDrain); what they held from
// the priming seconds goes back to the pool at its first round.
ReceiveCpu MeasureReceiveCpu(int talks, bool drained) {
  ListenedTalks setup(talks, 0x10000);
  PlainReceiver plain;
  const sockaddr_in plain_address = plain.Address();
  // Every talk is listened to and its jitter buffer primed before measuring,
  // and one of them plays.
  SendTalks(setup.servers, setup.endpoint, &plain_address, 1.5, setup.first_ssrc);
  std::this_thread::sleep_for(100ms);
  std::optional<TalkDrain> drain;
  if (drained) drain.emplace(setup);
  const auto threads0 = CpuByThreadName();
  const int64_t process0 = ProcessCpuNs();
  const int64_t sender0 = ThreadCpuNs();
  const uint64_t sent = SendTalks(setup.servers, setup.endpoint, &plain_address, kCpuSeconds, setup.first_ssrc);
  const int64_t sender = ThreadCpuNs() - sender0;
  std::this_thread::sleep_for(50ms);
  const int64_t process = ProcessCpuNs() - process0;
  const auto threads = CpuByThreadName();
  drain.reset();
  PrintCpuByThread((std::to_string(talks) + (drained ? " talks drained" : " talks held")).c_str(), threads0, threads,
                   sent);
  const auto used = [&](const char* name) {
    const auto before = threads0.find(name);
    const auto after = threads.find(name);
    if (after == threads.end()) return int64_t{0};
    return after->second - (before != threads0.end() ? before->second : 0);
  };
  const int64_t plain_cpu = used(PlainReceiver::kThreadName);
  const int64_t drain_cpu = used(TalkDrain::kThreadName);
  return {double(process - sender - plain_cpu - drain_cpu) / double(sent), double(plain_cpu) / double(sent),
          double(drain_cpu) / double(sent)};
}

void BM_ReceiveCpu(benchmark::State& state) {
  const int talks = int(state.range(0));
  const bool drained = state.range(1) != 0;
  ReceiveCpu cpu;
  for (auto _ : state) cpu = MeasureReceiveCpu(talks, drained);
  state.counters["engine_us"] = cpu.engine_ns / 1000.0;
  state.counters["plain_us"] = cpu.plain_ns / 1000.0;
  state.counters["ratio"] = cpu.plain_ns > 0 ? cpu.engine_ns / cpu.plain_ns : 0;
  if (drained) state.counters["drain_us"] = cpu.drain_ns / 1000.0;
}
BENCHMARK(BM_ReceiveCpu)
    ->ArgNames({"talks", "drained"})
    ->ArgsProduct({{10, 100, 300, 1000}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- round trip ----

// On the receiving endpoint's receive thread: reads the push time the sender
// wrote into the payload.
class ArrivalClock : public media::IOFilter {
 public:
  int Filter(media::Transmittable* item) override {
    auto* rtp = static_cast<media::RTPObject*>(item->Packet());
    int64_t pushed = 0;
    if (rtp->PayloadLength() >= sizeof(pushed)) std::memcpy(&pushed, rtp->Payload(), sizeof(pushed));
    samples_.push_back(NowNs() - pushed);
    delivered_.fetch_add(1, std::memory_order_release);
    return 0;
  }
  uint64_t Delivered() const { return delivered_.load(std::memory_order_acquire); }
  std::vector<int64_t> samples_;  // read once the sender stopped and all arrived

 private:
  std::atomic<uint64_t> delivered_{0};
};

constexpr uint64_t kRoundTripPackets = 40000;

struct Figures {
  double median_us = 0;
  double packets_per_s = 0;
  double heap_blocks_per_packet = 0;  // engine only: packet pool blocks taken from the heap
};

double Median(std::vector<int64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return double(v[v.size() / 2]) / 1000.0;
}

Figures EngineRoundTrip(size_t window) {
  media::UdpEndPoint a(media_test::FreeUdpPort(), &media::SessionPacketPool, media::kDefaultBacklogCapacity);
  media::UdpEndPoint b(media_test::FreeUdpPort(), &media::SessionPacketPool, media::kDefaultBacklogCapacity);
  a.SetProtocol(&media::GlobalRtpProtocol);
  b.SetProtocol(&media::GlobalRtpProtocol);
  a.Start();
  b.Start();
  media::IOQueue send(1, 0x7F000001u, b.LocalPort());
  media::IOQueue recv(1, 0x7F000001u, a.LocalPort());
  ArrivalClock arrivals;
  arrivals.samples_.reserve(kRoundTripPackets);
  recv.AddFilter(&arrivals);
  send.Enable();
  recv.Enable();
  a.AddSendQueue(&send);
  b.AddRecvQueue(&recv);
  constexpr uint32_t kPayload = kDatagramBytes - 12;
  uint64_t pushed = 0;
  const uint64_t heap_takes0 = media::PacketBlockPool.HeapTakes();
  const int64_t start = NowNs();
  while (pushed < kRoundTripPackets) {
    while (pushed - arrivals.Delivered() >= window) {
      while (media::Transmittable* item = recv.Pop()) media::ReleaseItem(item);
    }
    const uint32_t capacity = 12 + kPayload;
    auto* p = new media::BuiltRtpObject(media::SessionPacketPool.Alloc(capacity), capacity, &media::SessionPacketPool);
    p->SetPayloadType(96);
    p->SetSsrc(42);
    p->SetSequenceNumber(uint16_t(pushed));
    p->SetPayload(12, kPayload);
    p->SetProtocolId(media::kRtpProtocolId);
    const int64_t t = NowNs();
    std::memcpy(p->Buffer() + 12, &t, sizeof(t));
    send.Push(new media::Transmittable(1, send.PeerAddress(), p));
    ++pushed;
  }
  while (arrivals.Delivered() < pushed) {
    while (media::Transmittable* item = recv.Pop()) media::ReleaseItem(item);
  }
  const int64_t elapsed = NowNs() - start;
  while (media::Transmittable* item = recv.Pop()) media::ReleaseItem(item);
  a.RemoveSendQueue(&send);
  b.RemoveRecvQueue(&recv);
  return {Median(arrivals.samples_), double(pushed) * 1e9 / double(elapsed),
          double(media::PacketBlockPool.HeapTakes() - heap_takes0) / double(pushed)};
}

// One thread sends, one receives, at most `window` in flight. With one in
// flight each latency sample is half a ping-pong's round trip.
Figures PlainRoundTrip(size_t window) {
  const int rx = BoundUdpSocket();
  const int tx = BoundUdpSocket();
  const sockaddr_in to = Loopback(PortOf(rx));
  std::atomic<uint64_t> received{0};
  std::vector<int64_t> samples;
  samples.reserve(kRoundTripPackets);
  std::thread reader([&] {
    uint8_t buf[2048];
    for (uint64_t i = 0; i < kRoundTripPackets; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      if (recvfrom(rx, buf, sizeof(buf), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len) <= 0) break;
      int64_t sent = 0;
      std::memcpy(&sent, buf + 12, sizeof(sent));
      samples.push_back(NowNs() - sent);
      received.fetch_add(1, std::memory_order_release);
    }
  });
  uint8_t d[kDatagramBytes] = {0x80, 96};
  const int64_t start = NowNs();
  for (uint64_t i = 0; i < kRoundTripPackets; ++i) {
    while (i - received.load(std::memory_order_acquire) >= window) {
    }
    const int64_t t = NowNs();
    std::memcpy(d + 12, &t, sizeof(t));
    sendto(tx, d, sizeof(d), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  reader.join();
  const int64_t elapsed = NowNs() - start;
  close(rx);
  close(tx);
  return {Median(samples), double(kRoundTripPackets) * 1e9 / double(elapsed)};
}

// A true ping-pong: half of the median round trip.
double PlainPingPongHalf() {
  const int a = BoundUdpSocket();
  const int b = BoundUdpSocket();
  const sockaddr_in to_a = Loopback(PortOf(a));
  const sockaddr_in to_b = Loopback(PortOf(b));
  constexpr int kRounds = 20000;
  std::thread echo([&] {
    uint8_t buf[2048];
    for (int i = 0; i < kRounds; ++i) {
      const ssize_t n = recv(b, buf, sizeof(buf), 0);
      if (n <= 0) break;
      sendto(b, buf, size_t(n), 0, reinterpret_cast<const sockaddr*>(&to_a), sizeof(to_a));
    }
  });
  std::vector<int64_t> rtts;
  rtts.reserve(kRounds);
  uint8_t d[kDatagramBytes] = {0x80, 96};
  for (int i = 0; i < kRounds; ++i) {
    const int64_t t = NowNs();
    sendto(a, d, sizeof(d), 0, reinterpret_cast<const sockaddr*>(&to_b), sizeof(to_b));
    recv(a, d, sizeof(d), 0);
    rtts.push_back((NowNs() - t) / 2);
  }
  echo.join();
  close(a);
  close(b);
  return Median(rtts);
}

void BM_RoundTrip(benchmark::State& state) {
  const size_t window = size_t(state.range(0));
  Figures engine, plain;
  for (auto _ : state) {
    plain = PlainRoundTrip(window);
    if (window == 1) plain.median_us = PlainPingPongHalf();
    engine = EngineRoundTrip(window);
  }
  state.counters["engine_median_us"] = engine.median_us;
  state.counters["plain_median_us"] = plain.median_us;
  state.counters["engine_pps"] = engine.packets_per_s;
  state.counters["plain_pps"] = plain.packets_per_s;
  state.counters["latency_ratio"] = plain.median_us > 0 ? engine.median_us / plain.median_us : 0;
  state.counters["pps_share"] = plain.packets_per_s > 0 ? engine.packets_per_s / plain.packets_per_s : 0;
  // Received packets and queue items that took a new block from the heap
  // rather than a recycled one, per packet (0 in a steady flow).
  state.counters["engine_heap_blocks_per_packet"] = engine.heap_blocks_per_packet;
}
BENCHMARK(BM_RoundTrip)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
