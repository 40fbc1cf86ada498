// The console's page in the real browser (GTK + WebKitGTK, needs a display:
// scripts/test runs the suite under xvfb-run) going to another page of the
// service while the dispatcher talks. The old page pressed the talk key and
// will never release it; the new page comes with an image whose request the
// test holds, so its load goes on for as long as the test wants, or never
// ends. The old page's talk ends as the new page replaces it: the new page
// finds the key free while it still loads and its own talk goes on when the
// load ends; and a page whose load never ends frees the old talk all the same.
// A member talking when the new page cannot show it yet (before the page
// came, or while the script that defines the page's functions is held) is
// shown once the page's load ends. The peers are the local PTT, web and media servers of the console dialog
// tests; every wait has a deadline and a watchdog ends a stuck run.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/post/window_messages.h"
#include "platform/sys/log.h"
#include "platform/sys/start_steps.h"
#include "platform/sys/text_convert.h"
#include "tests/pelmora/console_dialog_fixture.h"
#include "tests/support/gtk_pump.h"
#include "tests/support/held_http_answers.h"
#include "tests/support/recording_log_sink.h"
#include "tests/support/scratch_home.h"
#include "tests/support/watchdog.h"
#include "tests/support/web_engine_patience.h"

namespace page_reload {

using namespace console_test;
using testing_support::PumpUntil;

// What the page's script does for the test: the console's methods called
// by name (the test calls ext through the browser), a move to another page,
// reports back to the test's web server.
constexpr const char* kPageScript = R"JS(
function send(path, value) {
  var x = new XMLHttpRequest();
  x.open('POST', path, false);
  x.send(JSON.stringify(value));
}
window.onerror = function (msg) { send('/error', String(msg)); };
function ext(name) { window.external[name].apply(window.external, Array.prototype.slice.call(arguments, 1)); }
function go(path) { location.href = path; }
)JS";

// A service page: the script, then what the page does as it is parsed, then
// the body.
std::string ServicePage(const std::string& on_parse, const std::string& body) {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><script>") + kPageScript + on_parse +
         "</script></head><body>" + body + "</body></html>";
}

// The talk packets the media server received of one SSRC.
struct TalkPackets {
  size_t voice = 0;
  size_t ends = 0;  // with the marker bit: the talk's end
};

TalkPackets TalkPacketsOf(const sim::MediaServer& media, uint32_t ssrc) {
  TalkPackets counted;
  for (const auto& d : media.Received()) {
    const std::vector<uint8_t>& b = d.bytes;
    if (b.size() < 12 || (b[0] >> 6) != 2) continue;
    const uint32_t packet_ssrc = uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | uint32_t(b[11]);
    if (packet_ssrc != ssrc) continue;
    ++((b[1] & 0x80) != 0 ? counted.ends : counted.voice);
  }
  return counted;
}

class ConsolePageReload : public ConsoleDialog {
 protected:
  ConsolePageReload() : ConsoleDialog(ui::BackendKind::Gtk) {}

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run (scripts/test does)";
    testing_support::UseScratchHome(PELMORA_TEST_BINARY_DIR, "console-page-reload-home");
    ConsoleDialog::SetUp();
    ASSERT_NE(images_.port(), 0);
    const std::string held_image =
        "<img src=\"http://127.0.0.1:" + std::to_string(images_.port()) + "/held.png\">";
    // The start page; then a page that presses the talk key as it is parsed,
    // and one that only asks the console something; each reports its
    // arrival once the console answered it.
    ServeHtml(kStartPath, ServicePage("send('/arrived', document.URL);", "start"));
    ServeHtml(kPressingPath,
              ServicePage("window.external.m_record_insome(); send('/arrived', document.URL);", held_image));
    ServeHtml(kAskingPath, ServicePage("window.external.m_canSpeak(); send('/arrived', document.URL);", held_image));
    // A page whose functions come in a script after one the test holds: until
    // it is let go, the page can be told of nothing. Its asking the console
    // something before it arrives shows that the console saw it commit.
    const std::string held_script =
        "<script src=\"http://127.0.0.1:" + std::to_string(images_.port()) + "/functions.js\"></script>";
    ServeHtml(kLateFunctionsPath,
              ServicePage("window.external.m_canSpeak(); send('/arrived', document.URL);",
                          held_script + "<script>function uschatStaus(id, type, state) { send('/talker', [id, state]); }"
                                        "</script>"));
    for (const char* p : {"/arrived", "/error", "/talker", "/sentinel"}) {
      web_->Handle(p, [](const sim::HttpRequest&) { return sim::HttpResponse{200, "text/plain", "ok", {}}; });
    }
    ui::SetMessageBoxListener([this](const ui::MessageBoxRecord& r) {
      boxes_.push_back(r.text);
      ui::EndMessageBox(ui::IDOK);
    });
    sys::SetLogThreshold(sys::LogLevel::Debug);  // the start-up steps, "page loaded" among them
  }

  void TearDown() override {
    if (IsSkipped()) return;
    ui::SetMessageBoxListener(nullptr);
    ConsoleDialog::TearDown();
  }

  void ServeHtml(const std::string& path, std::string page) {
    web_->Handle(path, [page = std::move(page)](const sim::HttpRequest&) {
      return sim::HttpResponse{200, "text/html; charset=utf-8", page, {}};
    });
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(web_->port()) + path; }

  size_t RequestsTo(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : web_->Requests()) n += r.path == path;
    return n;
  }
  // The page at path reported its arrival.
  size_t Arrivals(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : web_->Requests()) n += r.path == "/arrived" && r.body == "\"" + Url(path) + "\"";
    return n;
  }

  // What the page showed of talker: 1 talking, 0 stopped, in order.
  std::vector<int> TalkerShown(uint32_t talker) const {
    std::vector<int> states;
    const std::string prefix = "[" + std::to_string(talker) + ",";
    for (const auto& r : web_->Requests()) {
      if (r.path == "/talker" && r.body.rfind(prefix, 0) == 0) states.push_back(std::stoi(r.body.substr(prefix.size())));
    }
    return states;
  }

  size_t LoadsFinished() const {
    size_t n = 0;
    for (const auto& line : log_.Containing("page loaded")) n += line.component == sys::kStartStepComponent;
    return n;
  }

  // The page's script calls window.external.<name>(args...).
  void PageCalls(const std::wstring& name, std::vector<browser::ScriptArg> args = {}) {
    args.insert(args.begin(), name);
    ASSERT_TRUE(dialog_->BrowserView().CallFunction("ext", args));
  }

  // The console opened on the start page, which has loaded: the engine's
  // first load.
  void OpenOnTheStartPage() {
    dialog_ = std::make_unique<pelmora::CPelmoraDlg>(pelmora::LoginData{L"127.0.0.1", L"1001", L"secret"});
    EXPECT_TRUE(dialog_->Create(0, L"PTT", ui::Rect{0, 0, 800, 600}, true));
    dialog_->OnInitDialog();
    // The page's report may come before the browser's word that it committed.
    EXPECT_TRUE(PumpUntil([&] { return Arrivals(kStartPath) == 1 && LoadsFinished() == 1; },
                          testing_support::kFirstPageLoadPatience));
  }

  // The console opened on the start page, signed in and in a group, and the
  // start page pressed the talk key: answers the talk's SSRC.
  uint32_t TalkOnTheStartPage() {
    OpenOnTheStartPage();
    PageCalls(L"I_InitializeOcx", {int32_t(kUser), int32_t(0)});
    EXPECT_TRUE(PumpUntil([&] { return dialog_->IsConnected() && proto::CurrentSessionKey.load() != 0; }, kPatience));
    PageCalls(L"m_group_in", {int32_t(kUser), std::wstring(L"100")});
    EXPECT_TRUE(PumpUntil([&] { return dialog_->HasMediaSession(); }, kPatience));
    PageCalls(L"m_record_insome");
    EXPECT_TRUE(PumpUntil([&] { return dialog_->OutgoingSsrc() != 0; }, kPatience));
    const uint32_t ssrc = dialog_->OutgoingSsrc();
    // The talk is on the air.
    EXPECT_TRUE(PumpUntil([&] { return TalkPacketsOf(*media_, ssrc).voice > 0; }, kPatience));
    return ssrc;
  }

  enum class Reported { BeforeThePageCame, WhileItsFunctionsAreHeld };
  // The engine reports a talker when the new page cannot take it; the page
  // shows it talking, then stopped.
  void ShowsATalkerReported(Reported when) {
    constexpr uint32_t kTalker = 2001;
    OpenOnTheStartPage();
    const size_t loads = LoadsFinished();
    if (when == Reported::BeforeThePageCame) dialog_->SendMessage(post::WM_TALK_STATUS, kTalker, post::kTalkerTalking);

    ASSERT_TRUE(dialog_->BrowserView().CallFunction("go", {sys::Utf8ToWide(kLateFunctionsPath)}));
    ASSERT_TRUE(PumpUntil([&] { return Arrivals(kLateFunctionsPath) == 1 && images_.requests() > 0; }, kPatience));
    if (when == Reported::WhileItsFunctionsAreHeld) {
      dialog_->SendMessage(post::WM_TALK_STATUS, kTalker, post::kTalkerTalking);
      dialog_->SendMessage(post::WM_TALK_STATUS, kTalker, post::kTalkerTalking);  // its playback starts
    }
    // The page ran every call made before this one, which it can take.
    ASSERT_TRUE(dialog_->BrowserView().CallFunction("send", {std::wstring(L"/sentinel"), int32_t(1)}));
    ASSERT_TRUE(PumpUntil([&] { return RequestsTo("/sentinel") == 1; }, kPatience));
    EXPECT_TRUE(TalkerShown(kTalker).empty());

    images_.Release();
    ASSERT_TRUE(PumpUntil([&] { return LoadsFinished() > loads; }, kPatience));
    dialog_->SendMessage(post::WM_TALK_STATUS, kTalker, post::kTalkerStopped);
    ASSERT_TRUE(
        PumpUntil([&] { return !TalkerShown(kTalker).empty() && TalkerShown(kTalker).back() == 0; }, kPatience));
    EXPECT_EQ(TalkerShown(kTalker), (std::vector<int>{1, 0}));
    EXPECT_EQ(RequestsTo("/error"), 0u);
  }

  static constexpr const char* kStartPath = "/home/index/index";
  static constexpr const char* kPressingPath = "/home/index/presses";
  static constexpr const char* kAskingPath = "/home/index/asks";
  static constexpr const char* kLateFunctionsPath = "/home/index/late";

  testing_support::Watchdog watchdog_{std::chrono::seconds(240)};
  testing_support::HeldHttpAnswers images_;
  testing_support::RecordingLogSink log_;
  std::vector<std::wstring> boxes_;
};

TEST_F(ConsolePageReload, APressOnTheNewPageWhileItLoadsTalksOnWhenItsLoadEnds) {
  const uint32_t old_talk = TalkOnTheStartPage();
  ASSERT_NE(old_talk, 0u);
  const size_t loads = LoadsFinished();

  ASSERT_TRUE(dialog_->BrowserView().CallFunction("go", {sys::Utf8ToWide(kPressingPath)}));
  // The new page pressed while its image is held: its load has not ended.
  ASSERT_TRUE(PumpUntil([&] { return Arrivals(kPressingPath) == 1; }, kPatience));
  ASSERT_TRUE(PumpUntil([&] { return images_.requests() > 0; }, kPatience));
  EXPECT_EQ(LoadsFinished(), loads);
  EXPECT_TRUE(boxes_.empty()) << "the press was refused: " << sys::WideToUtf8(boxes_.front());
  const uint32_t new_talk = dialog_->OutgoingSsrc();
  ASSERT_NE(new_talk, 0u);
  // The old page's talk ended as a release ends it.
  EXPECT_TRUE(PumpUntil([&] { return TalkPacketsOf(*media_, old_talk).ends > 0; }, kPatience));

  // The load ends; the new page's talk goes on, on the air.
  images_.Release();
  ASSERT_TRUE(PumpUntil([&] { return LoadsFinished() > loads; }, kPatience));
  EXPECT_EQ(dialog_->OutgoingSsrc(), new_talk);
  const size_t sent = TalkPacketsOf(*media_, new_talk).voice;
  EXPECT_TRUE(PumpUntil([&] { return TalkPacketsOf(*media_, new_talk).voice > sent; }, kPatience))
      << "the talk shown on the page sends nothing";
  EXPECT_EQ(RequestsTo("/error"), 0u);
}

TEST_F(ConsolePageReload, APageWhoseLoadNeverEndsStillFreesTheOldPagesTalk) {
  const uint32_t old_talk = TalkOnTheStartPage();
  ASSERT_NE(old_talk, 0u);

  ASSERT_TRUE(dialog_->BrowserView().CallFunction("go", {sys::Utf8ToWide(kAskingPath)}));
  // The new page's question reached the console and was answered: the
  // console had seen the page change before.
  ASSERT_TRUE(PumpUntil([&] { return Arrivals(kAskingPath) == 1; }, kPatience));
  EXPECT_EQ(dialog_->OutgoingSsrc(), 0u);
  ASSERT_TRUE(PumpUntil([&] { return images_.requests() > 0; }, kPatience));  // the load is held
  EXPECT_TRUE(PumpUntil([&] { return TalkPacketsOf(*media_, old_talk).ends > 0; }, kPatience));
  EXPECT_EQ(RequestsTo("/error"), 0u);
}

// The engine names a talker when the new page cannot take it: before the
// page came (the old page shows no talkers), or while the new page still
// loads the script that defines its functions (the engine reports the same
// talker again then, still too early). Once the script is there and the load
// ends, the page shows the talker talking, and then stopped.
TEST_F(ConsolePageReload, ATalkerReportedWhileTheNewPagesFunctionsAreHeldIsShownOnceItCan) {
  ShowsATalkerReported(Reported::WhileItsFunctionsAreHeld);
}

TEST_F(ConsolePageReload, ATalkerThatTalksFromBeforeTheNewPageCameIsShownOnceItCan) {
  ShowsATalkerReported(Reported::BeforeThePageCame);
}

}  // namespace page_reload
