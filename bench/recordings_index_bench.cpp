// A page call while talks start, with a recordings index of years.
//
// BM_PageCallWhileATalkStarts: the whole console (headless UI and page,
// null sound card) against the local PTT, web and media servers, in an
// answered single call whose talks are recorded into the user's "p2p" folder.
// That folder's "json.json" holds a busy console's years of entries (60 MB,
// StyledWriter layout). A thread stands in for the page: every 5 ms it posts
// a page call (m_canSpeak) to the UI thread, which the main thread runs as
// the UI loop; the answer time of a call is from its post to its end.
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
//   build/bench/recordings_index_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/headless_console.h"
#include "media/record/silk_storage.h"
#include "platform/ui/ui.h"
#include "tools/sim/media_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench_console::Console;
using bench_console::StartInACall;
using bench_console::kPartner;
using bench_console::kUser;

constexpr uint32_t kTalkSsrc = 0x7071;
constexpr size_t kIndexBytes = 60u << 20;

// An index of entries in StyledWriter's layout, about kIndexBytes long.
size_t WriteBigIndex(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "[\n";
  size_t bytes = 2, entries = 0;
  while (bytes < kIndexBytes) {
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

void BM_PageCallWhileATalkStarts(benchmark::State& state) {
  for (auto _ : state) {
    Console console;
    const auto to = StartInACall(console, "index-bench", state);
    if (!to) return;
    // The years of entries this call's talks are added to.
    const fs::path index = console.P2p() / "json.json";
    fs::create_directories(console.P2p());
    const size_t entries = WriteBigIndex(index);
    std::vector<double> idle, talking;
    int rounds_settled = 0;
    for (int round = 0; round < kRounds; ++round) {
      AnswerTimes(console, kWindow, [] {}, &idle);
      AnswerTimes(console, kWindow, [&] { PartnerTalks(console.Media(), *to, TalkSsrc(round)); }, &talking);
      // The talk's stop told and its entry written before the next window.
      if (console.Pump(
              [&] { return console.TalkerReports(kPartner, 0) > round && Indexed(IndexTail(index), TalkSsrc(round)); }, 120s))
        ++rounds_settled;
    }
    const int started = console.TalkerReports(kPartner, 1), stopped = console.TalkerReports(kPartner, 0);
    // The console quits (its engine cleanup among it); then the files are read.
    console.Close();
    const std::string tail = IndexTail(index);
    int recorded = 0, indexed = 0;
    size_t fewest_records = SIZE_MAX;
    for (int round = 0; round < kRounds; ++round) {
      const size_t records = RecordsIn(console.P2p() / (std::to_string(int32_t(TalkSsrc(round))) + ".sil"));
      fewest_records = std::min(fewest_records, records);
      if (records == kTalkRecords) ++recorded;
      if (Indexed(tail, TalkSsrc(round))) ++indexed;
    }
    const double idle_p99 = Percentile99(idle), talk_p99 = Percentile99(talking);
    const double idle_max = Longest(idle), talk_max = Longest(talking);
    const double p99_ratio = idle_p99 > 0 ? talk_p99 / idle_p99 : 0;
    const double max_ratio = idle_max > 0 ? talk_max / idle_max : 0;
    const bool met = p99_ratio <= 1.3 && started == kRounds && stopped == kRounds && recorded == kRounds &&
                     indexed == kRounds;
    std::printf(
        "page call, 99th percentile: %.3f ms during talks, %.3f ms without (%.2fx; goal <= 1.3x)\n"
        "page call, slowest:         %.3f ms during talks, %.3f ms without (%.2fx)\n"
        "calls: %zu during talks, %zu without; index: %zu entries before the run\n"
        "talks: %d; the page told started %d times, stopped %d; recorded whole (%zu records) %d, fewest records %zu;"
        " in the index %d; rounds settled %d\n"
        "goal %s\n",
        talk_p99, idle_p99, p99_ratio, talk_max, idle_max, max_ratio, talking.size(), idle.size(), entries,
        kRounds, started, stopped, kTalkRecords, recorded, fewest_records, indexed, rounds_settled,
        met ? "met" : "NOT met");
    std::fflush(stdout);
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["p99_idle_ms"] = idle_p99;
    state.counters["p99_talk_ms"] = talk_p99;
    state.counters["p99_ratio"] = p99_ratio;
    state.counters["max_idle_ms"] = idle_max;
    state.counters["max_talk_ms"] = talk_max;
    state.counters["max_ratio"] = max_ratio;
    state.counters["talks"] = kRounds;
    state.counters["talks_started"] = started;
    state.counters["talks_stopped"] = stopped;
    state.counters["talks_recorded"] = recorded;
    state.counters["talks_indexed"] = indexed;
    state.counters["goal_met"] = met ? 1 : 0;
    console.Stop();
  }
}
BENCHMARK(BM_PageCallWhileATalkStarts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
