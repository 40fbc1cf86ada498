// A page call while a talk starts, with a recordings index of years.
//
// BM_PageCallWhileATalkStarts: the whole console (headless UI and page,
// null sound card) against the local PTT, web and media servers, in an
// answered single call whose talks are recorded into the user's "p2p" folder.
// That folder's "json.json" holds a busy console's years of entries (60 MB,
// StyledWriter layout). A thread stands in for the page: every 5 ms it posts
// a page call (m_canSpeak) to the UI thread, which the main thread runs as
// the UI loop; the answer time of a call is from its post to its end. The
// maximum answer time over 3 s without a talk is compared with the maximum
// over the 3 s from the first voice packet of a talk of the partner: the
// talker's report reaches the UI thread, which starts listening and records
// the talk (its index entry among it). Counters: both maxima (ms), their
// ratio, both 99th percentiles (ms), whether the page was shown the talker, the records in the talk's
// ".sil", and whether the index names the talk once the console has quit.
//
//   build/bench/recordings_index_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/media_engine.h"
#include "media/record/record_writer.h"
#include "media/record/silk_storage.h"
#include "pelmora/console_settings.h"
#include "pelmora/impidispatch.h"
#include "pelmora/pelmoradlg.h"
#include "pelmora/shell_support.h"
#include "platform/browser/headless.h"
#include "platform/registry/registry_store.h"
#include "platform/ui/headless.h"
#include "platform/ui/ui.h"
#include "proto/signalling_client.h"
#include "proto/signalling_settings.h"
#include "tests/support/recording_process_control.h"
#include "tests/support/recording_screen_saver.h"
#include "tools/sim/http_server.h"
#include "tools/sim/media_server.h"
#include "tools/sim/ptt_server.h"
#include "tools/sim/server_lookup.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using browser::headless::JsValue;

constexpr uint32_t kUser = 1001;
constexpr uint32_t kPartner = 2002;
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

// The console as the login dialog opens it, with the local servers.
class Console {
 public:
  bool Start() {
    setenv("PELMORA_AUDIO", "null", 1);
    root_ = fs::temp_directory_path() / ("pelmora-index-bench-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    pelmora::SetUserDataRoot(root_);
    registry::SetRegistryDirectory(root_ / "config");
    ptt_ = std::make_unique<sim::PttServer>(sim::PttServer::Options{"127.0.0.1", 0});
    media_ = std::make_unique<sim::MediaServer>(0);
    web_ = std::make_unique<sim::HttpServer>(sim::HttpServer::Options{"127.0.0.1", 0});
    if (!ptt_->Start() || !media_->Start()) return false;
    const sim::MediaAddress address{sim::MediaIpValue("127.0.0.1"), media_->Port()};
    ptt_->SetGroupMedia(address);
    ptt_->SetCallMedia(address);
    lookup_ = std::make_unique<sim::ServerLookup>(*web_, "127.0.0.1;127.0.0.1");
    web_->Handle("/home/login/pclogin", [](const sim::HttpRequest&) {
      sim::HttpResponse r;
      r.body = std::string(120, 'x');
      return r;
    });
    if (!web_->Start()) return false;
    pelmora::ConsoleSettings s;
    s.web_port = web_->port();
    s.lookup_port = web_->port();
    s.ptt_port = ptt_->port();
    s.answer_wait = 2000ms;
    s.siren_path = root_ / "no-siren.wav";
    pelmora::SetConsoleSettings(s);
    proto::SignallingSettings sig;
    sig.lookup_port = web_->port();
    sig.server_port = ptt_->port();
    sig.probe_wait = 500ms;
    sig.member_status_pause = 0ms;
    proto::SetSignallingSettings(sig);
    proto::CurrentSessionKey = 0;
    if (!ui::Initialize(ui::BackendKind::Headless)) return false;
    pelmora::SetApplicationDispatch(&dispatch_);

    dialog_ = std::make_unique<pelmora::CPelmoraDlg>(pelmora::LoginData{L"127.0.0.1", L"1001", L"secret"});
    if (!dialog_->Create(0, L"PTT", ui::Rect{0, 0, 800, 600}, true)) return false;
    dialog_->OnInitDialog();
    page_ = browser::headless::PageOf(dialog_->BrowserView());
    if (page_ == nullptr) return false;
    if (!page_->Navigations().empty()) page_->CompleteDocument(page_->Navigations().back());
    Call("I_InitializeOcx", {double(kUser), 0.0});
    if (!Pump([] { return proto::CurrentSessionKey.load() != 0; })) return false;
    // The years of entries the talks of this call are added to.
    fs::create_directories(P2p());
    entries_ = WriteBigIndex(P2p() / "json.json");
    // An answered single call: its talks are recorded into "p2p".
    Call("m_record_inone", {double(kUser), double(kPartner)});
    if (!Pump([&] { return dialog_->HasMediaSession(); })) return false;
    if (!ptt_->PushPartnerStatus(kPartner, 2, 1)) return false;
    return Pump([&] { return Call("m_canSpeak") == JsValue(1.0); });
  }

  // The console goes as it does when the user quits (its engine cleanup
  // among it); the files stay until Stop.
  void Close() { dialog_.reset(); }
  void Stop() {
    dialog_.reset();
    pelmora::SetApplicationDispatch(nullptr);
    ui::Shutdown();
    if (web_) web_->Stop();
    if (ptt_) ptt_->Stop();
    if (media_) media_->Stop();
    proto::ResetSignallingSettings();
    pelmora::SetConsoleSettings(pelmora::ConsoleSettings{});
    pelmora::SetUserDataRoot({});
    registry::SetRegistryDirectory({});
    fs::remove_all(root_);
  }

  JsValue Call(const std::string& name, std::vector<JsValue> args = {}) {
    return page_->CallExternal(name, args).value;
  }
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    while (!ui::headless::RunUntil(done, 10ms)) {
      if (Clock::now() > deadline) return false;
    }
    return true;
  }
  // Where the console's media endpoint is seen from the media server.
  std::optional<sockaddr_in> SessionAddress() {
    std::optional<sockaddr_in> from;
    Pump([&] {
      for (const auto& d : media_->Received())
        if (sim::IsMediaHeartbeat(d.bytes.data(), d.bytes.size())) from = d.source;
      return from.has_value();
    });
    return from;
  }
  struct Answers {
    double longest = 0;  // ms
    double p99 = 0;      // ms
  };
  // Page calls (m_canSpeak) posted to the UI thread every 5 ms for window;
  // the main thread runs the UI loop meanwhile. How long they took to answer.
  Answers AnswerTimes(std::chrono::milliseconds window, const std::function<void()>& meanwhile) {
    std::mutex mu;
    std::vector<double> times;
    std::atomic<int> open{0};
    std::atomic<bool> done{false};
    std::thread page([&] {
      const auto end = Clock::now() + window;
      while (Clock::now() < end) {
        const auto posted = Clock::now();
        open.fetch_add(1);
        ui::RunOnUiThread([&, posted] {
          Call("m_canSpeak");
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
          std::lock_guard<std::mutex> hold(mu);
          times.push_back(ms);
          open.fetch_sub(1);
        });
        std::this_thread::sleep_for(5ms);
      }
      done = true;
    });
    std::thread other(meanwhile);
    Pump([&] { return done.load() && open.load() == 0; }, window + 120s);
    page.join();
    other.join();
    std::lock_guard<std::mutex> hold(mu);
    Answers a;
    if (times.empty()) return a;
    std::sort(times.begin(), times.end());
    a.longest = times.back();
    a.p99 = times[times.size() * 99 / 100];
    return a;
  }

  // Whether the page was shown the partner as a talker.
  bool TalkerShown() {
    for (const auto& c : page_->Calls())
      if (c.function == "uschatStaus" && !c.args.empty() && c.args[0] == browser::ScriptArg(int32_t(kPartner)))
        return true;
    return false;
  }

  fs::path P2p() const { return root_ / std::to_string(kUser) / "p2p"; }
  sim::MediaServer& Media() { return *media_; }
  size_t Entries() const { return entries_; }

 private:
  testing_support::RecordingProcessControl process_;
  testing_support::RecordingScreenSaver screen_saver_;
  fs::path root_;
  std::unique_ptr<sim::PttServer> ptt_;
  std::unique_ptr<sim::MediaServer> media_;
  std::unique_ptr<sim::HttpServer> web_;
  std::unique_ptr<sim::ServerLookup> lookup_;
  pelmora::CImpIDispatch dispatch_;
  std::unique_ptr<pelmora::CPelmoraDlg> dialog_;
  browser::headless::Page* page_ = nullptr;
  size_t entries_ = 0;
};

// The partner's talk: 150 packets of one SILK frame each, 20 ms apart, then
// the two end-of-talk packets.
void PartnerTalks(sim::MediaServer& media, const sockaddr_in& to) {
  sim::VoicePacket voice;
  voice.ssrc = kTalkSsrc;
  voice.talker_id = kPartner;
  voice.peer_id = kUser;
  voice.group_flag = 0;
  for (uint16_t i = 0; i < 152; ++i) {
    voice.sequence = i;
    voice.timestamp = 5000 + 20u * i;
    voice.marker = i >= 150;
    voice.payload = {40, 0};
    voice.payload.insert(voice.payload.end(), 40, static_cast<uint8_t>(i));
    voice.payload.insert(voice.payload.end(), {0, 0});
    media.SendVoice(to, voice);
    std::this_thread::sleep_for(20ms);
  }
}

void BM_PageCallWhileATalkStarts(benchmark::State& state) {
  for (auto _ : state) {
    Console console;
    if (!console.Start()) {
      console.Stop();
      state.SkipWithError("the console did not reach an answered call");
      return;
    }
    const auto to = console.SessionAddress();
    if (!to) {
      console.Stop();
      state.SkipWithError("no media heartbeat from the console");
      return;
    }
    const Console::Answers idle = console.AnswerTimes(3s, [] {});
    const Console::Answers talking = console.AnswerTimes(3s, [&] { PartnerTalks(console.Media(), *to); });
    const bool shown = console.TalkerShown();
    // The talk has ended; the console quits.
    console.Close();
    const fs::path sil = console.P2p() / (std::to_string(int32_t(kTalkSsrc)) + ".sil");
    size_t records = 0;
    media::SilkStorage file(sil.string(), media::SilkStorage::kRead);
    for (media::SilRecord r; file.IsReadable() && file.ReadRecord(&r) == 0; ++records) delete[] r.data;
    std::ifstream index(console.P2p() / "json.json", std::ios::binary);
    index.seekg(-200, std::ios::end);
    const std::string tail((std::istreambuf_iterator<char>(index)), std::istreambuf_iterator<char>());
    const bool indexed = tail.find("\"filename\" : \"" + std::to_string(int32_t(kTalkSsrc)) + "\"") != std::string::npos;
    state.counters["entries"] = static_cast<double>(console.Entries());
    state.counters["idle_max_ms"] = idle.longest;
    state.counters["talk_max_ms"] = talking.longest;
    state.counters["ratio"] = idle.longest > 0 ? talking.longest / idle.longest : 0;
    state.counters["idle_p99_ms"] = idle.p99;
    state.counters["talk_p99_ms"] = talking.p99;
    state.counters["records"] = static_cast<double>(records);
    state.counters["indexed"] = indexed ? 1 : 0;
    state.counters["talker_shown"] = shown ? 1 : 0;
    console.Stop();
  }
}
BENCHMARK(BM_PageCallWhileATalkStarts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
