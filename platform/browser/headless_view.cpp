// The headless WebView backend: a page played by the test.
#include <json/json.h>

#include <cmath>

#include "platform/browser/external_bridge.h"
#include "platform/browser/headless.h"
#include "platform/browser/host_calls.h"
#include "platform/browser/view_backends.h"
#include "platform/json/outside_json.h"
#include "platform/sys/text_convert.h"
#include "platform/ui/headless.h"
#include "platform/ui/ui.h"

namespace browser::detail {
namespace {

// Serves both as the WebView's backend and as the page a test drives: navigations, calls and the
// url are only recorded, and document events reach the owner only through CommitDocument and
// CompleteDocument, each gated by the owner's trusted origin.
class HeadlessView : public ViewBackend, public headless::Page {
 public:
  HeadlessView(WebView& owner, ui::Rect rect, const WebView::Options& options)
      : owner_(owner), rect_(rect), names_(options.external_names) {}

  // ViewBackend
  void Navigate(const std::string& url) override {
    // Only records: url_ changes, but has_document_ stays as it was until the test commits a
    // document.
    navigations_.push_back(url);
    url_ = url;
  }
  void Move(ui::Rect rect) override { rect_ = rect; }
  void Show(bool shown) override { shown_ = shown; }
  bool HasDocument() const override { return has_document_; }
  std::string Url() const override { return url_; }
  void CallFunction(const std::string& function, const std::vector<ScriptArg>& args, PageCallDone done) override {
    // Every call is recorded whether or not the page would define the function, and done is always
    // told true.
    calls_.push_back({function, args});
    // The played page has its functions from its commit on; its answer comes
    // from the loop, as the engine's does.
    if (done) ui::RunOnUiThread([done = std::move(done)] { done(true); });
  }

  // headless::Page
  const std::vector<std::string>& Navigations() const override { return navigations_; }
  void CommitDocument(const std::string& url) override {
    // An address with no http or https origin is refused too, leaving has_document_ and url_ at
    // their earlier values.
    if (!OfTrustedOrigin(owner_.TrustedOrigin(), url)) return;  // a foreign main frame is refused
    has_document_ = true;
    url_ = url;
    loading_committed_ = true;
    owner_.FireDocumentCommitted(url);
  }
  void CompleteDocument(const std::string& url, bool top_level) override {
    if (top_level && !OfTrustedOrigin(owner_.TrustedOrigin(), url)) return;  // a foreign main frame is refused
    if (top_level) {
      // A complete without its own commit, as after Navigate alone, fires DocumentCommitted and
      // then DocumentComplete; clearing the flag makes the next top-level complete commit again
      // unless CommitDocument runs first.
      if (!loading_committed_) CommitDocument(url);
      loading_committed_ = false;
    }
    // A frame's completion (top_level false) skips the origin check and never commits.
    owner_.FireDocumentComplete({url, top_level});
  }
  const std::vector<headless::PageCall>& Calls() const override { return calls_; }
  void ClearCalls() override { calls_.clear(); }
  const std::vector<std::wstring>& ExternalNames() const override { return names_; }

  headless::ExternalOutcome CallExternal(const std::string& name, const std::vector<headless::JsValue>& args) override {
    // url_ is the last committed or navigated address, so a call after navigating to another
    // origin is refused by the bridge.
    return CallExternalFrom(url_, name, args);
  }

  headless::ExternalOutcome CallExternalFrom(const std::string& frame_url, const std::string& name,
                                             const std::vector<headless::JsValue>& args) override {
    headless::ExternalOutcome out;
    const std::wstring wide = sys::Utf8ToWide(name);
    // Mirrors the script, which defines only the offered names; an unknown name never reaches the
    // host or the log.
    if (std::find(names_.begin(), names_.end(), wide) == names_.end()) {
      out.threw = true;
      out.error = "TypeError: window.external." + name + " is not a function";
      return out;
    }
    // The request exactly as the page script builds it.
    Json::Value req(Json::objectValue);
    req["name"] = name;
    req["args"] = Json::Value(Json::arrayValue);
    for (const auto& a : args) {
      Json::Value tagged(Json::objectValue);
      if (std::holds_alternative<double>(a)) {
        double d = std::get<double>(a);
        tagged["t"] = "n";
        // Same encoding as the script's encode: NaN or an infinity goes as 0.
        tagged["v"] = std::isfinite(d) ? d : 0.0;
      } else if (std::holds_alternative<std::string>(a)) {
        tagged["t"] = "s";
        tagged["v"] = std::get<std::string>(a);
      } else if (std::holds_alternative<bool>(a)) {
        tagged["t"] = "b";
        tagged["v"] = std::get<bool>(a);
      } else {
        tagged["t"] = "u";
      }
      req["args"].append(tagged);
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    const std::string reply =
        HandleExternalRequest(owner_.Site(), owner_.TrustedOrigin(), frame_url, Json::writeString(w, req));

    Json::Value answer;
    if (!json::ParseOutside(reply, &answer)) {
      out.threw = true;
      out.error = "no answer";
      return out;
    }
    // Same message text as the script's Error: for E_ACCESSDENIED it ends in 0x80070005.
    if (!answer["ok"].asBool()) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%x", static_cast<uint32_t>(answer["hr"].asInt64()));
      out.threw = true;
      out.error = "window.external." + name + " failed: " + hex;
      return out;
    }
    // A reply without v leaves value as monostate, the page's undefined.
    const Json::Value& v = answer["v"];
    if (v.isBool()) out.value = v.asBool();
    else if (v.isNumeric()) out.value = v.asDouble();
    else if (v.isString()) out.value = v.asString();
    return out;
  }

  void Alert(const std::wstring& text) override { ShowBox(ScriptBox::Alert, text); }
  bool Confirm(const std::wstring& text) override { return ShowBox(ScriptBox::Confirm, text); }
  // The menu shows unless the site's ShowContextMenu answers S_OK.
  bool RightClick(int x, int y) override { return !SuppressContextMenu(owner_.Site(), x, y); }
  bool Key(int vk, bool down) override {
    // The key state is set before PreTranslate so the windows see the key as held while they
    // handle it; a window that takes the message keeps it from the site.
    ui::headless::SetKeyState(vk, down);
    ui::Message m{owner_.Parent(), down ? ui::WM_KEYDOWN : ui::WM_KEYUP, vk, 0};
    if (ui::headless::PreTranslate(m)) return true;
    return SwallowKey(owner_.Site(), m);
  }
  bool Shown() const override { return shown_; }
  ui::Rect Placement() const override { return rect_; }

 private:
  bool ShowBox(ScriptBox kind, const std::wstring& text) {
    std::optional<bool> r = ShowScriptBox(owner_.Site(), owner_.Parent(), kind, text, sys::Utf8ToWide(url_));
    // With a host answer that is the result; otherwise a plain MB_OK box shows and confirm()
    // counts as accepted.
    if (r) return *r;
    // No say from the host: the engine's own box, answered OK.
    ui::MessageBox(owner_.Parent(), text, sys::Utf8ToWide(url_), ui::MB_OK);
    return kind == ScriptBox::Confirm;
  }

  WebView& owner_;
  ui::Rect rect_;
  std::vector<std::wstring> names_;
  std::vector<std::string> navigations_;
  std::vector<headless::PageCall> calls_;
  std::string url_;
  bool has_document_ = false;
  bool loading_committed_ = false;  // the top-level document committed last has not completed
  bool shown_ = true;
};

}  // namespace

std::unique_ptr<ViewBackend> MakeHeadlessView(WebView& owner, ui::Rect rect, const WebView::Options& options) {
  return std::make_unique<HeadlessView>(owner, rect, options);
}

}  // namespace browser::detail

namespace browser::headless {

// Null when the view's backend is not a HeadlessView, including a view with no backend yet.
Page* PageOf(const WebView& view) { return dynamic_cast<Page*>(view.Backend()); }

}  // namespace browser::headless
