// How the console hosts its browsers, on the headless ui and browser
// backends: the site's answers, the key rules, the manager's life cycle and
// window.external reached through the page bridge, nested loops included,
// and only from the pages of the origin the browser was sent to.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "pelmora/browser_host.h"
#include "pelmora/impidispatch.h"
#include "pelmora/key_rules.h"
#include "platform/browser/headless.h"
#include "platform/post/window_messages.h"
#include "platform/ui/headless.h"
#include "platform/ui/ui.h"
#include "platform/ui/window.h"
#include "tests/support/recording_page_methods.h"

namespace {

using browser::headless::JsValue;
using testing_support::PageArgValue;
using testing_support::PageCall;

class BrowserHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ui::Initialize(ui::BackendKind::Headless));
    ASSERT_TRUE(main_.Create(0, L"console", {0, 0, 1024, 768}, true));
    ui::SetMainWindow(main_.Id());
    dispatch_.SetPageMethods(&methods_);
    pelmora::SetApplicationDispatch(&dispatch_);
  }
  void TearDown() override {
    pelmora::SetApplicationDispatch(nullptr);
    main_.Destroy();
    ui::Shutdown();
  }
  browser::headless::Page& PageOf(pelmora::CWebBrowser2& b) {
    auto* page = browser::headless::PageOf(b.View());
    EXPECT_NE(page, nullptr);
    return *page;
  }
  // Loads the service's start page, whose origin is then the trusted one.
  browser::headless::Page& OpenServicePage(pelmora::CWebBrowser2& b) {
    auto& page = PageOf(b);
    b.Navigate(kStartPage);
    page.CompleteDocument(kStartPage);
    return page;
  }
  static constexpr const char* kStartPage = "http://127.0.0.1:9995/home/index/index";
  // Downs exactly the keys given, in the ui layer's key state.
  static void Keys(std::set<int> down) {
    for (int vk : {ui::VK_F5, ui::VK_CONTROL, ui::VK_SHIFT, int('O'), int('P'), int('N'), int('F'), int('A')})
      ui::headless::SetKeyState(vk, down.count(vk) != 0);
  }

  ui::Window main_;
  testing_support::RecordingPageMethods methods_;
  pelmora::CImpIDispatch dispatch_;
};

TEST_F(BrowserHost, AcceleratorRuleLooksAtKeyStateNotKeyCode) {
  const int F5 = ui::VK_F5, CTRL = ui::VK_CONTROL, SHIFT = ui::VK_SHIFT;
  struct Case {
    std::set<int> down;
    uint32_t msg;
    int vk;
    bool swallowed;
  } cases[] = {
      {{F5}, ui::WM_KEYDOWN, F5, true},
      {{SHIFT, F5}, ui::WM_KEYDOWN, F5, true},
      {{F5}, ui::WM_KEYDOWN, 'A', true},  // held F5 swallows whatever is pressed
      {{F5}, ui::WM_KEYUP, F5, false},
      {{CTRL, 'O'}, ui::WM_KEYDOWN, 'O', true},
      {{CTRL, 'P'}, ui::WM_KEYDOWN, 'P', true},
      {{CTRL, 'N'}, ui::WM_KEYDOWN, 'N', true},
      {{CTRL, 'N'}, ui::WM_KEYUP, 'N', false},
      {{CTRL, 'F'}, ui::WM_KEYDOWN, 'F', false},
      {{'O'}, ui::WM_KEYDOWN, 'O', false},
      {{CTRL}, ui::WM_KEYDOWN, CTRL, false},
      {{}, ui::WM_KEYDOWN, 'A', false},
  };
  for (const Case& c : cases) {
    Keys(c.down);
    EXPECT_EQ(pelmora::BrowserSwallowsKey({main_.Id(), c.msg, c.vk, 0}), c.swallowed)
        << "msg " << c.msg << " vk " << c.vk;
  }
}

TEST_F(BrowserHost, MainDialogSwallowsEnterAndEscOnlyAsKeys) {
  struct Case {
    uint32_t msg;
    intptr_t wparam;
    bool key_swallow;
    bool swallowed;
  } cases[] = {
      {ui::WM_KEYDOWN, ui::VK_RETURN, true, true},
      {ui::WM_KEYUP, ui::VK_ESCAPE, true, true},
      {ui::WM_CHAR, ui::VK_RETURN, true, true},
      {ui::WM_KEYDOWN, ui::VK_RETURN, false, false},
      {ui::WM_KEYDOWN, 'A', true, false},
      // A private message whose parameter happens to be 13 or 27 goes through.
      {post::WM_TALK_STATUS, 13, true, false},
      {post::WM_SOS_RECEIVED, 27, true, false},
      {ui::WM_TIMER, 27, true, false},
      {ui::WM_NCLBUTTONDBLCLK, 2, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pelmora::MainDialogSwallows({main_.Id(), c.msg, c.wparam, 0}, c.key_swallow), c.swallowed)
        << "msg " << c.msg << " wparam " << c.wparam;
  }
}

TEST_F(BrowserHost, SiteAnswersTheHostQuestions) {
  pelmora::CWebBrowser2 b;
  ASSERT_TRUE(b.Create(L"", pelmora::WS_CHILD | pelmora::WS_VISIBLE, {0, 0, 1024, 768}, main_.Id(), 1002));
  auto& page = PageOf(b);
  EXPECT_EQ(b.View().HostInfo().dwFlags, browser::DOCHOSTUIFLAG_NO3DBORDER);
  EXPECT_EQ(b.View().HostInfo().dwDoubleClick, browser::DOCHOSTUIDBLCLK_DEFAULT);

  // alert() and confirm(): the console's error box, whatever the page asked.
  page.Alert(L"hello");
  EXPECT_TRUE(page.Confirm(L"sure?"));  // a defined answer: OK
  auto boxes = ui::headless::MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  for (const auto& box : boxes) {
    EXPECT_EQ(box.caption, std::optional<std::wstring>(L"自定义浏览器"));
    EXPECT_EQ(box.type, ui::MB_OK | ui::MB_ICONERROR);
    EXPECT_EQ(box.owner, main_.Id());
  }
  EXPECT_EQ(boxes[0].text, L"hello");
  EXPECT_EQ(boxes[1].text, L"sure?");

  EXPECT_FALSE(page.RightClick(10, 10));  // no context menu

  Keys({ui::VK_CONTROL});
  EXPECT_TRUE(page.Key('P', true));
  EXPECT_FALSE(page.Key('P', false));
  EXPECT_FALSE(page.Key('F', true));
  Keys({});

  // window.external read twice: the same object, one reference each.
  auto* site = b.View().Site();
  void* p = nullptr;
  ASSERT_EQ(site->QueryInterface(com::IID_IDocHostUIHandler, &p), com::S_OK);
  auto* handler = static_cast<browser::IDocHostUIHandler*>(p);
  com::IDispatch* first = nullptr;
  com::IDispatch* second = nullptr;
  EXPECT_EQ(handler->GetExternal(&first), com::S_OK);
  EXPECT_EQ(handler->GetExternal(&second), com::S_OK);
  EXPECT_EQ(first, static_cast<com::IDispatch*>(&dispatch_));
  EXPECT_EQ(first, second);
  EXPECT_EQ(dispatch_.RefCount(), 2);
  first->Release();
  second->Release();

  struct Hr {
    com::HRESULT got, want;
  } answers[] = {
      {handler->ShowUI(), com::S_OK},
      {handler->HideUI(), com::S_OK},
      {handler->UpdateUI(), com::S_OK},
      {handler->EnableModeless(true), com::E_NOTIMPL},
      {handler->OnDocWindowActivate(true), com::E_NOTIMPL},
      {handler->OnFrameWindowActivate(true), com::E_NOTIMPL},
      {handler->ResizeBorder({}, true), com::E_NOTIMPL},
      {handler->GetOptionKeyPath(nullptr, 0), com::E_NOTIMPL},
      {handler->GetDropTarget(), com::E_NOTIMPL},
      {handler->TranslateUrl(0, L"x", nullptr), com::E_NOTIMPL},
      {handler->FilterDataObject(), com::E_NOTIMPL},
      {site->QueryInterface(com::IID_IDispatch, &p), com::E_NOINTERFACE},
  };
  for (const auto& a : answers) EXPECT_EQ(a.got, a.want);
  handler->Release();
}

// The dialog may close (and take its browser with it) while a page's box is
// open: the box's nested loop runs posts and timers.
TEST_F(BrowserHost, BrowserDestroyedWhileThePagesBoxIsOpen) {
  for (bool confirm : {false, true}) {
    auto b = std::make_unique<pelmora::CWebBrowser2>();
    ASSERT_TRUE(b->Create(L"", pelmora::WS_VISIBLE, {0, 0, 10, 10}, main_.Id(), 1002));
    browser::headless::Page* page = &PageOf(*b);
    ui::headless::ScriptMessageBox({ui::IDOK, 0, [&] { b.reset(); }});
    if (confirm) {
      EXPECT_TRUE(page->Confirm(L"sure?"));
    } else {
      page->Alert(L"bye");
    }
    EXPECT_EQ(b, nullptr);
  }
  EXPECT_EQ(ui::headless::MessageBoxes().size(), 2u);
}

TEST_F(BrowserHost, EachWrapperMakesItsManagerCurrentAndItsDestructionTheDefault) {
  auto has_custom_site = [](const browser::WebView& v) {
    void* p = nullptr;
    if (v.Site()->QueryInterface(com::IID_IDocHostShowUI, &p) != com::S_OK) return false;
    static_cast<com::IUnknown*>(p)->Release();
    return true;
  };
  pelmora::CWebBrowser2 dialog_browser;
  ASSERT_TRUE(dialog_browser.Create(L"", pelmora::WS_VISIBLE, {0, 0, 10, 10}, main_.Id(), 1002));
  {
    pelmora::CWebBrowser2 wall_browser;
    ASSERT_TRUE(wall_browser.Create(L"", pelmora::WS_VISIBLE, {0, 0, 10, 10}, main_.Id(), 1024));
    EXPECT_TRUE(has_custom_site(wall_browser.View()));
  }
  // The wall is gone: the default manager serves what is created now.
  browser::WebView plain;
  ASSERT_TRUE(plain.Create(main_.Id(), {0, 0, 10, 10}, 1, {}));
  EXPECT_FALSE(has_custom_site(plain));
  EXPECT_EQ(plain.HostInfo().dwFlags, 0u);
  // Its alert is the engine's own box, not the console's.
  browser::headless::PageOf(plain)->Alert(L"plain");
  ASSERT_EQ(ui::headless::MessageBoxes().size(), 1u);
  EXPECT_NE(ui::headless::MessageBoxes()[0].caption, std::optional<std::wstring>(L"自定义浏览器"));
  EXPECT_TRUE(browser::headless::PageOf(plain)->RightClick(1, 1));  // a menu shows

  // The main dialog's browser keeps its site; a new wall gets a custom one.
  EXPECT_TRUE(has_custom_site(dialog_browser.View()));
  pelmora::CWebBrowser2 wall_again;
  ASSERT_TRUE(wall_again.Create(L"", pelmora::WS_VISIBLE, {0, 0, 10, 10}, main_.Id(), 1024));
  EXPECT_TRUE(has_custom_site(wall_again.View()));
}

TEST_F(BrowserHost, PageReachesTheMethodsWithTypedAnswers) {
  pelmora::CWebBrowser2 b;
  ASSERT_TRUE(b.Create(L"", pelmora::WS_VISIBLE, {0, 0, 10, 10}, main_.Id(), 1002));
  auto& page = OpenServicePage(b);
  ASSERT_EQ(page.ExternalNames().size(), 27u);
  EXPECT_EQ(page.ExternalNames().front(), L"I_InitializeOcx");
  methods_.group_in_answer = false;
  methods_.can_speak_answer = 0;
  methods_.directory_answer = L"/u/1234/tempcall";

  struct Case {
    std::string name;
    std::vector<JsValue> args;
    JsValue answer;
  } cases[] = {
      {"I_InitializeOcx", {3000000000.0, 86.0}, true},
      {"m_group_in", {1234.0, std::string("1,2")}, false},
      {"m_canSpeak", {}, 0.0},
      {"m_getOcxDirectory", {1234.0, 2.0}, std::string("/u/1234/tempcall")},
      {"m_CHeckVersion", {std::string("5x")}, true},
      {"m_video_call_close", {std::string("whatever")}, true},
  };
  for (const Case& c : cases) {
    auto out = page.CallExternal(c.name, c.args);
    EXPECT_FALSE(out.threw) << c.name << ": " << out.error;
    EXPECT_EQ(out.value, c.answer) << c.name;
  }
  EXPECT_EQ(methods_.Calls(), (std::vector<PageCall>{
                                  {"I_InitializeOcx", {int32_t(-1294967296), int32_t(86)}},
                                  {"m_group_in", {1234, std::wstring(L"1,2")}},
                                  {"m_canSpeak", {}},
                                  {"m_getOcxDirectory", {1234, 2}},
                                  {"m_CHeckVersion", {5}},
                              }));

  // Names it does not offer throw in the page; so do calls the table refuses.
  methods_.Clear();
  for (const char* name : {"m_nothing", "M_hang", "m_Hang", ""}) EXPECT_TRUE(page.CallExternal(name, {1.0}).threw) << name;
  auto missing = page.CallExternal("m_hang", {1234.0});
  EXPECT_TRUE(missing.threw);
  EXPECT_NE(missing.error.find("0x8002000e"), std::string::npos) << missing.error;  // DISP_E_BADPARAMCOUNT
  auto wrong = page.CallExternal("m_group_in", {std::string("1234"), std::string("1")});
  EXPECT_TRUE(wrong.threw);
  EXPECT_NE(wrong.error.find("0x80020005"), std::string::npos) << wrong.error;  // DISP_E_TYPEMISMATCH
  EXPECT_TRUE(methods_.Calls().empty());
  EXPECT_EQ(dispatch_.RefCount(), 0);
}

TEST_F(BrowserHost, DocumentsAndPageCalls) {
  pelmora::CWebBrowser2 b;
  ASSERT_TRUE(b.Create(L"", pelmora::WS_VISIBLE, {0, 0, 10, 10}, main_.Id(), 1002));
  auto& page = PageOf(b);
  std::vector<browser::DocumentCompleteInfo> completes;
  b.OnDocumentComplete([&](const browser::DocumentCompleteInfo& i) { completes.push_back(i); });
  std::vector<std::string> commits;
  b.OnDocumentCommitted([&](const std::string& url) { commits.push_back(url); });
  b.Navigate("http://127.0.0.1:9995/home/index/index");
  EXPECT_EQ(page.Navigations(), std::vector<std::string>{"http://127.0.0.1:9995/home/index/index"});
  EXPECT_FALSE(b.CallPageFunction("uschatStaus", {1, 1, 1}));  // no document: skipped
  page.CompleteDocument("http://127.0.0.1:9995/frame", false);
  EXPECT_FALSE(b.HasDocument());
  EXPECT_TRUE(commits.empty());  // a frame commits no top-level document
  // A top-level document that completes unannounced commits first.
  page.CompleteDocument("http://127.0.0.1:9995/home/index/index", true);
  EXPECT_TRUE(b.HasDocument());
  EXPECT_EQ(commits, std::vector<std::string>{"http://127.0.0.1:9995/home/index/index"});
  ASSERT_EQ(completes.size(), 2u);
  EXPECT_FALSE(completes[0].top_level);
  EXPECT_TRUE(completes[1].top_level);
  // The next document is there from its commit on, and commits once.
  page.CommitDocument("http://127.0.0.1:9995/home/index/next");
  EXPECT_EQ(b.LocationUrl(), "http://127.0.0.1:9995/home/index/next");
  EXPECT_EQ(commits.size(), 2u);
  EXPECT_EQ(completes.size(), 2u);
  page.CompleteDocument("http://127.0.0.1:9995/home/index/next", true);
  EXPECT_EQ(commits, (std::vector<std::string>{"http://127.0.0.1:9995/home/index/index",
                                               "http://127.0.0.1:9995/home/index/next"}));
  EXPECT_EQ(completes.size(), 3u);
  EXPECT_TRUE(b.CallPageFunction("Open_SOS", {std::wstring(L"abcdefg"), 1, 2, 3, 4}));
  ASSERT_EQ(page.Calls().size(), 1u);
  EXPECT_EQ(page.Calls()[0].function, "Open_SOS");
  EXPECT_EQ(page.Calls()[0].args.size(), 5u);
}

TEST_F(BrowserHost, PageCallsAndTimersKeepRunningInsideABodysMessageBox) {
  pelmora::CWebBrowser2 b;
  ASSERT_TRUE(b.Create(L"", pelmora::WS_VISIBLE, {0, 0, 10, 10}, main_.Id(), 1002));
  auto& page = OpenServicePage(b);
  int ticks = 0;
  main_.OnMessage(ui::WM_TIMER, [&](intptr_t, intptr_t) {
    ++ticks;
    return 0;
  });
  main_.SetTimer(22, 1000);
  browser::headless::ExternalOutcome nested;
  // m_record_inone's body shows a box for 3.5 s; meanwhile the page calls again.
  methods_.on_call = [&](const PageCall& c) {
    if (c.name != "m_record_inone") return;
    ui::headless::ScriptMessageBox({ui::IDOK, 3500, [&] { nested = page.CallExternal("m_canSpeak", {}); }});
    ui::MessageBox(0, L"retry?", std::nullopt, ui::MB_OKCANCEL, 0x0409);
  };
  auto outer = page.CallExternal("m_record_inone", {1234.0, 5678.0});
  EXPECT_FALSE(outer.threw);
  EXPECT_EQ(outer.value, JsValue(true));
  EXPECT_FALSE(nested.threw);
  EXPECT_EQ(nested.value, JsValue(1.0));
  EXPECT_EQ(ticks, 3);
  ASSERT_EQ(methods_.Calls().size(), 2u);
  EXPECT_EQ(methods_.Calls()[1].name, "m_canSpeak");
}

TEST_F(BrowserHost, OnlyTheServicesOriginReachesTheMethods) {
  pelmora::CWebBrowser2 b;
  ASSERT_TRUE(b.Create(L"", pelmora::WS_VISIBLE, {0, 0, 10, 10}, main_.Id(), 1002));
  auto& page = PageOf(b);
  std::vector<browser::DocumentCompleteInfo> completes;
  b.OnDocumentComplete([&](const browser::DocumentCompleteInfo& i) { completes.push_back(i); });
  std::vector<std::string> commits;
  b.OnDocumentCommitted([&](const std::string& url) { commits.push_back(url); });
  // Before the browser was sent anywhere, no page is the service's.
  EXPECT_TRUE(page.CallExternalFrom(kStartPage, "m_hang", {1234.0, 5678.0}).threw);

  OpenServicePage(b);
  const char* foreign[] = {
      "http://127.0.0.2:9995/evil.html",  // another host
      "http://127.0.0.1:8080/evil.html",  // another web port
      "https://127.0.0.1:9995/evil.html",  // another scheme
      "about:blank",
  };
  for (const char* url : foreign) {
    // A frame of it calls; then the main frame is sent to it.
    auto out = page.CallExternalFrom(url, "m_broad_play", {std::string(url), 1.0});
    EXPECT_TRUE(out.threw) << url;
    EXPECT_NE(out.error.find("0x80070005"), std::string::npos) << out.error;  // E_ACCESSDENIED
    page.CommitDocument(url);
    page.CompleteDocument(url, true);
    EXPECT_EQ(b.LocationUrl(), kStartPage) << url;
    EXPECT_FALSE(page.CallExternal("m_uninitizlizeOcx", {}).threw);  // the service's page is still there
  }
  // A frame of the service's own origin is as good as its top page.
  EXPECT_FALSE(page.CallExternalFrom("http://127.0.0.1:9995/Home/Screen/header.html", "m_StopPlayWarn", {}).threw);
  ASSERT_EQ(methods_.Calls().size(), std::size(foreign) + 1);
  for (size_t i = 0; i < std::size(foreign); ++i) EXPECT_EQ(methods_.Calls()[i].name, "m_uninitizlizeOcx");
  EXPECT_EQ(methods_.Calls().back().name, "m_StopPlayWarn");
  // Only the service's own start page committed and completed.
  EXPECT_EQ(commits, std::vector<std::string>{kStartPage});
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].url, kStartPage);
  EXPECT_EQ(dispatch_.RefCount(), 0);
}

}  // namespace
