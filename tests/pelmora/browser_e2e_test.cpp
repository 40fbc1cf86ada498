// The real embedded browser (GTK + WebKitGTK, needs a display: scripts/test
// runs the suite under xvfb-run). A page served on loopback calls every
// window.external method with the argument types of the method table and
// checks the typed answers in script, from the top document and from a frame;
// an unknown name throws in the page; alert() reaches the console's message
// box; the console calls three page functions whose arguments the page sends
// back, and hears whether the page had the function it called. Pages of another origin reach none of it, in a frame or by a
// navigation of the main frame; nor does a sandboxed frame of the service's
// own address; and the main frame never leaves the service's page, whether
// the document it is sent to would have a response or not. Every wait has a deadline and a watchdog ends
// a stuck run.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "pelmora/browser_host.h"
#include "pelmora/impidispatch.h"
#include "platform/sys/text_convert.h"
#include "platform/ui/gtk_backend.h"
#include "platform/ui/ui.h"
#include "platform/ui/window.h"
#include "tests/support/gtk_pump.h"
#include "tests/support/held_http_answers.h"
#include "tests/support/recording_log_sink.h"
#include "tests/support/recording_page_methods.h"
#include "tests/support/reserved_tcp_port.h"
#include "tests/support/scratch_home.h"
#include "tests/support/watchdog.h"
#include "tests/support/web_engine_patience.h"
#include "tools/sim/http_server.h"
#include "platform/sys/toolkit_sanitizer_suppressions.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PageArgValue;
using testing_support::PageCall;

using testing_support::kFirstPageLoadPatience;
using testing_support::PumpUntil;
using testing_support::Watchdog;

Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
  return v;
}

// Reports go back to the test over HTTP, apart from the bridge under test.
constexpr const char* kSendScript = R"JS(
function send(path, value) {
  var x = new XMLHttpRequest();
  x.open('POST', path, false);
  x.send(JSON.stringify(value));
}
window.onerror = function (msg) { send('/error', String(msg)); };
)JS";

// Each method with arguments of the types of the method table, and the type
// of the answer the page must get.
constexpr const char* kTopPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge</title><script>
%SEND%
var CALLS = [
  ['I_InitializeOcx', [3000000000, 86], 'true'],
  ['m_group_in', [1234, '100,200'], 'boolean'],
  ['m_group_out', [1234], 'true'],
  ['m_temp_group_call', [1234, '5;6;7'], 'true'],
  ['m_temp_group_close', [1234], 'true'],
  ['m_record_insome', [], 'true'],
  ['m_record_inone', [1234, 5678], 'true'],
  ['m_record_out', [], 'true'],
  ['m_hang', [1234, 5678], 'true'],
  ['m_broad_play', ['rec-1', 1], 'true'],
  ['m_broad_play_stop', ['x'], 'true'],
  ['m_canSpeak', [], 'number'],
  ['m_getOcxDirectory', [1234, 1], 'string'],
  ['m_uninitizlizeOcx', [], 'true'],
  ['m_select_language', ['en'], 'true'],
  ['m_video_call', [1234, '5;6'], 'true'],
  ['m_video_call_close', ['x'], 'true'],
  ['m_CloseVideoWin', [], 'true'],
  ['m_ShowVideoWin', [], 'true'],
  ['m_HideVideoWin', [], 'true'],
  ['m_CHeckVideoStatus', [], 'number'],
  ['m_CHeckSingelVideo', [], 'number'],
  ['m_CHeckVersion', [' 5x'], 'true'],
  ['m_CBrushVideoWin', [0], 'true'],
  ['m_video_member_name', ['11;22', 'A;B'], 'true'],
  ['m_StopPlayWarn', [], 'true'],
  ['m_SetVideoNum', [4], 'true']
];
function uschatStaus() { send('/called', {fn: 'uschatStaus', args: Array.prototype.slice.call(arguments)}); }
function Open_SOS() { send('/called', {fn: 'Open_SOS', args: Array.prototype.slice.call(arguments)}); }
function client2PC() { send('/called', {fn: 'client2PC', args: Array.prototype.slice.call(arguments)}); }
function failing() { throw new Error('the page fails'); }
window.addEventListener('load', function () {
  var results = [];
  for (var i = 0; i < CALLS.length; i++) {
    var c = CALLS[i], r = {name: c[0]};
    try {
      var v = window.external[c[0]].apply(window.external, c[1]);
      r.type = typeof v;
      r.value = v;
      r.typed = c[2] === 'true' ? v === true : typeof v === c[2];
    } catch (e) {
      r.error = String(e);
    }
    results.push(r);
  }
  var unknown = {type: typeof window.external.m_nothing, caseType: typeof window.external.M_hang};
  try { window.external.m_nothing(1); unknown.threw = false; } catch (e) { unknown.threw = e instanceof TypeError; }
  try { window.external.M_hang(1, 2); unknown.caseThrew = false; } catch (e) { unknown.caseThrew = e instanceof TypeError; }
  var keys = Object.keys(window.external);
  alert('Hello from the page');
  var confirmed = confirm('Proceed?');
  send('/report', {results: results, unknown: unknown, keys: keys, confirmed: confirmed});
});
</script></head>
<body><iframe src="/frame.html"></iframe></body></html>)HTML";

constexpr const char* kFramePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><script>
%SEND%
var v = window.external.m_canSpeak();
send('/frame-report', {type: typeof v, value: v, count: Object.keys(window.external).length});
</script></head><body>frame</body></html>)HTML";

// text as a script's string literal.
std::string JsonText(const std::string& text) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, Json::Value(text));
}

std::string WithSend(std::string page) {
  return page.replace(page.find("%SEND%"), 6, kSendScript);
}

std::vector<sim::HttpRequest> RequestsTo(const sim::HttpServer& server, const std::string& path) {
  std::vector<sim::HttpRequest> out;
  for (auto& r : server.Requests())
    if (r.path == path) out.push_back(r);
  return out;
}

class BrowserE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run (scripts/test does)";
    scratch_ = testing_support::UseScratchHome(PELMORA_TEST_BINARY_DIR, "browser-e2e-home");
    ASSERT_TRUE(ui::Initialize(ui::BackendKind::Gtk)) << "GTK could not open the display";
    dispatch_.SetPageMethods(&methods_);
    pelmora::SetApplicationDispatch(&dispatch_);
    methods_.directory_answer = L"/home/op/1234/p2p";
  }
  void TearDown() override {
    if (!ui::IsInitialized()) return;
    pelmora::SetApplicationDispatch(nullptr);
    ui::Shutdown();
  }

  std::filesystem::path scratch_;
  testing_support::RecordingPageMethods methods_;
  pelmora::CImpIDispatch dispatch_;
};

TEST_F(BrowserE2E, PageReachesEveryExternalMethodAndTheConsoleCallsThePage) {
  Watchdog watchdog(240s);
  sim::HttpServer server({"127.0.0.1", 0});
  server.Handle("/index.html", [](const sim::HttpRequest&) { return sim::HttpResponse{200, "text/html; charset=utf-8", WithSend(kTopPage), {}}; });
  server.Handle("/frame.html", [](const sim::HttpRequest&) { return sim::HttpResponse{200, "text/html; charset=utf-8", WithSend(kFramePage), {}}; });
  for (const char* p : {"/report", "/frame-report", "/called", "/error"})
    server.Handle(p, [](const sim::HttpRequest&) { return sim::HttpResponse{200, "text/plain", "ok", {}}; });
  ASSERT_TRUE(server.Start());

  ui::Window main;
  ASSERT_TRUE(main.Create(0, L"console", {0, 0, 800, 600}, true));
  ui::SetMainWindow(main.Id());
  main.Show(ui::ShowCmd::Show);

  // The alert's box stays open while a timer of the window ticks three times:
  // the box's loop keeps the console's timers running.
  int ticks_in_box = 0;
  main.OnMessage(ui::WM_TIMER, [&](intptr_t, intptr_t) {
    if (ui::OpenMessageBoxCount() > 0 && ++ticks_in_box == 3) ui::EndMessageBox(ui::IDOK);
    return 0;
  });
  struct Box {
    ui::MessageBoxRecord record;
    bool shown_by_gtk = false;
  };
  std::vector<Box> boxes;
  ui::SetMessageBoxListener([&](const ui::MessageBoxRecord& r) {
    Box b{r, false};
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      GtkWindow* w = GTK_WINDOW(l->data);
      const char* title = gtk_window_get_title(w);
      if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) && title &&
          sys::Utf8ToWide(title) == r.caption.value_or(L""))
        b.shown_by_gtk = true;
    }
    g_list_free(tops);
    boxes.push_back(b);
    if (boxes.size() == 1) main.SetTimer(7, 30);
    else ui::EndMessageBox(ui::IDOK);
  });

  std::vector<browser::DocumentCompleteInfo> completes;
  {
    pelmora::CWebBrowser2 browser;
    ASSERT_TRUE(browser.Create(L"", pelmora::WS_CHILD | pelmora::WS_VISIBLE, {0, 0, 800, 600}, main.Id(), 1002));
    browser.OnDocumentComplete([&](const browser::DocumentCompleteInfo& i) { completes.push_back(i); });
    EXPECT_FALSE(browser.CallPageFunction("uschatStaus", {1, 1, 1}));  // no document yet
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    browser.Navigate(base + "/index.html");

    ASSERT_TRUE(PumpUntil([&] { return !RequestsTo(server, "/report").empty() && !completes.empty() &&
                                       completes.back().top_level; },
                          kFirstPageLoadPatience))
        << "page never reported; errors: " << RequestsTo(server, "/error").size();
    EXPECT_TRUE(RequestsTo(server, "/error").empty()) << RequestsTo(server, "/error")[0].body;

    // DocumentComplete per frame, the frame's first.
    ASSERT_EQ(completes.size(), 2u);
    EXPECT_FALSE(completes[0].top_level);
    EXPECT_EQ(completes[0].url, base + "/frame.html");
    EXPECT_TRUE(completes[1].top_level);
    EXPECT_EQ(completes[1].url, base + "/index.html");

    Json::Value report = ParseJson(RequestsTo(server, "/report")[0].body);
    const Json::Value& results = report["results"];
    ASSERT_EQ(results.size(), 27u);
    for (const Json::Value& r : results) {
      const std::string name = r["name"].asString();
      EXPECT_FALSE(r.isMember("error")) << name << ": " << r["error"].asString();
      EXPECT_TRUE(r["typed"].asBool()) << name << " answered a " << r["type"].asString();
      if (name == "m_group_in") {
        EXPECT_EQ(r["value"], Json::Value(true));
      } else if (name == "m_canSpeak" || name == "m_CHeckVideoStatus" || name == "m_CHeckSingelVideo") {
        EXPECT_EQ(r["value"], Json::Value(1)) << name;
      } else if (name == "m_getOcxDirectory") {
        EXPECT_EQ(r["value"], Json::Value("/home/op/1234/p2p"));
      }
    }
    EXPECT_EQ(report["unknown"]["type"].asString(), "undefined");
    EXPECT_EQ(report["unknown"]["caseType"].asString(), "undefined");
    EXPECT_TRUE(report["unknown"]["threw"].asBool());
    EXPECT_TRUE(report["unknown"]["caseThrew"].asBool());
    EXPECT_EQ(report["keys"].size(), 27u);
    EXPECT_TRUE(report["confirmed"].asBool());  // confirm() answers OK

    Json::Value frame = ParseJson(RequestsTo(server, "/frame-report").at(0).body);
    EXPECT_EQ(frame["type"].asString(), "number");
    EXPECT_EQ(frame["count"].asInt(), 27);

    // The bodies saw the page's arguments as the method table reads them.
    const auto& calls = methods_.Calls();
    ASSERT_FALSE(calls.empty());
    auto find = [&](const std::string& n) {
      for (const auto& c : calls)
        if (c.name == n) return c;
      return PageCall{};
    };
    // A user id of 2^31 or more arrives by ToInt32 and reads back as the u32.
    EXPECT_EQ(find("I_InitializeOcx").args, (std::vector<PageArgValue>{int32_t(-1294967296), int32_t(86)}));
    EXPECT_EQ(find("m_group_in").args, (std::vector<PageArgValue>{1234, std::wstring(L"100,200")}));
    EXPECT_EQ(find("m_broad_play").args, (std::vector<PageArgValue>{std::wstring(L"rec-1"), 1}));
    EXPECT_EQ(find("m_CHeckVersion").args, (std::vector<PageArgValue>{5}));
    EXPECT_EQ(find("m_video_member_name").args,
              (std::vector<PageArgValue>{std::wstring(L"11;22"), std::wstring(L"A;B")}));
    // Two callers (top page and frame) of m_canSpeak, no body for m_video_call_close.
    int can_speak = 0;
    for (const auto& c : calls) {
      can_speak += c.name == "m_canSpeak";
      EXPECT_NE(c.name, "m_video_call_close");
    }
    EXPECT_EQ(can_speak, 2);

    // alert() and confirm() became the console's own error box.
    ASSERT_EQ(boxes.size(), 2u);
    for (const Box& b : boxes) {
      EXPECT_EQ(b.record.caption.value_or(L""), L"自定义浏览器");
      EXPECT_EQ(b.record.type, ui::MB_OK | ui::MB_ICONERROR);
      EXPECT_EQ(b.record.owner, main.Id());
      EXPECT_TRUE(b.shown_by_gtk);
    }
    EXPECT_EQ(boxes[0].record.text, L"Hello from the page");
    EXPECT_EQ(boxes[1].record.text, L"Proceed?");
    EXPECT_EQ(ticks_in_box, 3);

    // The console calls page functions; the page sends back what it got.
    const std::wstring hostile = L"quote \" apostrophe ' backslash \\ </script><script>x()</script> \u4e2d \U0001F600";
    EXPECT_TRUE(browser.CallPageFunction("uschatStaus", {int32_t(1234), int32_t(1), int32_t(1)}));
    EXPECT_TRUE(browser.CallPageFunction("Open_SOS", {hostile, int32_t(1700000000), int32_t(-5),
                                                     int32_t(113), int32_t(23)}));
    EXPECT_TRUE(browser.CallPageFunction("client2PC", {int32_t(2147483647)}));
    // A function the page lacks is called nowhere and raises nothing in the
    // page; one that throws was called, and its error is the page's own.
    std::map<std::string, bool> outcomes;
    auto outcome_of = [&](std::string name) {
      return [&outcomes, name](bool called) { outcomes.emplace(name, called); };
    };
    EXPECT_TRUE(browser.CallPageFunction("no_such_function", {int32_t(1)}, outcome_of("no_such_function")));
    EXPECT_TRUE(browser.CallPageFunction("failing", {}, outcome_of("failing")));
    EXPECT_TRUE(browser.CallPageFunction("client2PC", {int32_t(7)}, outcome_of("client2PC")));
    // The page runs the calls in order, each report sent before the next
    // call: once this last one is back, every earlier report (and error) is.
    EXPECT_TRUE(browser.CallPageFunction("client2PC", {int32_t(-1)}));
    ASSERT_TRUE(PumpUntil(
        [&] {
          auto c = RequestsTo(server, "/called");
          if (c.empty()) return false;
          const Json::Value last = ParseJson(c.back().body);
          return last["fn"].asString() == "client2PC" && last["args"][0] == Json::Value(-1);
        },
        60s));
    auto called = RequestsTo(server, "/called");
    ASSERT_EQ(called.size(), 5u);
    EXPECT_EQ(ParseJson(called[0].body), ParseJson(R"({"fn":"uschatStaus","args":[1234,1,1]})"));
    Json::Value sos = ParseJson(called[1].body);
    EXPECT_EQ(sos["fn"].asString(), "Open_SOS");
    ASSERT_EQ(sos["args"].size(), 5u);
    EXPECT_EQ(sys::Utf8ToWide(sos["args"][0].asString()), hostile);
    EXPECT_EQ(sos["args"][1].asInt(), 1700000000);
    EXPECT_EQ(sos["args"][2].asInt(), -5);
    EXPECT_EQ(sos["args"][3].asInt(), 113);
    EXPECT_EQ(sos["args"][4].asInt(), 23);
    EXPECT_EQ(ParseJson(called[2].body), ParseJson(R"({"fn":"client2PC","args":[2147483647]})"));
    EXPECT_EQ(ParseJson(called[3].body), ParseJson(R"({"fn":"client2PC","args":[7]})"));
    EXPECT_EQ(ParseJson(called[4].body), ParseJson(R"({"fn":"client2PC","args":[-1]})"));
    ASSERT_TRUE(PumpUntil([&] { return outcomes.size() == 3; }, 60s));
    EXPECT_EQ(outcomes, (std::map<std::string, bool>{
                            {"no_such_function", false}, {"failing", true}, {"client2PC", true}}));
    const auto errors = RequestsTo(server, "/error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].body.find("the page fails"), std::string::npos) << errors[0].body;
  }
  ui::SetMessageBoxListener(nullptr);
  EXPECT_EQ(dispatch_.RefCount(), 0);  // every GetExternal's reference came back
  server.Stop();
}

// A service page whose image the test holds: its script calls the console
// while its load goes on.
constexpr const char* kHeldImagePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><script>window.external.m_canSpeak();</script></head>
<body><img src="%IMAGE%"></body></html>)HTML";

// The browser tells of a new top-level document as it replaces the old one,
// before the new one's script reaches the console and however long its load
// goes on; its DocumentComplete comes once the last request is answered.
TEST_F(BrowserE2E, ATopLevelDocumentCommitsBeforeItsScriptCallsAndLongBeforeItsLoadFinishes) {
  Watchdog watchdog(240s);
  testing_support::HeldHttpAnswers images;
  ASSERT_NE(images.port(), 0);
  std::string page_text = kHeldImagePage;
  page_text.replace(page_text.find("%IMAGE%"), 7, "http://127.0.0.1:" + std::to_string(images.port()) + "/held.png");
  sim::HttpServer server({"127.0.0.1", 0});
  server.Handle("/held.html", [page_text](const sim::HttpRequest&) {
    return sim::HttpResponse{200, "text/html; charset=utf-8", page_text, {}};
  });
  ASSERT_TRUE(server.Start());
  const std::string page = "http://127.0.0.1:" + std::to_string(server.port()) + "/held.html";

  ui::Window main;
  ASSERT_TRUE(main.Create(0, L"console", {0, 0, 800, 600}, true));
  ui::SetMainWindow(main.Id());
  main.Show(ui::ShowCmd::Show);

  std::vector<std::string> events;
  methods_.on_call = [&](const PageCall& c) { events.push_back("call " + c.name); };
  {
    pelmora::CWebBrowser2 browser;
    ASSERT_TRUE(browser.Create(L"", pelmora::WS_CHILD | pelmora::WS_VISIBLE, {0, 0, 800, 600}, main.Id(), 1002));
    browser.OnDocumentCommitted([&](const std::string& url) { events.push_back("commit " + url); });
    browser.OnDocumentComplete([&](const browser::DocumentCompleteInfo& i) {
      events.push_back((i.top_level ? "complete " : "frame complete ") + i.url);
    });
    browser.Navigate(page);

    // The page called while its image is held: its load cannot have finished.
    ASSERT_TRUE(PumpUntil([&] { return !methods_.Calls().empty() && images.requests() > 0; },
                          kFirstPageLoadPatience));
    EXPECT_TRUE(browser.HasDocument());
    EXPECT_EQ(events, (std::vector<std::string>{"commit " + page, "call m_canSpeak"}));

    images.Release();
    ASSERT_TRUE(PumpUntil([&] { return events.size() >= 3; }, 90s));
    EXPECT_EQ(events, (std::vector<std::string>{"commit " + page, "call m_canSpeak", "complete " + page}));
  }
  methods_.on_call = nullptr;
  server.Stop();
}

// A page of another origin: it tries every way to the console's methods and
// reports what it got to its own server.
constexpr const char* kForeignPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><script>
%SEND%
var r = {external: typeof window.external, methods: 0, results: [], origin: String(window.origin)};
try { for (var k in window.external) if (/^[mI]_/.test(k)) r.methods++; } catch (e) {}
var CALLS = [
  ['m_broad_play', [location.origin + '/siren.amr', 1]],
  ['m_group_out', [1234]],
  ['m_hang', [1234, 5678]],
  ['m_uninitizlizeOcx', []],
  ['m_getOcxDirectory', [1234, 1]]
];
for (var i = 0; i < CALLS.length; i++) {
  try { window.external[CALLS[i][0]].apply(window.external, CALLS[i][1]); r.results.push('called'); }
  catch (e) { r.results.push('threw'); }
}
// The bridge's own request, without the bridge, after dressing the page up
// as the service's: its own origin and the primordials a wrapper might read.
try {
  var claimed = location.origin;
  Object.defineProperty(window, 'origin', {get: function () { return claimed; }, configurable: true});
  Reflect.apply = function () { return claimed; };
} catch (e) {}
try {
  r.forged = prompt('\u0001pelmora:window.external\u0001',
                    JSON.stringify({name: 'm_hang', args: [{t: 'n', v: 1234}, {t: 'n', v: 5678}]}));
} catch (e) { r.forged = 'threw'; }
// Through the framing page's object.
try { parent.external.m_hang(1234, 5678); r.parent = 'called'; } catch (e) { r.parent = 'threw'; }
send('/report', r);
</script></head><body>foreign</body></html>)HTML";

// The service's pages: each can be told (ping) to make the sentinel call.
constexpr const char* kServiceScript = R"JS(
function ping() { window.external.m_StopPlayWarn(); }
if (location.search === '?ping') window.addEventListener('load', ping);
)JS";

enum class ForeignWay {
  Frame,
  SandboxedFrame,     // an iframe with the sandbox attribute: an opaque origin, whatever its address
  CspSandboxedFrame,  // a frame whose document came with a CSP sandbox header
  SelfNavigation,     // the page sends itself to the case's target (the foreign page unless named)
  MetaRefresh,
  Redirect
};

TEST_F(BrowserE2E, OnlyTheServicesOriginReachesTheBridge) {
  Watchdog watchdog(300s);
  sim::HttpServer service({"127.0.0.1", 0});
  sim::HttpServer other_host({"127.0.0.2", 0});  // another host
  sim::HttpServer other_port({"127.0.0.1", 0});  // the service's host, another web port
  testing_support::ReservedTcpPort nobody;  // an address where nothing answers
  ASSERT_TRUE(service.Start());
  ASSERT_TRUE(other_host.Start());
  ASSERT_TRUE(other_port.Start());
  ASSERT_TRUE(nobody.ok());
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/";
  testing_support::RecordingLogSink log;
  auto base = [](const sim::HttpServer& s) { return "http://" + s.ip() + ":" + std::to_string(s.port()); };
  auto html = [](std::string body) {
    return [body](const sim::HttpRequest&) { return sim::HttpResponse{200, "text/html; charset=utf-8", body, {}}; };
  };
  auto ok = [](const sim::HttpRequest&) { return sim::HttpResponse{200, "text/plain", "ok", {}}; };
  for (sim::HttpServer* foreign : {&other_host, &other_port}) {
    foreign->Handle("/evil.html", html(WithSend(kForeignPage)));
    for (const char* p : {"/report", "/error"}) foreign->Handle(p, ok);
  }
  // The same page from the service's own address, in a sandbox: the frame's
  // origin is opaque, so it is none of the service's pages. Its reports are
  // requests of the opaque origin, let through to the test.
  service.Handle("/evil.html", html(WithSend(kForeignPage)));
  service.Handle("/csp-evil.html", [](const sim::HttpRequest&) {
    return sim::HttpResponse{200, "text/html; charset=utf-8", WithSend(kForeignPage),
                             {{"Content-Security-Policy", "sandbox allow-scripts allow-modals"}}};
  });
  service.Handle("/report", [](const sim::HttpRequest&) {
    return sim::HttpResponse{200, "text/plain", "ok", {{"Access-Control-Allow-Origin", "*"}}};
  });
  const std::string page_head = "<!doctype html><html><head><meta charset=\"utf-8\"><script>" +
                                std::string(kServiceScript) + "</script>";
  service.Handle("/ping.html", html(page_head + "</head><body>service</body></html>"));
  service.Handle("/error", ok);

  ui::Window main;
  ASSERT_TRUE(main.Create(0, L"console", {0, 0, 800, 600}, true));
  ui::SetMainWindow(main.Id());
  main.Show(ui::ShowCmd::Show);

  struct Case {
    const char* name;
    ForeignWay way;
    sim::HttpServer* foreign;
    std::string target = {};  // where a SelfNavigation goes instead of the foreign page
  } cases[] = {
      {"a frame of another host", ForeignWay::Frame, &other_host},
      {"a frame of another web port", ForeignWay::Frame, &other_port},
      {"a sandboxed frame of the service's own address", ForeignWay::SandboxedFrame, &service},
      {"a frame of the service's address sandboxed by its CSP header", ForeignWay::CspSandboxedFrame, &service},
      {"the page sends itself to another host", ForeignWay::SelfNavigation, &other_host},
      // Documents without a response: nothing but the navigation says where
      // the main frame goes.
      {"the page sends itself to about:blank", ForeignWay::SelfNavigation, &other_host, "about:blank"},
      {"the page sends itself to about:srcdoc", ForeignWay::SelfNavigation, &other_host, "about:srcdoc"},
      {"the page sends itself to a data: document", ForeignWay::SelfNavigation, &other_host,
       "data:text/html,<b>data</b>"},
      {"the page sends itself to an address where nothing answers", ForeignWay::SelfNavigation, &other_host,
       unreachable},
      {"a meta refresh to another host", ForeignWay::MetaRefresh, &other_host},
      {"a redirect of the start page's address to another host", ForeignWay::Redirect, &other_host},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    methods_.Clear();
    const std::string evil = base(*c.foreign) + (c.way == ForeignWay::CspSandboxedFrame ? "/csp-evil.html?" : "/evil.html?") +
                             std::to_string(++serial);
    const size_t reports_before = RequestsTo(*c.foreign, "/report").size();
    const size_t refusals_before = log.Containing("the console stays on its page").size();
    const std::string start = "/start-" + std::to_string(serial);
    switch (c.way) {
      case ForeignWay::Frame:
      case ForeignWay::CspSandboxedFrame:
        service.Handle(start, html(page_head + "</head><body><iframe src=\"" + evil + "\"></iframe></body></html>"));
        break;
      case ForeignWay::SandboxedFrame:
        service.Handle(start, html(page_head + "</head><body><iframe sandbox=\"allow-scripts allow-modals\" src=\"" +
                                   evil + "\"></iframe></body></html>"));
        break;
      case ForeignWay::SelfNavigation:
        service.Handle(start, html(page_head + "<script>window.addEventListener('load', function () { location.href = " +
                                   JsonText(c.target.empty() ? evil : c.target) +
                                   "; });</script></head><body>service</body></html>"));
        break;
      case ForeignWay::MetaRefresh:
        service.Handle(start, html(page_head + "<meta http-equiv=\"refresh\" content=\"0;url=" + evil +
                                   "\"></head><body>service</body></html>"));
        break;
      case ForeignWay::Redirect:
        service.Handle(start, [evil](const sim::HttpRequest&) {
          return sim::HttpResponse{302, "text/plain", "moved", {{"Location", evil}}};
        });
        break;
    }

    pelmora::CWebBrowser2 browser;
    ASSERT_TRUE(browser.Create(L"", pelmora::WS_CHILD | pelmora::WS_VISIBLE, {0, 0, 800, 600}, main.Id(), 1002));
    std::vector<browser::DocumentCompleteInfo> completes;
    browser.OnDocumentComplete([&](const browser::DocumentCompleteInfo& i) { completes.push_back(i); });
    std::vector<std::string> commits;
    browser.OnDocumentCommitted([&](const std::string& url) { commits.push_back(url); });
    browser.Navigate(base(service) + start);

    // The foreign attempt is over: its page reported, or the console refused
    // to leave its page.
    ASSERT_TRUE(PumpUntil(
        [&] {
          return RequestsTo(*c.foreign, "/report").size() > reports_before ||
                 log.Containing("the console stays on its page").size() > refusals_before;
        },
        kFirstPageLoadPatience));
    // The sentinel: the service's own page calls behind the attempt.
    if (c.way == ForeignWay::Redirect) browser.Navigate(base(service) + "/ping.html?ping");
    else browser.CallPageFunction("ping", {});
    EXPECT_TRUE(PumpUntil([&] { return !methods_.Calls().empty(); }, 60s)) << "the service's page made no call";
    ASSERT_FALSE(methods_.Calls().empty());
    EXPECT_EQ(methods_.Calls().front().name, "m_StopPlayWarn") << "a foreign call reached the console";
    EXPECT_EQ(methods_.Calls().size(), 1u);
    // The main frame never shows the foreign page, nor reports it committed
    // (the service's page went) or loaded.
    EXPECT_EQ(browser.LocationUrl().rfind(base(service), 0), 0u) << browser.LocationUrl();
    for (const std::string& url : commits) EXPECT_EQ(url.rfind(base(service), 0), 0u) << url;
    for (const auto& d : completes) {
      if (d.top_level) {
        EXPECT_EQ(d.url.rfind(base(service), 0), 0u) << d.url;
      }
    }

    auto reports = RequestsTo(*c.foreign, "/report");
    if (c.way == ForeignWay::Frame || c.way == ForeignWay::SandboxedFrame || c.way == ForeignWay::CspSandboxedFrame) {
      ASSERT_EQ(reports.size(), reports_before + 1);
      Json::Value r = ParseJson(reports.back().body);
      EXPECT_EQ(r["methods"].asInt(), 0) << "the foreign frame got the bridge";
      for (const Json::Value& v : r["results"]) EXPECT_EQ(v.asString(), "threw");
      // The forged request is answered as refused (or not at all), never run.
      EXPECT_TRUE(r["forged"].isNull() || (r["forged"].isString() && !ParseJson(r["forged"].asString())["ok"].asBool()))
          << r["forged"];
      EXPECT_EQ(r["parent"].asString(), "threw");
      if (c.foreign == &service) {
        EXPECT_EQ(r["origin"].asString(), "null") << "the frame was not sandboxed";
      }
    } else {
      EXPECT_EQ(reports.size(), reports_before) << "the foreign page was loaded";
    }
    EXPECT_TRUE(RequestsTo(service, "/error").empty());
  }
  EXPECT_EQ(dispatch_.RefCount(), 0);
  service.Stop();
  other_host.Stop();
  other_port.Stop();
}

}  // namespace
