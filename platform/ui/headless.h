// The headless ui backend's controls for tests (PELMORA_HEADLESS=1 or
// ui::Initialize(BackendKind::Headless)).
//
// The loop runs on the test's thread (the UI thread) and only when the test
// or a modal loop drives it. Time is virtual: it moves only through AdvanceBy
// and JumpBy, and inside modal loops, which move it from event to event
// (timer deadlines, actions scheduled with At/After, the close of a scripted
// message box). A modal loop with nothing scheduled waits in real time for
// posts from other threads, up to the idle limit, then gives up: the loop
// ends with -1 and TimedOutLoops() counts it, so a test never hangs.
//
// Message boxes are answered from a script; a box without a scripted answer
// is answered IDOK as soon as a loop is idle. A scripted answer comes at its
// time in whatever loop runs then (a box's own, a newer box's, a modal
// dialog's, AdvanceBy, RunUntilIdle, RunUntil), even while newer boxes are
// open, as a user answers the box in front of them: the box is answered and
// hidden then; a MessageBox call returns after the newer boxes' calls, and a
// ShowMessageBox answer is given from the loop at once.
//
// Thread: UI thread only, like the backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/ui.h"

namespace ui::headless {

// True while the headless backend runs.
bool Active();

int64_t Now();  // virtual milliseconds since Initialize

// Lets time pass with the loop running: every timer deadline and scheduled
// action up to now + ms happens at its own time, with delivery in between.
void AdvanceBy(int64_t ms);
// Time passes while the UI thread is busy (a Sleep in a handler): deadlines
// that pass become waiting ticks (one per timer at most); nothing is
// delivered.
void JumpBy(int64_t ms);
// Delivers everything that waits now, and the scripted answers due by now;
// the clock does not move.
void RunUntilIdle();
// Delivers what comes, waiting in real time for posts from other threads,
// until done() holds; false when real_timeout passes first.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds real_timeout);

// Runs action on the UI thread's loop at virtual time when (or after delay).
void At(int64_t when_ms, std::function<void()> action);
void After(int64_t delay_ms, std::function<void()> action);

struct ScriptedAnswer {
  int answer = IDOK;
  int64_t open_for_ms = 0;             // virtual time the box stays open
  // Runs once, right after the box opens; the scripted answer does not come
  // before it returns (other ends of the box may).
  std::function<void()> while_open;
};
// Queues the answer for the next box that opens.
void ScriptMessageBox(ScriptedAnswer answer);
// Every box shown, in the order they opened.
std::vector<MessageBoxRecord> MessageBoxes();
// The boxes on the screen now (shown, not yet answered), oldest first.
std::vector<MessageBoxId> OpenMessageBoxes();
void ClearMessageBoxes();

// Keyboard input to a window: sets the key state, then sends WM_KEYDOWN (or
// WM_KEYUP) through the PreTranslateMessage chain and, unless swallowed, to
// the window. Answers true when the message was swallowed.
bool KeyDown(WindowId window, int vk);
bool KeyUp(WindowId window, int vk);

// The pieces of KeyDown for input that reaches a control instead of a window
// (the browser's page): the key-state table, and the PreTranslateMessage
// chain from message.window up (true when swallowed).
void SetKeyState(int vk, bool down);
bool PreTranslate(const Message& message);

void SetScreenSize(int width, int height);  // default 1920 x 1080
// What a window manager does to a top-level window (a title bar over a
// maximised one, a drag of its border): its inside becomes width x height,
// and a WM_SIZE is posted to it. False for no such top-level window.
bool SetInside(WindowId window, int width, int height);

struct WindowState {
  std::wstring title;
  Rect rect;
  bool top_level = false;
  bool shown = false;
  bool maximized = false;
  bool modal = false;
  int raised = 0;  // BringToFront calls
  bool paintable = false;  // has a paint handler
  int invalidations = 0;   // Invalidate calls
};
std::optional<WindowState> StateOf(WindowId window);

// The form controls of a window (controls.h), in the order they were created.
struct ControlState {
  ControlSpec spec;     // as created; spec.text and spec.rect follow the control's text and place
  bool focused = false;  // the last control of the window given the focus
};
std::vector<ControlState> ControlsOf(WindowId window);
// What typing does: replaces the text of the window's control with that id
// (only what the control accepts: an address field takes digits and dots, up
// to 15). False when there is no such edit or address field.
bool SetControlText(WindowId window, int id, const std::wstring& text);
// A click on the window's button with that id (WM_COMMAND to the window).
// False when there is no such button.
bool ClickButton(WindowId window, int id);
// Enter in the window: clicks its default button; false when it has none.
bool PressEnter(WindowId window);

// Real-time idle limit and virtual-time horizon of one modal loop.
void SetModalLimits(std::chrono::milliseconds idle_limit, int64_t virtual_horizon_ms);
int TimedOutLoops();
// Timer ticks waiting for delivery.
size_t WaitingTicks();

}  // namespace ui::headless
