// The demo start page in the real embedded browser (GTK + WebKitGTK, needs a
// display): on load it calls I_InitializeOcx with the user the service put in
// the page, then the language and version methods; the page functions the
// console calls reach the page and come back through the service's event log
// with their arguments; commands queued at the service's remote control press
// the page's buttons. Every wait has a deadline and a watchdog ends a stuck run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pelmora/browser_host.h"
#include "pelmora/impidispatch.h"
#include "platform/ui/ui.h"
#include "platform/ui/window.h"
#include "tests/support/gtk_pump.h"
#include "tests/support/recording_page_methods.h"
#include "platform/sys/toolkit_sanitizer_suppressions.h"
#include "tests/support/scratch_home.h"
#include "tests/support/watchdog.h"
#include "platform/http/http_get.h"
#include "tools/sim/demo_service.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PageArgValue;
using testing_support::PumpUntil;
using testing_support::Watchdog;

// The web engine starts its helper processes with the first page: on a
// loaded machine or under a sanitizer that alone can take a minute. Only a
// fault reaches these; a passing wait ends at once.
constexpr auto kEnginePatience = 180s;
constexpr auto kWatchdogLimit = 400s;

class DemoPageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run (scripts/test does)";
    scratch_ = testing_support::UseScratchHome(PELMORA_TEST_BINARY_DIR, "demo-page-e2e-home");
    ASSERT_TRUE(ui::Initialize(ui::BackendKind::Gtk)) << "GTK could not open the display";
    dispatch_.SetPageMethods(&methods_);
    pelmora::SetApplicationDispatch(&dispatch_);
  }
  void TearDown() override {
    if (!ui::IsInitialized()) return;
    pelmora::SetApplicationDispatch(nullptr);
    ui::Shutdown();
  }
  // The event log's entries of one kind and name.
  static std::vector<Json::Value> Logged(sim::DemoService& service, const std::string& kind, const std::string& name) {
    std::vector<Json::Value> out;
    for (const Json::Value& e : service.Events().Entries()) {
      if (e["kind"].asString() == kind && e["name"].asString() == name) out.push_back(e);
    }
    return out;
  }

  std::filesystem::path scratch_;
  testing_support::RecordingPageMethods methods_;
  pelmora::CImpIDispatch dispatch_;
};

TEST_F(DemoPageE2E, PageStartsTheConsoleAndLogsWhatTheConsoleCalls) {
  Watchdog watchdog(kWatchdogLimit);
  sim::DemoOptions options = sim::DefaultDemoOptions();
  options.web_port = options.lookup_port = options.ptt_port = 0;
  sim::DemoService service(options);
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;

  ui::Window main;
  ASSERT_TRUE(main.Create(0, L"console", {0, 0, 1024, 768}, true));
  ui::SetMainWindow(main.Id());
  main.Show(ui::ShowCmd::Show);
  {
    pelmora::CWebBrowser2 browser;
    ASSERT_TRUE(browser.Create(L"", pelmora::WS_CHILD | pelmora::WS_VISIBLE, {0, 0, 1024, 768}, main.Id(), 1002));
    browser.Navigate("http://127.0.0.1:" + std::to_string(service.WebPort()) + "/home/index/index?user=1001");
    ASSERT_TRUE(PumpUntil([&] { return !Logged(service, "external", "m_CHeckVersion").empty(); }, kEnginePatience));

    auto find = [&](const std::string& n) {
      for (const auto& c : methods_.Calls())
        if (c.name == n) return c.args;
      return std::vector<PageArgValue>{};
    };
    EXPECT_EQ(find("I_InitializeOcx"), (std::vector<PageArgValue>{1001, 0}));
    EXPECT_EQ(find("m_select_language"), (std::vector<PageArgValue>{std::wstring(L"en")}));
    EXPECT_EQ(find("m_CHeckVersion"), (std::vector<PageArgValue>{0}));

    EXPECT_TRUE(browser.CallPageFunction("uschatStaus", {int32_t(2001), int32_t(1), int32_t(1)}));
    EXPECT_TRUE(browser.CallPageFunction("usingroupStaus", {int32_t(2002), int32_t(2), int32_t(9)}));
    EXPECT_TRUE(browser.CallPageFunction("Open_SOS", {std::wstring(L"abcdefg"), int32_t(1700000000), int32_t(2003),
                                                      int32_t(52520008), int32_t(13404954)}));
    EXPECT_TRUE(browser.CallPageFunction("client2PC", {int32_t(2004)}));
    EXPECT_TRUE(browser.CallPageFunction("uschatStaus", {int32_t(2001), int32_t(1), int32_t(0)}));
    ASSERT_TRUE(PumpUntil([&] { return Logged(service, "page", "uschatStaus").size() >= 2; }, kEnginePatience));

    std::vector<std::string> order;
    for (const Json::Value& e : service.Events().Entries()) {
      if (e["kind"].asString() == "page") order.push_back(sim::JsonText(e["args"]).insert(0, e["name"].asString()));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"uschatStaus[2001,1,1]", "usingroupStaus[2002,2,9]",
                                               "Open_SOS[\"abcdefg\",1700000000,2003,52520008,13404954]",
                                               "client2PC[2004]", "uschatStaus[2001,1,0]"}));
  }
  EXPECT_EQ(dispatch_.RefCount(), 0);
  service.Stop();
}

TEST_F(DemoPageE2E, RemoteCommandsPressThePageButtons) {
  Watchdog watchdog(kWatchdogLimit);
  sim::DemoOptions options = sim::DefaultDemoOptions();
  options.web_port = options.lookup_port = options.ptt_port = 0;
  sim::DemoService service(options);
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  auto remote = [&](const std::string& query) {
    const http::HttpLimits limits{std::chrono::seconds(10), 1u << 20};
    return http::HttpGet("127.0.0.1", service.WebPort(), "/sim/page?" + query, "POST", limits, " ", 1);
  };

  ui::Window main;
  ASSERT_TRUE(main.Create(0, L"console", {0, 0, 1024, 768}, true));
  ui::SetMainWindow(main.Id());
  main.Show(ui::ShowCmd::Show);
  {
    pelmora::CWebBrowser2 browser;
    ASSERT_TRUE(browser.Create(L"", pelmora::WS_CHILD | pelmora::WS_VISIBLE, {0, 0, 1024, 768}, main.Id(), 1002));
    // Queued before the page exists: the page takes them once it runs.
    for (const char* q : {"action=join&group=3002", "action=talk-press", "action=talk-release",
                          "action=call&member=2003", "action=hangup&member=2003", "action=leave",
                          "action=video-call&members=2001%3B2003&panes=6", "action=close-video",
                          "action=stop-siren"}) {
      ASSERT_EQ(remote(q), "{\"ok\":true}") << q;
    }
    browser.Navigate("http://127.0.0.1:" + std::to_string(service.WebPort()) + "/home/index/index?user=1001");
    ASSERT_TRUE(PumpUntil([&] { return !Logged(service, "external", "m_StopPlayWarn").empty(); }, kEnginePatience));

    std::vector<std::string> calls;
    for (const auto& c : methods_.Calls()) {
      if (c.name == "I_InitializeOcx" || c.name == "m_select_language" || c.name == "m_CHeckVersion") continue;
      calls.push_back(c.name);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"m_group_in", "m_record_insome", "m_record_out", "m_record_inone",
                                               "m_hang", "m_group_out", "m_video_member_name", "m_SetVideoNum",
                                               "m_video_call", "m_CloseVideoWin", "m_StopPlayWarn"}));
    auto args_of = [&](const std::string& n) {
      for (const auto& c : methods_.Calls())
        if (c.name == n) return c.args;
      return std::vector<PageArgValue>{};
    };
    // As the buttons send them: the chosen group first, then the others.
    EXPECT_EQ(args_of("m_group_in"), (std::vector<PageArgValue>{1001, std::wstring(L"3002,3001")}));
    EXPECT_EQ(args_of("m_record_inone"), (std::vector<PageArgValue>{1001, 2003}));
    EXPECT_EQ(args_of("m_hang"), (std::vector<PageArgValue>{1001, 2003}));
    EXPECT_EQ(args_of("m_group_out"), (std::vector<PageArgValue>{1001}));
    // The wall's names first, then its panes, then the call.
    EXPECT_EQ(args_of("m_video_member_name"),
              (std::vector<PageArgValue>{std::wstring(L"2001;2003"), std::wstring(L"Anna Berg;Chen Lu")}));
    EXPECT_EQ(args_of("m_SetVideoNum"), (std::vector<PageArgValue>{6}));
    EXPECT_EQ(args_of("m_video_call"), (std::vector<PageArgValue>{1001, std::wstring(L"2001;2003")}));
  }
  EXPECT_EQ(dispatch_.RefCount(), 0);
  service.Stop();
}

}  // namespace
