// The browser layer's script texts and the host side of window.external,
// without a web engine: JSON encoding of page-call arguments, requests turned
// into IDispatch calls and typed replies, and the origin rule that decides
// which frames reach them at all.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <memory>

#include "platform/browser/control_site.h"
#include "platform/browser/doc_host.h"
#include "platform/browser/external_bridge.h"
#include "platform/browser/page_origin.h"
#include "platform/browser/page_script.h"
#include "platform/sys/text_convert.h"

namespace {

using browser::ScriptArg;

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text << errors;
  return v;
}

TEST(PageScript, JsonStringIsAsciiAndReadsBackExactly) {
  const std::wstring cases[] = {
      L"",
      L"plain",
      L"quote \" and ' backslash \\ slash /",
      L"</script><script>alert(1)</script>",
      L"line\nbreak\rtab\t nul\0x end",
      L"sep \u2028 para \u2029",
      L"中文 ünïcödé",
      L"emoji \U0001F600 astral",
      L"\"); window.evil = 1; (\"",
  };
  for (std::wstring text : cases) {
    if (text.find(L"nul") != std::wstring::npos) text = std::wstring(L"nul\0x", 5);
    const std::string json = browser::JsonString(text);
    for (unsigned char c : json) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << json;
      EXPECT_NE(c, '<');
      EXPECT_NE(c, '>');
    }
    // An independent JSON reader gets the text back unchanged.
    Json::Value v = Parse("[" + json + "]");
    EXPECT_EQ(sys::Utf8ToWide(v[0].asString()), text) << json;
  }
  // What is no Unicode scalar value goes as U+FFFD.
  EXPECT_EQ(browser::JsonString(std::wstring(1, static_cast<wchar_t>(0xD800))), "\"\\ufffd\"");
  EXPECT_EQ(browser::JsonString(std::wstring(1, static_cast<wchar_t>(0x110000))), "\"\\ufffd\"");
}

TEST(PageScript, ArgumentsAndTheCallText) {
  std::vector<ScriptArg> args{int32_t{-1}, std::wstring(L"a\"b"), int32_t{2147483647}};
  EXPECT_EQ(browser::JsonArgs(args), R"([-1,"a\"b",2147483647])");
  const std::string script = browser::PageCallScript("Open_SOS", args);
  EXPECT_NE(script.find(R"(("Open_SOS", [-1,"a\"b",2147483647]);)"), std::string::npos) << script;
  // A hostile function name stays a string literal.
  const std::string hostile = browser::PageCallScript("x\");alert(1);//", {});
  EXPECT_NE(hostile.find(R"(("x\");alert(1);//", []))"), std::string::npos) << hostile;
}

TEST(ExternalScript, DefinesExactlyTheNamesGivenInTheOriginsDocumentsOnly) {
  const std::string s =
      browser::ExternalScript({L"m_hang", L"m_canSpeak"}, browser::Origin{"http", "10.0.0.5", 9995});
  EXPECT_NE(s.find(R"(var NAMES = ["m_hang","m_canSpeak"];)"), std::string::npos);
  // The document's own origin is checked before anything is defined.
  const size_t check = s.find(R"(if (window.origin !== "http://10.0.0.5:9995") return;)");
  ASSERT_NE(check, std::string::npos) << s;
  EXPECT_LT(check, s.find("var NAMES"));
  EXPECT_NE(s.find("\\u0001pelmora:window.external\\u0001"), std::string::npos);
  EXPECT_NE(s.find("'external'"), std::string::npos);
}

// An external object that records each Invoke.
class FakeExternal : public com::IDispatch {
 public:
  struct Call {
    com::DISPID id;
    com::WORD flags;
    std::vector<com::VARIANT> args;  // rgvarg order (last argument first)
  };
  std::vector<Call> calls;
  com::VARIANT answer;
  com::HRESULT invoke_hr = com::S_OK;
  int refs = 0;

  com::HRESULT QueryInterface(const com::IID&, void** o) override {
    *o = nullptr;
    return com::E_NOINTERFACE;
  }
  com::ULONG AddRef() override { return ++refs; }
  com::ULONG Release() override { return --refs; }
  com::HRESULT GetTypeInfoCount(com::UINT*) override { return com::E_NOTIMPL; }
  com::HRESULT GetTypeInfo(com::UINT, com::LCID, com::ITypeInfo**) override { return com::E_NOTIMPL; }
  com::HRESULT GetIDsOfNames(const com::IID&, const std::wstring* names, com::UINT n, com::LCID,
                             com::DISPID* ids) override {
    com::DISPID id = names[0] == L"m_hang" ? 16 : names[0] == L"m_canSpeak" ? 19 : com::DISPID_UNKNOWN;
    for (com::UINT i = 0; i < n; ++i) ids[i] = id;
    return id == com::DISPID_UNKNOWN ? com::DISP_E_UNKNOWNNAME : com::S_OK;
  }
  com::HRESULT Invoke(com::DISPID id, const com::IID&, com::LCID, com::WORD flags, com::DISPPARAMS* p,
                      com::VARIANT* result, com::EXCEPINFO*, com::UINT*) override {
    calls.push_back({id, flags, std::vector<com::VARIANT>(p->rgvarg, p->rgvarg + p->cArgs)});
    if (result) *result = answer;
    return invoke_hr;
  }
};

class FakeSite : public browser::ControlSite, public browser::IDocHostUIHandler {
 public:
  explicit FakeSite(com::IDispatch* external) : ControlSite(1), external_(external) {}
  com::HRESULT QueryInterface(const com::IID& iid, void** o) override {
    if (iid == com::IID_IDocHostUIHandler) {
      *o = static_cast<browser::IDocHostUIHandler*>(this);
      ControlSite::AddRef();
      return com::S_OK;
    }
    return ControlSite::QueryInterface(iid, o);
  }
  com::ULONG AddRef() override { return ControlSite::AddRef(); }
  com::ULONG Release() override { return ControlSite::Release(); }
  com::HRESULT ShowContextMenu(uint32_t, int, int) override { return com::E_NOTIMPL; }
  com::HRESULT GetHostInfo(browser::DOCHOSTUIINFO*) override { return com::E_NOTIMPL; }
  com::HRESULT ShowUI() override { return com::E_NOTIMPL; }
  com::HRESULT HideUI() override { return com::E_NOTIMPL; }
  com::HRESULT UpdateUI() override { return com::E_NOTIMPL; }
  com::HRESULT EnableModeless(bool) override { return com::E_NOTIMPL; }
  com::HRESULT OnDocWindowActivate(bool) override { return com::E_NOTIMPL; }
  com::HRESULT OnFrameWindowActivate(bool) override { return com::E_NOTIMPL; }
  com::HRESULT ResizeBorder(ui::Rect, bool) override { return com::E_NOTIMPL; }
  com::HRESULT TranslateAccelerator(const ui::Message&, const com::GUID*, uint32_t) override { return com::S_FALSE; }
  com::HRESULT GetOptionKeyPath(std::wstring*, uint32_t) override { return com::E_NOTIMPL; }
  com::HRESULT GetDropTarget() override { return com::E_NOTIMPL; }
  com::HRESULT GetExternal(com::IDispatch** d) override {
    *d = external_;
    if (!external_) return com::E_NOTIMPL;
    external_->AddRef();
    return com::S_OK;
  }
  com::HRESULT TranslateUrl(uint32_t, const std::wstring&, std::wstring*) override { return com::E_NOTIMPL; }
  com::HRESULT FilterDataObject() override { return com::E_NOTIMPL; }

 private:
  com::IDispatch* external_;
};

std::string Hr(com::HRESULT hr) { return std::to_string(static_cast<uint32_t>(hr)); }

// The service's origin and one of its documents.
const std::optional<browser::Origin> kService = browser::Origin{"http", "10.0.0.5", 9995};
constexpr const char* kServicePage = "http://10.0.0.5:9995/home/index/index";

std::string Handle(browser::ControlSite* site, std::string_view request) {
  return browser::HandleExternalRequest(site, kService, kServicePage, request);
}

TEST(ExternalRequest, ArgumentsBecomeVariantsLastFirst) {
  FakeExternal ext;
  FakeSite site(&ext);
  const std::string reply = Handle(
      &site, R"({"name":"m_hang","args":[{"t":"n","v":3000000000},{"t":"s","v":"a\u0000\"\u4e2d"},)"
      R"({"t":"n","v":-1.9},{"t":"n","v":null},{"t":"b","v":true},{"t":"u"}]})");
  EXPECT_EQ(Parse(reply), Parse(R"({"ok":true})"));
  ASSERT_EQ(ext.calls.size(), 1u);
  const auto& c = ext.calls[0];
  EXPECT_EQ(c.id, 16);
  EXPECT_EQ(c.flags, com::DISPATCH_METHOD | com::DISPATCH_PROPERTYGET);
  ASSERT_EQ(c.args.size(), 6u);
  EXPECT_EQ(c.args[0].vt, com::VT_EMPTY);
  EXPECT_EQ(c.args[1], com::MakeBool(com::VARIANT_TRUE));
  EXPECT_EQ(c.args[2], com::MakeI4(0));    // non-finite: 0
  EXPECT_EQ(c.args[3], com::MakeI4(-1));   // ToInt32 truncates toward zero
  EXPECT_EQ(c.args[4], com::MakeBstr(std::wstring(L"a\0\"\u4e2d", 4)));
  EXPECT_EQ(c.args[5], com::MakeI4(static_cast<int32_t>(3000000000u)));  // wraps, read back as u32
  EXPECT_EQ(ext.refs, 0);  // GetExternal's reference was given back
  EXPECT_EQ(site.AddRef() - 1, 0u);
}

TEST(ExternalRequest, TypedRepliesAndFailures) {
  FakeExternal ext;
  FakeSite site(&ext);
  const std::string call = R"({"name":"m_canSpeak","args":[]})";
  struct Case {
    com::VARIANT answer;
    std::string reply;
  } cases[] = {
      {com::MakeBool(1), R"({"ok":true,"v":true})"},
      {com::MakeBool(0), R"({"ok":true,"v":false})"},
      {com::MakeI4(-7), R"({"ok":true,"v":-7})"},
      {com::MakeBstr(std::wstring(L"/d/\u4e2d")), R"({"ok":true,"v":"/d/\u4e2d"})"},
      {com::MakeBstr(com::Bstr::Null()), R"({"ok":true,"v":""})"},
      {com::VARIANT{}, R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    ext.answer = c.answer;
    EXPECT_EQ(Parse(Handle(&site, call)), Parse(c.reply)) << c.reply;
  }

  ext.invoke_hr = com::DISP_E_BADPARAMCOUNT;
  EXPECT_EQ(Parse(Handle(&site, call)),
            Parse(R"({"ok":false,"hr":)" + Hr(com::DISP_E_BADPARAMCOUNT) + "}"));
  ext.invoke_hr = com::S_OK;

  const size_t before = ext.calls.size();
  const std::pair<const char*, com::HRESULT> refused[] = {
      {R"({"name":"M_hang","args":[]})", com::DISP_E_UNKNOWNNAME},
      {"not json", com::E_INVALIDARG},
      {R"({"name":"m_hang"})", com::E_INVALIDARG},
      {R"({"name":1,"args":[]})", com::E_INVALIDARG},
      {R"({"name":"m_hang","args":[{"t":"n","v":"1"}]})", com::E_INVALIDARG},
      {R"({"name":"m_hang","args":[{"t":"x"}]})", com::E_INVALIDARG},
      {R"({"name":"m_hang","args":[7]})", com::E_INVALIDARG},
      {R"({"name":"m_hang","args":[],"name":"m_canSpeak"})", com::E_INVALIDARG},
  };
  for (const auto& [request, hr] : refused) {
    EXPECT_EQ(Parse(Handle(&site, request)),
              Parse(R"({"ok":false,"hr":)" + Hr(hr) + "}"))
        << request;
  }
  // Arguments nested past the parser's depth, as any script of the page can
  // send them: refused like any other malformed request.
  for (int depth : {16, 40, 5000}) {
    const std::string request =
        R"({"name":"m_hang","args":[)" + std::string(depth, '[') + std::string(depth, ']') + "]}";
    EXPECT_EQ(Parse(Handle(&site, request)), Parse(R"({"ok":false,"hr":)" + Hr(com::E_INVALIDARG) + "}"))
        << depth << " deep";
  }
  std::string many = R"({"name":"m_hang","args":[)";
  for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + R"({"t":"n","v":1})";
  many += "]}";
  EXPECT_EQ(Parse(Handle(&site, many)),
            Parse(R"({"ok":false,"hr":)" + Hr(com::E_INVALIDARG) + "}"));
  EXPECT_EQ(ext.calls.size(), before);  // none of these ran a method
  EXPECT_EQ(ext.refs, 0);

  // A site without window.external, and a plain site.
  FakeSite bare(nullptr);
  EXPECT_EQ(Parse(Handle(&bare, call)),
            Parse(R"({"ok":false,"hr":)" + Hr(com::E_NOTIMPL) + "}"));
  browser::ControlSite plain(1);
  EXPECT_EQ(Parse(Handle(&plain, call)),
            Parse(R"({"ok":false,"hr":)" + Hr(com::E_NOINTERFACE) + "}"));
}

TEST(PageOrigin, AddressesAndTheirOrigins) {
  using browser::Origin;
  const std::pair<const char*, std::optional<Origin>> cases[] = {
      {"http://10.0.0.5:9995/home/index/index", Origin{"http", "10.0.0.5", 9995}},
      {"HTTP://Dispatch.Example:9995/x?y#z", Origin{"http", "dispatch.example", 9995}},
      {"http://10.0.0.5/", Origin{"http", "10.0.0.5", 80}},
      {"http://10.0.0.5:80/", Origin{"http", "10.0.0.5", 80}},
      {"https://10.0.0.5/", Origin{"https", "10.0.0.5", 443}},
      {"http://[::1]:9995/", Origin{"http", "::1", 9995}},
      // The user part is no part of the origin: this is the other host's.
      {"http://10.0.0.5:9995@10.0.0.6/", Origin{"http", "10.0.0.6", 80}},
      // Documents that did not come from a web server have none.
      {"about:blank", std::nullopt},
      {"about:srcdoc", std::nullopt},
      {"data:text/html,<script>1</script>", std::nullopt},
      {"blob:http://10.0.0.5:9995/0b6e0a0c", std::nullopt},
      {"file:///home/op/page.html", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
      {"not an address", std::nullopt},
      {"http:///path", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(browser::OriginOf(url), origin) << url;
  EXPECT_FALSE(browser::OriginOf(std::string_view("http://10.0.0.5:9995/\0x", 23)));

  EXPECT_EQ(browser::Serialize(Origin{"http", "10.0.0.5", 9995}), "http://10.0.0.5:9995");
  EXPECT_EQ(browser::Serialize(Origin{"http", "10.0.0.5", 80}), "http://10.0.0.5");
  EXPECT_EQ(browser::Serialize(Origin{"https", "::1", 8443}), "https://[::1]:8443");
}

TEST(PageOrigin, OnlyTheServicesDocumentsReachTheBridge) {
  const std::pair<const char*, bool> cases[] = {
      {"http://10.0.0.5:9995/home/index/index", true},
      {"http://10.0.0.5:9995/Home/SosVideo/index.html?idforadmin=1", true},
      {"http://10.0.0.5:9996/home/index/index", false},   // another web port
      {"https://10.0.0.5:9995/home/index/index", false},  // another scheme
      {"http://10.0.0.6:9995/home/index/index", false},   // another host
      {"http://10.0.0.5.evil.example:9995/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(browser::OfTrustedOrigin(kService, url), allowed) << url;
  EXPECT_FALSE(browser::OfTrustedOrigin(std::nullopt, kServicePage));  // no trusted origin: nobody
}

TEST(PageOrigin, DocumentsTheEngineMakesWithoutAResponse) {
  const std::pair<const char*, bool> cases[] = {
      {"about:blank", true},
      {"ABOUT:Blank", true},
      {"about:blank#top", true},
      {"about:", true},
      {"about:anything", true},
      {"about:srcdoc", true},  // the main frame too can be sent there
      {"http://10.0.0.5:9995/home/index/index", false},
      {"data:text/html,x", false},  // these come with a response
      {"blob:http://10.0.0.5:9995/1", false},
      {"", false},
  };
  for (const auto& [url, without] : cases) EXPECT_EQ(browser::LoadsWithoutResponse(url), without) << url;
}

TEST(ExternalRequest, TheFrameAddressComesOnlyFromTheExtensionsTag) {
  const std::string secret(64, 'a');
  const std::string tag = std::string(browser::kFrameTag) + secret + std::string(browser::kTagEnd);
  EXPECT_EQ(browser::TaggedFrameOrigin(tag + kServicePage, secret), kServicePage);
  const std::string refused[] = {
      std::string(browser::kExternalMarker),  // the page's own marker: no frame
      std::string(browser::kFrameTag) + std::string(64, 'b') + std::string(browser::kTagEnd) + kServicePage,
      std::string(browser::kFrameTag) + secret.substr(0, 63) + std::string(browser::kTagEnd) + kServicePage,
      std::string(browser::kFrameTag) + secret + kServicePage,  // no end of the secret
      std::string(browser::kFrameTag),
      tag.substr(1) + kServicePage,
      "",
  };
  for (const std::string& message : refused) EXPECT_EQ(browser::TaggedFrameOrigin(message, secret), "") << message;
  EXPECT_EQ(browser::TaggedFrameOrigin(std::string(browser::kFrameTag) + std::string(browser::kTagEnd) + kServicePage, ""),
            "");  // no secret: no frame
}

TEST(ExternalRequest, CallsFromOtherFramesReachNothing) {
  FakeExternal ext;
  FakeSite site(&ext);
  const std::string call = R"({"name":"m_hang","args":[{"t":"n","v":1},{"t":"n","v":2}]})";
  const std::string denied = R"({"ok":false,"hr":)" + Hr(browser::kBridgeAccessDenied) + "}";
  // "null": a document of the service's own address in a sandbox.
  for (const char* frame : {"http://10.0.0.6:9995/evil.html", "http://10.0.0.5:8080/evil.html", "about:blank", "null", ""}) {
    EXPECT_EQ(Parse(browser::HandleExternalRequest(&site, kService, frame, call)), Parse(denied)) << frame;
    EXPECT_EQ(Parse(browser::HandleExternalRequest(&site, std::nullopt, frame, call)), Parse(denied)) << frame;
  }
  EXPECT_EQ(Parse(browser::HandleExternalRequest(&site, std::nullopt, kServicePage, call)), Parse(denied));
  EXPECT_TRUE(ext.calls.empty());
  EXPECT_EQ(ext.refs, 0);
  // The sentinel behind them: the service's own page still gets through.
  EXPECT_EQ(Parse(Handle(&site, call)), Parse(R"({"ok":true})"));
  EXPECT_EQ(ext.calls.size(), 1u);
}

}  // namespace
