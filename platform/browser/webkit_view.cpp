// The WebKitGTK WebView backend.
//
// Page dialogs are answered asynchronously: the signal handler takes a
// reference to the dialog and queues the work on the ui loop, so that the
// page method bodies and the host's message boxes run from the loop (where
// nested loops keep delivering posts, ticks and further page calls) and not
// from inside the engine's own message handling.
//
// Origins: the bridge's user script is injected into the frames of the
// trusted origin only (allow-list by host, the script itself checks the
// document's own origin), and every call is checked in the browser against
// the security origin of the frame that made it, which the web process
// extension puts into the prompt under the browser's secret (bridge_wire.h):
// a sandboxed document of the service's address has an opaque origin and is
// refused. A prompt without a valid tag has no frame and is refused.
//
// The main frame shows nothing but the service's documents. A main-frame
// response from another origin (a link, a script or a meta refresh sending
// the page away, a redirect of the service's own address) is ignored before
// anything of it is shown. A document the engine makes without a response
// (about:blank, about:srcdoc) is refused at the navigation to it: the engine
// does not say there whether the navigation is the main frame's, so an inner
// frame's navigation to such an address (a srcdoc frame's included) is
// refused too and the frame keeps the document it has. A failed load of another origin shows no error page in
// the service's page's place.
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/browser/external_bridge.h"
#include "platform/browser/host_calls.h"
#include "platform/browser/view_backends.h"
#include "platform/sys/log.h"
#include "platform/sys/start_steps.h"
#include "platform/sys/text_convert.h"
#include "platform/ui/gtk_backend.h"
#include "platform/ui/ui.h"

namespace browser::detail {
namespace {

// The script world of the browser's own helpers, apart from the page's.
constexpr const char* kHostWorld = "pelmora-host";
constexpr const char* kFrameLoaded = "pelmoraFrameLoaded";

// Reports each inner frame's load; the top-level document's comes from the
// engine's own load events.
constexpr const char* kFrameScript =
    "(function () {\n"
    "  if (window === window.top) return;\n"
    "  window.addEventListener('load', function () {\n"
    "    try { window.webkit.messageHandlers." "pelmoraFrameLoaded" ".postMessage(String(document.URL)); }\n"
    "    catch (e) {}\n"
    "  });\n"
    "})();\n";

// The secret the browser shares with the web process extension, made once
// per process from the kernel's random source.
const std::string& BridgeSecret() {
  static const std::string secret = [] {
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
      const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
      else if (errno != EINTR) break;
    }
    if (got < sizeof bytes) return std::string();  // no secret: every bridge call is refused
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
    }
    return hex;
  }();
  return secret;
}

// The default context has been set up (UI thread).
bool g_context_prepared = false;

// Points the engine's web processes at the bridge's extension, before the
// first of them starts.
void PrepareWebContext() {
  if (g_context_prepared) return;
  g_context_prepared = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_web_extensions_directory(context, PELMORA_WEB_EXTENSIONS_DIR);
  webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                 g_variant_new_string(BridgeSecret().c_str()));
  sys::LogStartStep("web engine started");
}

class WebKitView : public ViewBackend {
 public:
  WebKitView(WebView& owner) : owner_(owner) {}

  bool Init(ui::Rect rect, const WebView::Options& options) {
    GtkFixed* host = ui::gtk::ContainerOf(owner_.Parent());
    if (host == nullptr) return false;
    PrepareWebContext();
    external_names_ = options.external_names;
    ucm_ = webkit_user_content_manager_new();
    WebKitUserScript* frames = webkit_user_script_new_for_world(
        kFrameScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kHostWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, frames);
    webkit_user_script_unref(frames);
    g_signal_connect(ucm_, "script-message-received::pelmoraFrameLoaded", G_CALLBACK(OnFrameLoaded), this);
    webkit_user_content_manager_register_script_message_handler_in_world(ucm_, kFrameLoaded, kHostWorld);

    view_ = GTK_WIDGET(webkit_web_view_new_with_user_content_manager(ucm_));
    g_object_ref_sink(view_);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(OnScriptDialog), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
    g_signal_connect(view_, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect(view_, "key-release-event", G_CALLBACK(OnKey), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
    gtk_widget_set_size_request(view_, std::max(rect.Width(), 0), std::max(rect.Height(), 0));
    gtk_fixed_put(host, view_, rect.left, rect.top);
    gtk_widget_show(view_);
    return true;
  }

  ~WebKitView() override {
    *alive_ = false;
    if (bridge_script_) webkit_user_script_unref(bridge_script_);
    if (ucm_) {
      g_signal_handlers_disconnect_by_data(ucm_, this);
      webkit_user_content_manager_unregister_script_message_handler_in_world(ucm_, kFrameLoaded, kHostWorld);
      g_object_unref(ucm_);
    }
    if (view_) {
      g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(view_);
      g_object_unref(view_);
    }
  }

  void Navigate(const std::string& url) override {
    if (owner_.TrustedOrigin() != script_origin_) InjectBridge(owner_.TrustedOrigin());
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url.c_str());
  }

  void Move(ui::Rect rect) override {
    if (GtkWidget* parent = gtk_widget_get_parent(view_); parent && GTK_IS_FIXED(parent))
      gtk_fixed_move(GTK_FIXED(parent), view_, rect.left, rect.top);
    gtk_widget_set_size_request(view_, std::max(rect.Width(), 0), std::max(rect.Height(), 0));
  }

  void Show(bool shown) override { shown ? gtk_widget_show(view_) : gtk_widget_hide(view_); }

  bool HasDocument() const override { return has_document_; }

  std::string Url() const override {
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
    return uri ? uri : "";
  }

  void CallFunction(const std::string& function, const std::vector<ScriptArg>& args, PageCallDone done) override {
    const std::string script = PageCallScript(function, args);
    // The outcome's receiver lives until the engine answers, which it does
    // for every call, the view gone or not.
    auto* receiver = done ? new PageCallDone(std::move(done)) : nullptr;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        OnCallDone, receiver);
  }

 private:
  // The bridge's user script for the frames of origin (none without one).
  void InjectBridge(const std::optional<Origin>& origin) {
    if (bridge_script_) {
      webkit_user_content_manager_remove_script(ucm_, bridge_script_);
      webkit_user_script_unref(bridge_script_);
      bridge_script_ = nullptr;
    }
    script_origin_ = origin;
    if (!origin || external_names_.empty() || origin->host.find_first_of("*/") != std::string::npos) return;
    const std::string host = origin->host.find(':') == std::string::npos ? origin->host : "[" + origin->host + "]";
    // The pattern names the host; the script's own check adds the port.
    const std::string pattern = origin->scheme + "://" + host + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    bridge_script_ = webkit_user_script_new(ExternalScript(external_names_, *origin).c_str(),
                                            WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm_, bridge_script_);
  }

  // Only a main-frame document of the trusted origin is shown.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: return self->DecideNavigation(decision);
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: return self->DecideResponse(decision);
      default: return FALSE;
    }
  }

  // A document without a response never reaches DecideResponse: it is
  // refused here, in whichever frame (the engine does not tell which).
  gboolean DecideNavigation(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && !LoadsWithoutResponse(uri)) return FALSE;
    return Refuse(decision, uri);
  }

  gboolean DecideResponse(WebKitPolicyDecision* decision) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response_decision);
    const char* response_uri = response ? webkit_uri_response_get_uri(response) : nullptr;
    const char* request_uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::optional<Origin>& trusted = owner_.TrustedOrigin();
    if (response_uri && request_uri && OfTrustedOrigin(trusted, response_uri) && OfTrustedOrigin(trusted, request_uri))
      return FALSE;
    refused_load_ = true;
    return Refuse(decision, response_uri);
  }

  static gboolean Refuse(WebKitPolicyDecision* decision, const char* uri) {
    LogRefusedLoad(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void LogRefusedLoad(const char* uri) {
    sys::Log(sys::LogLevel::Warning, "browser", "the console stays on its page: a load from %s was refused",
             DescribeOrigin(uri ? uri : "").c_str());
  }

  // The engine would put its error page, a document of the failed address
  // with no response, in the page's place: for another origin's address the
  // page stays instead.
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (uri && OfTrustedOrigin(self->owner_.TrustedOrigin(), uri)) return FALSE;
    if (!std::exchange(self->refused_load_, true)) LogRefusedLoad(uri);
    return TRUE;
  }

  // The call script's value is true once the function ran, false when the
  // page had none. A script that failed in the page failed in the function
  // (the call script itself throws nothing), which ran: its error is the
  // page's own and not ours to report. Any other error: the call never ran.
  static void OnCallDone(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PageCallDone> done(static_cast<PageCallDone*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    bool called = false;
    if (value) {
      called = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
      g_object_unref(value);
    } else if (error) {
      called = g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED);
    }
    if (error) g_error_free(error);
    if (done) (*done)(called);
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->refused_load_ = false;
    if (event == WEBKIT_LOAD_COMMITTED) {
      // The new document replaces the old one now, long before its images
      // and frames have loaded, and may already call window.external.
      self->has_document_ = true;
      const char* uri = webkit_web_view_get_uri(view);
      self->owner_.FireDocumentCommitted(uri ? uri : "");
    }
    if (event == WEBKIT_LOAD_FINISHED) {
      // A refused load ends here too, with no new document.
      if (std::exchange(self->refused_load_, false)) return;
      const char* uri = webkit_web_view_get_uri(view);
      self->owner_.FireDocumentComplete({uri ? uri : "", true});
    }
  }

  static void OnFrameLoaded(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    std::string url;
    if (value && jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      url = s ? s : "";
      g_free(s);
    }
    self->owner_.FireDocumentComplete({url, false});
  }

  static gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    const char* message = webkit_script_dialog_get_message(dialog);
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_PROMPT: {
        if (message == nullptr || !std::string_view(message).starts_with(kBridgePrefix)) return FALSE;
        // Without the extension's tag the call has no frame, and is refused.
        std::string frame = TaggedFrameOrigin(message, BridgeSecret());
        const char* text = webkit_script_dialog_prompt_get_default_text(dialog);
        std::string request = text ? text : "";
        webkit_script_dialog_ref(dialog);
        ui::RunOnUiThread([self, alive = self->alive_, dialog, frame = std::move(frame), request = std::move(request)] {
          std::string reply = *alive ? HandleExternalRequest(self->owner_.Site(), self->owner_.TrustedOrigin(),
                                                             frame, request)
                                     : std::string("{\"ok\":false,\"hr\":") +
                                           std::to_string(static_cast<uint32_t>(com::E_FAIL)) + "}";
          webkit_script_dialog_prompt_set_text(dialog, reply.c_str());
          webkit_script_dialog_close(dialog);
          webkit_script_dialog_unref(dialog);
        });
        return TRUE;
      }
      case WEBKIT_SCRIPT_DIALOG_ALERT:
      case WEBKIT_SCRIPT_DIALOG_CONFIRM: {
        if (!HasShowUI(self->owner_.Site())) return FALSE;  // the engine's own box
        const bool confirm = webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM;
        std::wstring text = sys::Utf8ToWide(message ? message : "");
        webkit_script_dialog_ref(dialog);
        ui::RunOnUiThread([self, alive = self->alive_, dialog, confirm, text = std::move(text)] {
          bool answer = true;
          if (*alive) {
            std::optional<bool> r =
                ShowScriptBox(self->owner_.Site(), self->owner_.Parent(),
                              confirm ? ScriptBox::Confirm : ScriptBox::Alert, text, sys::Utf8ToWide(self->Url()));
            answer = r.value_or(true);
          }
          if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, answer);
          webkit_script_dialog_close(dialog);
          webkit_script_dialog_unref(dialog);
        });
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  static bool HasShowUI(ControlSite* site) {
    if (site == nullptr) return false;
    void* p = nullptr;
    if (com::Failed(site->QueryInterface(com::IID_IDocHostShowUI, &p)) || p == nullptr) return false;
    static_cast<com::IUnknown*>(p)->Release();
    return true;
  }

  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent* event, WebKitHitTestResult*,
                                gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    gdouble x = 0, y = 0;
    if (event) gdk_event_get_coords(event, &x, &y);
    return SuppressContextMenu(self->owner_.Site(), static_cast<int>(x), static_cast<int>(y)) ? TRUE : FALSE;
  }

  static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    int vk = ui::gtk::VirtualKeyFromKeyval(event->keyval);
    if (vk == 0) return FALSE;
    ui::Message m{self->owner_.Parent(), event->type == GDK_KEY_PRESS ? ui::WM_KEYDOWN : ui::WM_KEYUP, vk, 0};
    return SwallowKey(self->owner_.Site(), m) ? TRUE : FALSE;
  }

  WebView& owner_;
  GtkWidget* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::vector<std::wstring> external_names_;
  WebKitUserScript* bridge_script_ = nullptr;
  std::optional<Origin> script_origin_;  // the origin bridge_script_ is for
  bool has_document_ = false;
  bool refused_load_ = false;  // the current load was refused (DecideResponse, OnLoadFailed)
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

gboolean PrepareWebContextWhenIdle(gpointer) {
  PrepareWebContext();
  return G_SOURCE_REMOVE;
}

// After the window's first drawing: the context is set up when nothing
// more urgent waits, at low priority so that input and drawing go first.
gboolean OnFirstDraw(GtkWidget* window, cairo_t*, gpointer) {
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(OnFirstDraw), nullptr);
  g_idle_add_full(G_PRIORITY_LOW, PrepareWebContextWhenIdle, nullptr, nullptr);
  return FALSE;
}

}  // namespace

bool WebKitStarted() { return g_context_prepared; }

void StartWebKitAfterFirstDraw(ui::WindowId window) {
  if (g_context_prepared) return;
  if (GtkWindow* top = ui::gtk::ToplevelOf(window)) g_signal_connect_after(top, "draw", G_CALLBACK(OnFirstDraw), nullptr);
}

std::unique_ptr<ViewBackend> MakeWebKitView(WebView& owner, ui::Rect rect, const WebView::Options& options) {
  auto view = std::make_unique<WebKitView>(owner);
  if (!view->Init(rect, options)) return nullptr;
  return view;
}

}  // namespace browser::detail
