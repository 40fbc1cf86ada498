// A page call while talks start, with a recordings index of years, and what
// adding to that index costs.
//
// BM_PageCallWhileATalkStarts: the whole console (headless UI and page,
// null sound card) against the local PTT, web and media servers, in an
// answered single call whose talks are recorded into the user's "p2p" folder.
// That folder's "json.json" holds a busy console's years of entries (60 MB,
// StyledWriter layout), or, to compare with, a few weeks' (60 KB). A thread
// stands in for the page: every 5 ms it posts a page call (m_canSpeak) to the
// UI thread, which the main thread runs as the UI loop; the answer time of a
// call is from its post to its end.
//
// Rounds of two windows each: 2 s without a talk, then the 2 s from the first
// voice packet of a talk of the partner (its report reaches the UI thread,
// which starts listening and records the talk, its index entry among it).
// A round ends once the page was told the talk stopped and its entry is in
// the index, so no index work of a talk runs in the next window without one.
// The windows alternate so that a change of the machine's load meets both
// sides alike. The goal is judged on the 99th percentile of each side's
// several thousand calls, which one scheduling hiccup of a few ms does not
// decide; the slowest call of each side is printed beside it. Also counted:
// talks the page was told started and stopped (once each), talks whose
// ".sil" holds every record, and talks named in the index once the console
// has quit.
//
// Each index size runs the console in a process of its own, forked before
// any console ran, so that its memory figures are its own: the peak resident
// memory (VmHWM) is reset when the talks are about to start and read once
// they are over. The run with the 60 MB index prints its peak against the
// 60 KB run's (goal: at most 16 MB more).
//
// BM_IndexRewrite: the record writer adding one entry at a time to the 60 MB
// index in the writer's own layout, each rewrite timed against copying the
// same file the way cp does (copy_file_range), with the same fsync and
// rename, the two interleaved (goal: a rewrite at most 1.5x the copy). The
// first rewrite, which reads and checks the whole index, is printed apart.
//
//   build/bench/recordings_index_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/headless_console.h"
#include "media/record/call_record_index.h"
#include "media/record/silk_storage.h"
#include "platform/ui/ui.h"
#include "tools/sim/media_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench_console::Console;
using bench_console::kPartner;
using bench_console::kUser;

constexpr uint32_t kTalkSsrc = 0x7071;
constexpr int64_t kIndexBytes = int64_t{60} << 20;
constexpr int64_t kSmallIndexBytes = int64_t{60} << 10;

// An index of entries in StyledWriter's layout, about index_bytes long.
size_t WriteBigIndex(const fs::path& path, int64_t index_bytes) {
  std::ofstream out(path, std::ios::binary);
  out << "[\n";
  size_t bytes = 2, entries = 0;
  while (bytes < static_cast<size_t>(index_bytes)) {
    const std::string e = std::string(entries ? ",\n" : "") + "   {\n      \"called\" : [ \"2002\" ],\n" +
                          "      \"filename\" : \"" + std::to_string(100000 + entries % 900000) + "\",\n" +
                          "      \"key\" : \"1600000000\",\n      \"uin\" : 1001\n   }";
    out << e;
    bytes += e.size();
    ++entries;
  }
  out << "\n]\n";
  return entries;
}

// Page calls (m_canSpeak) posted to the UI thread every 5 ms for window;
// the main thread runs the UI loop meanwhile. How long each took to answer
// (ms), added to times.
void AnswerTimes(Console& console, std::chrono::milliseconds window, const std::function<void()>& meanwhile,
                 std::vector<double>* times) {
  std::mutex mu;
  std::atomic<int> open{0};
  std::atomic<bool> done{false};
  std::thread page([&] {
    const auto end = Clock::now() + window;
    while (Clock::now() < end) {
      const auto posted = Clock::now();
      open.fetch_add(1);
      ui::RunOnUiThread([&, posted] {
        console.Call("m_canSpeak");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
        std::lock_guard<std::mutex> hold(mu);
        times->push_back(ms);
        open.fetch_sub(1);
      });
      std::this_thread::sleep_for(5ms);
    }
    done = true;
  });
  std::thread other(meanwhile);
  console.Pump([&] { return done.load() && open.load() == 0; }, window + 120s);
  page.join();
  other.join();
}

constexpr int kRounds = 8;
constexpr auto kWindow = 2000ms;
constexpr uint16_t kTalkPackets = 100;  // one window long
// A talk's ".sil" holds a record of each voice packet and of its first end
// packet.
constexpr size_t kTalkRecords = kTalkPackets + 1;

uint32_t TalkSsrc(int round) { return kTalkSsrc + static_cast<uint32_t>(round); }

// A talk of the partner: kTalkPackets packets of one SILK frame each, 20 ms
// apart, then the two end-of-talk packets.
void PartnerTalks(sim::MediaServer& media, const sockaddr_in& to, uint32_t ssrc) {
  sim::VoicePacket voice;
  voice.ssrc = ssrc;
  voice.talker_id = kPartner;
  voice.peer_id = kUser;
  voice.group_flag = 0;
  for (uint16_t i = 0; i < kTalkPackets + 2; ++i) {
    voice.sequence = i;
    voice.timestamp = 5000 + 20u * i;
    voice.marker = i >= kTalkPackets;
    voice.payload = {40, 0};
    voice.payload.insert(voice.payload.end(), 40, static_cast<uint8_t>(i));
    voice.payload.insert(voice.payload.end(), {0, 0});
    media.SendVoice(to, voice);
    std::this_thread::sleep_for(20ms);
  }
}

// The last bytes of the index: where the entries of this run's talks are.
std::string IndexTail(const fs::path& index) {
  std::ifstream in(index, std::ios::binary);
  if (!in) return {};
  in.seekg(-static_cast<std::streamoff>(300 * (kRounds + 1)), std::ios::end);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Indexed(const std::string& tail, uint32_t ssrc) {
  return tail.find("\"filename\" : \"" + std::to_string(int32_t(ssrc)) + "\"") != std::string::npos;
}

size_t RecordsIn(const fs::path& sil) {
  size_t records = 0;
  media::SilkStorage file(sil.string(), media::SilkStorage::kRead);
  for (media::SilRecord r; file.IsReadable() && file.ReadRecord(&r) == 0; ++records) delete[] r.data;
  return records;
}

double Percentile99(std::vector<double> times) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  return times[times.size() * 99 / 100];
}

double Longest(const std::vector<double>& times) {
  return times.empty() ? 0 : *std::max_element(times.begin(), times.end());
}

// A figure of this process's /proc status in MB ("VmRSS", "VmHWM").
double StatusMb(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
  return -1;
}

// Makes VmHWM start again from what is resident now.
bool ResetPeakMemory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// What one run of the console measured, handed from its process to the
// benchmark's.
struct RunFigures {
  char error[160] = {};
  size_t entries = 0;
  size_t calls_idle = 0, calls_talking = 0;
  double idle_p99 = 0, talk_p99 = 0, idle_max = 0, talk_max = 0;
  int started = 0, stopped = 0, recorded = 0, indexed = 0, settled = 0;
  size_t fewest_records = 0;
  double resident_mb = 0;  // VmRSS when the talks are about to start
  double peak_mb = 0;      // VmHWM from there through the talks
};

RunFigures Failed(const char* why) {
  RunFigures f;
  std::snprintf(f.error, sizeof(f.error), "%s", why);
  return f;
}

// The console in its call, talks recorded into an index of index_bytes.
RunFigures RunConsole(int64_t index_bytes) {
  RunFigures f;
  Console console;
  if (!console.Start("index-bench")) {
    console.Stop();
    return Failed("the console did not reach an answered call");
  }
  const auto to = console.SessionAddress();
  if (!to) {
    console.Stop();
    return Failed("no media heartbeat from the console");
  }
  // The years of entries this call's talks are added to.
  const fs::path index = console.P2p() / "json.json";
  fs::create_directories(console.P2p());
  f.entries = WriteBigIndex(index, index_bytes);
  std::vector<double> idle, talking;
  f.resident_mb = StatusMb("VmRSS");
  if (!ResetPeakMemory()) return Failed("the peak resident memory cannot be reset (/proc/self/clear_refs)");
  for (int round = 0; round < kRounds; ++round) {
    AnswerTimes(console, kWindow, [] {}, &idle);
    AnswerTimes(console, kWindow, [&] { PartnerTalks(console.Media(), *to, TalkSsrc(round)); }, &talking);
    // The talk's stop told and its entry written before the next window.
    if (console.Pump(
            [&] { return console.TalkerReports(kPartner, 0) > round && Indexed(IndexTail(index), TalkSsrc(round)); }, 120s))
      ++f.settled;
  }
  f.peak_mb = StatusMb("VmHWM");
  f.started = console.TalkerReports(kPartner, 1);
  f.stopped = console.TalkerReports(kPartner, 0);
  // The console quits (its engine cleanup among it); then the files are read.
  console.Close();
  const std::string tail = IndexTail(index);
  f.fewest_records = SIZE_MAX;
  for (int round = 0; round < kRounds; ++round) {
    const size_t records = RecordsIn(console.P2p() / (std::to_string(int32_t(TalkSsrc(round))) + ".sil"));
    f.fewest_records = std::min(f.fewest_records, records);
    if (records == kTalkRecords) ++f.recorded;
    if (Indexed(tail, TalkSsrc(round))) ++f.indexed;
  }
  f.idle_p99 = Percentile99(idle);
  f.talk_p99 = Percentile99(talking);
  f.idle_max = Longest(idle);
  f.talk_max = Longest(talking);
  f.calls_idle = idle.size();
  f.calls_talking = talking.size();
  console.Stop();
  return f;
}

// Runs RunConsole in a child process forked from this one (in which no
// console ran) and answers what it measured. The child leaves with _exit:
// it tears nothing down.
RunFigures InFreshProcess(int64_t index_bytes) {
  std::fflush(stdout);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return Failed("no pipe");
  const pid_t child = fork();
  if (child < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return Failed("no child process");
  }
  if (child == 0) {
    close(pipe_fds[0]);
    const RunFigures f = RunConsole(index_bytes);
    std::fflush(stdout);
    const bool written = write(pipe_fds[1], &f, sizeof(f)) == ssize_t(sizeof(f));
    _exit(written ? 0 : 1);
  }
  close(pipe_fds[1]);
  RunFigures f;
  const bool read_whole = read(pipe_fds[0], &f, sizeof(f)) == ssize_t(sizeof(f));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!read_whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return Failed("the console's process failed");
  return f;
}

// Each index size's figures, for the large one to be set against the small.
std::map<int64_t, RunFigures> runs;

void BM_PageCallWhileATalkStarts(benchmark::State& state) {
  const int64_t index_bytes = state.range(0);
  for (auto _ : state) {
    const RunFigures f = InFreshProcess(index_bytes);
    if (f.error[0] != 0) {
      state.SkipWithError(f.error);
      return;
    }
    runs[index_bytes] = f;
    const double p99_ratio = f.idle_p99 > 0 ? f.talk_p99 / f.idle_p99 : 0;
    const double max_ratio = f.idle_max > 0 ? f.talk_max / f.idle_max : 0;
    const bool met = p99_ratio <= 1.3 && f.started == kRounds && f.stopped == kRounds && f.recorded == kRounds &&
                     f.indexed == kRounds;
    std::printf(
        "index of %lld kB:\n"
        "page call, 99th percentile: %.3f ms during talks, %.3f ms without (%.2fx; goal <= 1.3x)\n"
        "page call, slowest:         %.3f ms during talks, %.3f ms without (%.2fx)\n"
        "calls: %zu during talks, %zu without; index: %zu entries before the run\n"
        "talks: %d; the page told started %d times, stopped %d; recorded whole (%zu records) %d, fewest records %zu;"
        " in the index %d; rounds settled %d\n"
        "memory: %.1f MB resident when the talks start, peak %.1f MB through them\n"
        "goal %s\n",
        static_cast<long long>(index_bytes >> 10), f.talk_p99, f.idle_p99, p99_ratio, f.talk_max, f.idle_max,
        max_ratio, f.calls_talking, f.calls_idle, f.entries, kRounds, f.started, f.stopped, kTalkRecords, f.recorded,
        f.fewest_records, f.indexed, f.settled, f.resident_mb, f.peak_mb, met ? "met" : "NOT met");
    state.counters["entries"] = static_cast<double>(f.entries);
    state.counters["p99_idle_ms"] = f.idle_p99;
    state.counters["p99_talk_ms"] = f.talk_p99;
    state.counters["p99_ratio"] = p99_ratio;
    state.counters["max_idle_ms"] = f.idle_max;
    state.counters["max_talk_ms"] = f.talk_max;
    state.counters["max_ratio"] = max_ratio;
    state.counters["talks"] = kRounds;
    state.counters["talks_started"] = f.started;
    state.counters["talks_stopped"] = f.stopped;
    state.counters["talks_recorded"] = f.recorded;
    state.counters["talks_indexed"] = f.indexed;
    state.counters["rss_talks_start_mb"] = f.resident_mb;
    state.counters["peak_rss_talks_mb"] = f.peak_mb;
    state.counters["goal_met"] = met ? 1 : 0;
    const auto small = runs.find(kSmallIndexBytes);
    if (index_bytes == kIndexBytes && small != runs.end()) {
      const double more = f.peak_mb - small->second.peak_mb;
      std::printf("peak resident memory through the talks: %.1f MB with the 60 MB index, %.1f MB with the 60 kB one"
                  " (%+.1f MB; goal <= 16 MB) goal %s\n",
                  f.peak_mb, small->second.peak_mb, more, more <= 16 ? "met" : "NOT met");
      state.counters["peak_rss_over_small_mb"] = more;
      state.counters["memory_goal_met"] = more <= 16 ? 1 : 0;
    }
    std::fflush(stdout);
  }
}
// The small index first: the large one's run is set against it.
BENCHMARK(BM_PageCallWhileATalkStarts)
    ->Arg(kSmallIndexBytes)
    ->Arg(kIndexBytes)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Copies from to a temporary file beside to, syncs it and renames it over
// to, as a durable copy by cp does; false when a step failed.
bool CopyFile(const fs::path& from, const fs::path& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string tmp = to.string() + ".XXXXXX";
  const int out = mkstemp(tmp.data());
  struct stat st {};
  bool ok = out >= 0 && fstat(in, &st) == 0;
  for (off_t at = 0; ok && at < st.st_size;) ok = copy_file_range(in, &at, out, nullptr, st.st_size - at, 0) > 0;
  ok = ok && fsync(out) == 0;
  if (out >= 0) ok = close(out) == 0 && ok;
  close(in);
  ok = ok && rename(tmp.c_str(), to.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_IndexRewrite(benchmark::State& state) {
  constexpr int kRewrites = 15;
  const fs::path dir = fs::temp_directory_path() / ("index-rewrite-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path index = dir / "json.json";
  const size_t entries = WriteBigIndex(index, kIndexBytes);
  for (auto _ : state) {
    media::CallRecordIndex writer;
    uint32_t n = 0;
    const auto rewrite = [&] {
      writer.Add(index.string(), media::CallRecordEntry{std::to_string(1000000 + n), n, "2002", 1700000000u + n});
      ++n;
      writer.WritePending();
    };
    auto start = Clock::now();
    rewrite();
    const double first_ms = MsSince(start);
    std::vector<double> rewrite_ms, copy_ms;
    bool copied = true;
    for (int i = 0; i < kRewrites; ++i) {
      start = Clock::now();
      rewrite();
      rewrite_ms.push_back(MsSince(start));
      start = Clock::now();
      copied = CopyFile(index, dir / "copy.json") && copied;
      copy_ms.push_back(MsSince(start));
    }
    const size_t unwritten = writer.Unwritten();
    const double rewrite_median = Median(rewrite_ms), copy_median = Median(copy_ms);
    const double ratio = copy_median > 0 ? rewrite_median / copy_median : 0;
    const bool met = copied && unwritten == 0 && ratio <= 1.5;
    std::printf(
        "index rewrite (%zu entries, %.1f MB): first %.1f ms; then median %.1f ms (%.1f-%.1f) per rewrite of one entry,"
        " copying the file %.1f ms (%.1f-%.1f): %.2fx (goal <= 1.5x) goal %s\n",
        entries, static_cast<double>(fs::file_size(index)) / (1 << 20), first_ms, rewrite_median,
        *std::min_element(rewrite_ms.begin(), rewrite_ms.end()), *std::max_element(rewrite_ms.begin(), rewrite_ms.end()),
        copy_median, *std::min_element(copy_ms.begin(), copy_ms.end()), *std::max_element(copy_ms.begin(), copy_ms.end()),
        ratio, met ? "met" : "NOT met");
    std::fflush(stdout);
    state.counters["first_rewrite_ms"] = first_ms;
    state.counters["rewrite_ms"] = rewrite_median;
    state.counters["copy_ms"] = copy_median;
    state.counters["rewrite_over_copy"] = ratio;
    state.counters["goal_met"] = met ? 1 : 0;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_IndexRewrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
