// ui::Dialog: a window run modally. DoModal creates it as a top-level window,
// calls OnInitDialog, shows it and runs a nested loop until EndDialog; posts,
// timers and message boxes keep working inside that loop. The window is
// destroyed when the loop ends; the object stays.
//
// Thread: UI thread.
#pragma once

#include <string>

#include "platform/ui/window.h"

namespace ui {

class Dialog : public Window {
 public:
  Dialog() = default;
  ~Dialog() override;

  // Title and placement DoModal creates the window with.
  void SetInitialTitle(std::wstring title) { title_ = std::move(title); }
  void SetInitialRect(Rect rect) { rect_ = rect; }

  // Answers the value given to EndDialog, or -1 when the window could not be
  // created (or the headless loop gave up, see headless.h).
  int DoModal(WindowId owner = 0);
  // Ends the modal loop once the current message is handled. Before DoModal's
  // loop runs (in OnInitDialog) it ends the dialog at once.
  void EndDialog(int result);
  bool IsInModalLoop() const { return frame_ != nullptr; }

  // Runs after the window exists, before it is shown. Default: true.
  virtual bool OnInitDialog() { return true; }
  // The OK and Cancel commands (WM_COMMAND IDOK / IDCANCEL, WM_CLOSE is
  // Cancel). Defaults: EndDialog(IDOK), EndDialog(IDCANCEL).
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  // WM_CLOSE and the OK and Cancel commands as above; the rest as Window.
  intptr_t DefaultProc(uint32_t msg, intptr_t wparam, intptr_t lparam) override;
  // The dialog manager's keys: Escape pressed in the dialog is its Cancel
  // command (sent to the dialog, and swallowed). A dialog with key rules of
  // its own overrides this.
  bool PreTranslateMessage(const Message& message) override;

 protected:
  // A dialog destroyed while its loop runs ends the loop with -1.
  void OnDestroyed() override;

 private:
  struct Frame;
  std::wstring title_;
  Rect rect_{0, 0, 640, 480};
  Frame* frame_ = nullptr;
  bool end_requested_ = false;
  int end_result_ = 0;
};

}  // namespace ui
