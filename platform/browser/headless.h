// The headless browser's page, for tests (ui layer in headless mode). It
// loads nothing: the test plays the page. It records what the console calls
// in the page (every function is there from the document's commit on, so
// each call is answered from the loop as called) and lets the test act as
// the page's script: call
// window.external (through the same bridge a real page uses), alert(),
// confirm(), right-click and press keys. The origin rule of the real
// browser holds here too: a top-level document of another origin than the
// trusted one is refused (not loaded, no commit, no DocumentComplete), and a
// window.external call from a frame of another origin reaches nothing.
//
// Thread: UI thread (the test's thread).
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "platform/browser/web_view.h"

namespace browser::headless {

// A script value: undefined, boolean, number, string (UTF-8).
using JsValue = std::variant<std::monostate, bool, double, std::string>;

struct ExternalOutcome {
  bool threw = false;
  JsValue value;       // the method's result when it did not throw
  std::string error;   // the thrown error's message
};

struct PageCall {
  std::string function;
  std::vector<ScriptArg> args;
  bool operator==(const PageCall&) const = default;
};

class Page {
 public:
  virtual ~Page() = default;

  virtual const std::vector<std::string>& Navigations() const = 0;
  // The top-level document url took the place of the one shown; its load
  // goes on. One of another origin is refused.
  virtual void CommitDocument(const std::string& url) = 0;
  // The document (or a frame's, when !top_level) finished loading; a
  // top-level one of another origin is refused. A top-level document not
  // committed yet commits first, as every document the engine loads does.
  virtual void CompleteDocument(const std::string& url, bool top_level = true) = 0;

  virtual const std::vector<PageCall>& Calls() const = 0;
  virtual void ClearCalls() = 0;

  virtual const std::vector<std::wstring>& ExternalNames() const = 0;
  // window.external.<name>(args...) as the page's script calls it; a name
  // window.external does not offer throws a TypeError.
  // The call comes from the top-level document.
  virtual ExternalOutcome CallExternal(const std::string& name, const std::vector<JsValue>& args) = 0;
  // The same call made by the script of a frame showing frame_url.
  virtual ExternalOutcome CallExternalFrom(const std::string& frame_url, const std::string& name,
                                           const std::vector<JsValue>& args) = 0;

  virtual void Alert(const std::wstring& text) = 0;
  virtual bool Confirm(const std::wstring& text) = 0;
  // True when a context menu would show.
  virtual bool RightClick(int x, int y) = 0;
  // A key press (down) or release in the page, after the windows around it
  // had their PreTranslateMessage; true when swallowed before the page.
  virtual bool Key(int vk, bool down) = 0;

  virtual bool Shown() const = 0;
  virtual ui::Rect Placement() const = 0;
};

// The page of a headless view; null for a real one or a view not created.
Page* PageOf(const WebView& view);

}  // namespace browser::headless
