// The whole console headless for benchmarks: the real CPelmoraDlg with the
// headless UI loop and page and the null sound card (or the sound backend a
// benchmark installs), logged in against local PTT, web and media
// servers and in an answered single call with kPartner, whose talks are
// recorded into the user's "p2p" folder. The benchmark's main thread is the
// UI thread: it runs the loop in Pump.
//
// Used from the benchmark's thread (Media() from any); owns the servers, the
// console and its data folder (removed by Stop).
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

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

namespace bench_console {

inline constexpr uint32_t kUser = 1001;
inline constexpr uint32_t kPartner = 2002;

class Console {
 public:
  using Clock = std::chrono::steady_clock;
  using JsValue = browser::headless::JsValue;

  // Logs in and answers the call; false when a step did not come. name
  // names the data folder (in the temporary folder, with the process id).
  bool Start(const std::string& name) {
    using namespace std::chrono_literals;
    setenv("PELMORA_AUDIO", "null", 1);
    root_ = std::filesystem::temp_directory_path() / ("pelmora-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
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
    std::filesystem::remove_all(root_);
  }

  JsValue Call(const std::string& name, std::vector<JsValue> args = {}) {
    return page_->CallExternal(name, args).value;
  }
  // Runs the UI loop until done() holds; false when limit passes first. The
  // UI's clock keeps up with real time meanwhile, as a real UI's does, so
  // that the console's timers come due.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    auto ui_time = Clock::now();
    while (!ui::headless::RunUntil(done, std::chrono::milliseconds(10))) {
      const auto now = Clock::now();
      const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(now - ui_time);
      ui::headless::AdvanceBy(passed.count());
      ui_time += passed;
      if (now > deadline) return false;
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
  // Whether call tells the page that talker talks (state 1) or stopped (0).
  static bool IsTalkerReport(const browser::headless::PageCall& call, uint32_t talker, int32_t state) {
    return call.function == "uschatStaus" && call.args.size() == 3 &&
           call.args[0] == browser::ScriptArg(int32_t(talker)) && call.args[2] == browser::ScriptArg(state);
  }
  // How often the page was told talker talks (state 1) or stopped (0).
  int TalkerReports(uint32_t talker, int32_t state) {
    int n = 0;
    for (const auto& c : page_->Calls())
      if (IsTalkerReport(c, talker, state)) ++n;
    return n;
  }
  // Every call of a page function so far, in order (UI thread).
  const std::vector<browser::headless::PageCall>& PageCalls() const { return page_->Calls(); }

  std::filesystem::path P2p() const { return root_ / std::to_string(kUser) / "p2p"; }
  sim::MediaServer& Media() { return *media_; }

 private:
  testing_support::RecordingProcessControl process_;
  testing_support::RecordingScreenSaver screen_saver_;
  std::filesystem::path root_;
  std::unique_ptr<sim::PttServer> ptt_;
  std::unique_ptr<sim::MediaServer> media_;
  std::unique_ptr<sim::HttpServer> web_;
  std::unique_ptr<sim::ServerLookup> lookup_;
  pelmora::CImpIDispatch dispatch_;
  std::unique_ptr<pelmora::CPelmoraDlg> dialog_;
  browser::headless::Page* page_ = nullptr;
};

// Starts console in its answered call and answers the address its media
// session sends from; when a step does not come, stops the console, fails
// the benchmark's run with the reason and answers nothing.
inline std::optional<sockaddr_in> StartInACall(Console& console, const std::string& name, benchmark::State& state) {
  if (!console.Start(name)) {
    console.Stop();
    state.SkipWithError("the console did not reach an answered call");
    return std::nullopt;
  }
  auto to = console.SessionAddress();
  if (!to) {
    console.Stop();
    state.SkipWithError("no media heartbeat from the console");
  }
  return to;
}

}  // namespace bench_console
