// browser::WebView: the embedded browser control in one of the console's
// windows. It navigates, reports each top-level document as it commits and
// DocumentComplete for each frame, calls page functions by name, puts the
// host's window.external into the frames of the trusted origin and asks its
// site (control_site.h, doc_host.h) how to behave.
//
// The trusted origin is that of the address the host navigates to
// (Navigate): the dispatch service's. Only its documents reach
// window.external, each call checked against the calling frame's address
// (page_origin.h); the main frame never shows a document of another origin.
//
// Backends: WebKitGTK under the gtk ui backend, a scripted page under the
// headless one (headless.h); the choice follows ui::CurrentBackend().
//
// Thread: UI thread only. Handlers run on the UI thread from the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/browser/control_site.h"
#include "platform/browser/doc_host.h"
#include "platform/browser/page_origin.h"
#include "platform/browser/page_script.h"
#include "platform/ui/messages.h"

namespace browser {

struct DocumentCompleteInfo {
  std::string url;
  bool top_level = true;  // false for a frame inside the page
};

// Told once the page ran a page call: true when the document had the
// function and called it (whatever the function then threw), false when it
// had no such function (a page whose own scripts have not defined it yet)
// or the call never ran.
using PageCallDone = std::function<void(bool called)>;

// Implemented by each backend.
class ViewBackend {
 public:
  virtual ~ViewBackend() = default;
  virtual void Navigate(const std::string& url) = 0;
  virtual void Move(ui::Rect rect) = 0;
  virtual void Show(bool shown) = 0;
  virtual bool HasDocument() const = 0;
  virtual std::string Url() const = 0;
  // done may be empty; else it runs once, later, on the UI thread.
  virtual void CallFunction(const std::string& function, const std::vector<ScriptArg>& args,
                            PageCallDone done) = 0;
};

// Whether the web engine has started: its process-wide context is set up
// for the bridge (by the first WebView made, or by StartEngineAfterFirstDraw).
// Always false under the headless ui backend. UI thread.
bool EngineStarted();

// Starts the web engine once window has been drawn for the first time and
// the UI thread has nothing more urgent to do: the first WebView then does
// not wait for the engine's start, and window shows before it. Nothing when
// the engine runs already, and under the headless ui backend. UI thread.
void StartEngineAfterFirstDraw(ui::WindowId window);

class WebView {
 public:
  struct Options {
    // The methods window.external offers in the trusted origin's frames.
    std::vector<std::wstring> external_names;
  };

  WebView() = default;
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Creates the control in window parent at rect (parent's coordinates). Its
  // site comes from the control-container manager current now. False when
  // already created, the ui layer does not run or parent does not exist.
  bool Create(ui::WindowId parent, ui::Rect rect, uint32_t control_id, Options options);
  void Destroy();
  bool IsCreated() const { return backend_ != nullptr; }

  // Loads url in the main frame; its origin becomes the trusted one.
  void Navigate(const std::string& url);
  void Move(ui::Rect rect);
  void Show(bool shown);

  // True once a top-level document has been loaded.
  bool HasDocument() const;
  std::string Url() const;
  // Calls the global function `function` of the top-level document with args.
  // False (nothing is called, done never runs) without a document. Else done,
  // when given, is told from the loop, never from inside this call, whether
  // the page had the function and called it; the function's result and what
  // it throws are not reported. Calls run in the page in the order made.
  bool CallFunction(const std::string& function, const std::vector<ScriptArg>& args,
                    PageCallDone done = nullptr);

  // Called once per top-level document as it takes the place of the one
  // shown (the old one is gone from then on), with its address: before any
  // window.external call of the new one reaches the host, however long the
  // rest of its load takes. A refused load commits nothing, and the old
  // document stays; a failed load of the trusted origin commits the
  // engine's error page in its place.
  void OnDocumentCommitted(std::function<void(const std::string& url)> handler);
  // Called once per loaded document, each frame's included; the top-level
  // document's comes after those of its frames. A load that never finishes
  // (a request of it unanswered) never completes.
  void OnDocumentComplete(std::function<void(const DocumentCompleteInfo&)> handler);

  ControlSite* Site() const { return site_.get(); }
  ui::WindowId Parent() const { return parent_; }
  uint32_t ControlId() const { return control_id_; }
  // What GetHostInfo answered when the control was created.
  const DOCHOSTUIINFO& HostInfo() const { return host_info_; }
  ViewBackend* Backend() const { return backend_.get(); }
  // The origin of the last address given to Navigate; none before (or when
  // that address has no web origin).
  const std::optional<Origin>& TrustedOrigin() const { return trusted_origin_; }

  // For backends: deliver a commit, a DocumentComplete.
  void FireDocumentCommitted(const std::string& url);
  void FireDocumentComplete(const DocumentCompleteInfo& info);

 private:
  std::unique_ptr<ControlSite> site_;
  std::unique_ptr<ViewBackend> backend_;
  std::function<void(const std::string&)> on_document_committed_;
  std::function<void(const DocumentCompleteInfo&)> on_document_complete_;
  std::optional<Origin> trusted_origin_;
  ui::WindowId parent_ = 0;
  uint32_t control_id_ = 0;
  DOCHOSTUIINFO host_info_;
};

}  // namespace browser
