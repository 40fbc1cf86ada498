// The main dialog opened as the login dialog opens it, with the local PTT,
// web and media servers on loopback, driven as the page drives it: calls of
// window.external go through the headless browser's page into
// CImpIDispatch::Invoke. The console's waits are shortened through its
// settings; every wait for a real peer has a generous deadline that only a
// fault reaches, and a test that expects nothing to come proves it with a
// marker that must come after it the same way.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "media/media_engine.h"
#include "media/shell_hooks.h"
#include "media/video/video_slots.h"
#include "pelmora/browser_host.h"
#include "pelmora/console_settings.h"
#include "pelmora/impidispatch.h"
#include "pelmora/language_texts.h"
#include "pelmora/pelmoradlg.h"
#include "pelmora/shell_support.h"
#include "pelmora/welcome_dlg.h"
#include "pelmora/console_registry.h"
#include "platform/registry/registry_store.h"
#include "platform/browser/headless.h"
#include "platform/ui/headless.h"
#include "platform/sys/udp_socket.h"
#include "platform/ui/ui.h"
#include "proto/byte_buffer.h"
#include "proto/protocal_msg.pb.h"
#include "proto/signalling_client.h"
#include "proto/signalling_settings.h"
#include "tests/support/test_temp_folder.h"
#include "tests/support/wait_until.h"
#include "tests/support/recording_process_control.h"
#include "tests/support/recording_screen_saver.h"
#include "tools/sim/http_server.h"
#include "tools/sim/media_server.h"
#include "tools/sim/ptt_server.h"
#include "tools/sim/server_lookup.h"

namespace console_test {


using namespace std::chrono_literals;
using browser::headless::JsValue;
using browser::headless::PageCall;

constexpr uint32_t kUser = 1001;
// A command neither the console nor the PTT server knows: the server records
// it and answers nothing.
constexpr uint32_t kMarkerCommand = 4242;
// How long a wait for a peer, a worker or the UI loop may take before it is
// a fault: far beyond what any of them needs on a loaded machine.
using testing_support::kPatience;

// Threads of this process now (for "no thread was started or left behind").
inline int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// What the console asked of the PTT server, one line per call request or
// end ("join 100", "call 2002", "hang up 2002", "group call 2001;2002",
// "close group 8000", "take call of 2003"); "" for anything else.
inline std::string DescribeRequest(const sim::ReceivedPacket& p) {
  switch (p.command) {
    case 20: {
      ptt::GroupUserActionReq req;
      if (!req.ParseFromString(p.body)) return "bad group action";
      return (req.cmd() == 3 ? "join " : "leave ") + std::to_string(req.groupid());
    }
    case 1024: {
      ptt::CallUserReq req;
      if (!req.ParseFromString(p.body)) return "bad call";
      return "call " + std::to_string(req.uin());
    }
    case 1040: {
      ptt::UserCloseCallReq req;
      if (!req.ParseFromString(p.body)) return "bad hang-up";
      return "hang up " + std::to_string(req.uin());
    }
    case 1856: {
      ptt::CallGroupUserReq req;
      if (!req.ParseFromString(p.body)) return "bad group call";
      return "group call " + req.calleds().string();
    }
    case 1872: {
      ptt::UserCloseGroupCallReq req;
      if (!req.ParseFromString(p.body)) return "bad group close";
      return "close group " + std::to_string(req.gid());
    }
    case 1028: {
      ptt::CalledUserActionReq req;
      if (!req.ParseFromString(p.body)) return "bad call answer";
      return (req.action() == 1 ? "take call of " : "refuse call of ") + std::to_string(req.uin());
    }
    default:
      return "";
  }
}

class ConsoleDialog : public ::testing::Test {
 protected:
  // The dialog runs on the headless ui backend unless a test of the real
  // browser asks for GTK.
  explicit ConsoleDialog(ui::BackendKind backend = ui::BackendKind::Headless) : backend_(backend) {}

  void SetUp() override {
    setenv("PELMORA_AUDIO", "null", 1);
    data_root_ = testing_support::TestTempFolder("pelmora-dlg-");
    std::filesystem::remove_all(data_root_);
    pelmora::SetUserDataRoot(data_root_);
    registry::SetRegistryDirectory(data_root_ / "config");

    ptt_ = std::make_unique<sim::PttServer>(sim::PttServer::Options{"127.0.0.1", 0});
    ASSERT_TRUE(ptt_->Start());
    media_ = std::make_unique<sim::MediaServer>(0);
    ASSERT_TRUE(media_->Start());
    media_address_ = {sim::MediaIpValue("127.0.0.1"), media_->Port()};
    ptt_->SetGroupMedia(media_address_);
    ptt_->SetCallMedia(media_address_);

    web_ = std::make_unique<sim::HttpServer>(sim::HttpServer::Options{"127.0.0.1", 0});
    lookup_ = std::make_unique<sim::ServerLookup>(*web_, "127.0.0.1;127.0.0.1");
    web_->Handle("/rec/talk-1.sil", [](const sim::HttpRequest&) {
      sim::HttpResponse r;
      r.content_type = "application/octet-stream";
      r.body = "#!SILK\n";
      return r;
    });
    web_->Handle("/home/login/pclogin", [this](const sim::HttpRequest&) {
      sim::HttpResponse r;
      r.body = login_body_;
      r.status = login_status_;
      return r;
    });
    ASSERT_TRUE(web_->Start());

    pelmora::ConsoleSettings s;
    s.web_port = web_->port();
    s.lookup_port = web_->port();
    s.ptt_port = ptt_->port();
    s.answer_wait = 2000ms;  // ends early: the peers answer at once
    // The virtual clock outruns the answers to the console's ends: only the
    // tests of resent ends (ConsoleEndResend) see an end sent again.
    s.end_resend_first = 1h;
    s.receive_wait = 200ms;
    s.wait_error_pause = 50ms;
    s.restart_delay = 0ms;
    s.siren_path = data_root_ / "no-siren.wav";
    pelmora::SetConsoleSettings(s);
    proto::SignallingSettings sig;
    sig.lookup_port = web_->port();
    sig.server_port = ptt_->port();
    sig.probe_wait = 500ms;
    sig.member_status_pause = 0ms;
    proto::SetSignallingSettings(sig);
    proto::CurrentSessionKey = 0;

    ASSERT_TRUE(ui::Initialize(backend_));
    pelmora::SetApplicationDispatch(&dispatch_);
    if (backend_ == ui::BackendKind::Headless) ui::headless::ClearMessageBoxes();
  }

  void TearDown() override {
    dialog_.reset();
    pelmora::SetApplicationDispatch(nullptr);
    ui::Shutdown();
    web_->Stop();
    ptt_->Stop();
    media_->Stop();
    proto::ResetSignallingSettings();
    pelmora::SetConsoleSettings(pelmora::ConsoleSettings{});
    pelmora::SetUserDataRoot({});
    registry::SetRegistryDirectory({});
    std::filesystem::remove_all(data_root_);
    // Nothing the test made stays in the temporary folder: the root lies
    // directly in it (no folder of its own name around it) and is gone.
    EXPECT_EQ(data_root_.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_FALSE(std::filesystem::exists(data_root_)) << data_root_;
    pelmora::IncomingCallActive = false;
    pelmora::CallTypeGlobal = -1;
    media::SuppressTalkerReports = false;
    media::VideoCallFlag = false;
    media::VideoSlots().ClearSlots();
    media::VideoSlots().ClearCaptionSources();
    pelmora::MemberNames().Clear();
  }

  // Opens the main dialog as the login dialog's OK does, and loads the page.
  void Open(const std::wstring& password = L"secret") {
    dialog_ = std::make_unique<pelmora::CPelmoraDlg>(pelmora::LoginData{L"127.0.0.1", L"1001", password});
    ASSERT_TRUE(dialog_->Create(0, L"PTT", ui::Rect{0, 0, 800, 600}, true));
    dialog_->OnInitDialog();
    page_ = browser::headless::PageOf(dialog_->BrowserView());
    ASSERT_NE(page_, nullptr);
    if (!page_->Navigations().empty()) page_->CompleteDocument(page_->Navigations().back());
  }

  JsValue Call(const std::string& name, std::vector<JsValue> args = {}) {
    auto outcome = page_->CallExternal(name, args);
    EXPECT_FALSE(outcome.threw) << name << ": " << outcome.error;
    return outcome.value;
  }

  // Connects as the page does on load and waits until signed in.
  void Connect() {
    Call("I_InitializeOcx", {double(kUser), 0.0});
    ASSERT_TRUE(dialog_->IsConnected());
    ASSERT_TRUE(Pump([] { return proto::CurrentSessionKey.load() != 0; }));
  }

  // Delivers what comes until done holds. Short slices: some conditions
  // (a picture in a pane) change on other threads without a post to wake
  // the loop.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ui::headless::RunUntil(done, 10ms)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }

  // Packets of one command the PTT server received.
  std::vector<sim::ReceivedPacket> Received(uint32_t command) {
    std::vector<sim::ReceivedPacket> out;
    for (auto& p : ptt_->Received()) {
      if (p.command == command) out.push_back(p);
    }
    return out;
  }
  bool WaitForCommand(uint32_t command, size_t count = 1) {
    return Pump([&] { return Received(command).size() >= count; });
  }

  // Once true, every datagram the console sent to the PTT server before the
  // call is recorded there: a marker goes out after them through the
  // console's own signalling socket (through one of the test's once the
  // console closed it), and the server records in arrival order. The UI
  // loop does not run meanwhile. For "nothing (more) was sent".
  bool PttServerCaughtUp() {
    const size_t before = Received(kMarkerCommand).size();
    proto::ByteBuffer marker;
    if (!proto::FramePttDatagram("marker", kMarkerCommand, marker)) return false;
    if (proto::PttUdpSocket.load() >= 0) {
      if (proto::SendPttDatagram(marker.Data(), "127.0.0.1", ptt_->port(), static_cast<int>(marker.Size()), 0) != 0)
        return false;
    } else {
      sockaddr_in to{};
      const int fd = sys::OpenUdpSocket();
      const bool sent = fd >= 0 && sys::MakeIpv4Address("127.0.0.1", ptt_->port(), &to) &&
                        sys::SendDatagram(fd, marker.Data(), marker.Size(), to) == static_cast<long>(marker.Size());
      sys::CloseSocket(fd);
      if (!sent) return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Received(kMarkerCommand).size() <= before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ptt_->WaitForReceived(ptt_->Received().size() + 1, 10ms);
    }
    return true;
  }

  // Once true, the receive thread has handled every datagram the PTT server
  // pushed before the call, and the UI thread has run what it handed over
  // (and what that posted): a partner status the console only acknowledges
  // follows them, and the UI thread acknowledges it once it ran its hand-over.
  bool ReceiveThreadCaughtUp() {
    // Every acknowledgement already sent is counted first: one still on its
    // way to the server would pass for the sentinel's.
    if (!PttServerCaughtUp()) return false;
    const size_t acks = Received(1031).size();
    if (!ptt_->PushPartnerStatus(9999, 5, 0)) return false;
    if (!Pump([&] { return Received(1031).size() > acks; })) return false;
    ui::headless::RunUntilIdle();
    return true;
  }

  // Once true, the receive thread has handled every datagram the PTT server
  // pushed before the call, and the UI thread has run nothing it handed over
  // meanwhile: the receive thread acknowledges a group-status push (of no
  // member) itself, in order, and the UI loop does not run here.
  bool ReceiveThreadPassed() {
    const size_t acks = Received(1863).size();
    if (!ptt_->PushGroupStatus(9999, {})) return false;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Received(1863).size() <= acks) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ptt_->WaitForReceived(ptt_->Received().size() + 1, 10ms);
    }
    return true;
  }

  // What the console asked of the PTT server so far (DescribeRequest).
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const auto& p : ptt_->Received()) {
      std::string line = DescribeRequest(p);
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

  std::vector<PageCall> PageCalls(const std::string& function) {
    std::vector<PageCall> out;
    for (auto& c : page_->Calls()) {
      if (c.function == function) out.push_back(c);
    }
    return out;
  }

  // Places a single call as the page does, once the server has its request.
  void CallMember(uint32_t callee) {
    const size_t sent = Received(1024).size();
    Call("m_record_inone", {double(kUser), double(callee)});
    ASSERT_TRUE(WaitForCommand(1024, sent + 1));
  }

  // A partner status, acted on: the console acknowledges it after it acted.
  void PushPartnerStatus(uint32_t uin, uint32_t status) {
    const size_t acks = Received(1031).size();
    ASSERT_TRUE(ptt_->PushPartnerStatus(uin, status, 1));
    ASSERT_TRUE(WaitForCommand(1031, acks + 1));
    ui::headless::RunUntilIdle();
  }

  void JoinGroup(const std::string& list = "100") {
    ASSERT_EQ(std::get<bool>(Call("m_group_in", {double(kUser), list})), true);
    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
  }

  const ui::BackendKind backend_;
  std::unique_ptr<testing_support::RecordingProcessControl> process_ =
      std::make_unique<testing_support::RecordingProcessControl>();
  testing_support::RecordingScreenSaver screen_saver_;
  std::filesystem::path data_root_;
  std::unique_ptr<sim::PttServer> ptt_;
  std::unique_ptr<sim::MediaServer> media_;
  sim::MediaAddress media_address_;
  std::unique_ptr<sim::HttpServer> web_;
  std::unique_ptr<sim::ServerLookup> lookup_;
  std::string login_body_ = std::string(120, 'x');
  int login_status_ = 200;
  pelmora::CImpIDispatch dispatch_;
  std::unique_ptr<pelmora::CPelmoraDlg> dialog_;
  browser::headless::Page* page_ = nullptr;
};

}  // namespace console_test
