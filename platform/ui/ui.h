// The ui layer's process-wide functions: start-up and backend choice, posting
// to windows, timers, message boxes, the main window, key state and screen
// metrics. Windows themselves are ui::Window / ui::Dialog (window.h, dialog.h).
//
// Threads: Initialize runs on the thread that becomes the UI thread; every
// function here is for that thread except PostMessage, RunOnUiThread,
// IsWindow, MainWindow and FirstChildOfMainWindow, which any thread may call
// (the layer installs itself as the process's post::MessagePoster, through
// which the signalling client and the media engine post). GTK is touched
// only on the UI thread.
//
// Backends: "gtk" (real, needs a display) and "headless" (own loop on the UI
// thread with a virtual clock; see headless.h). Initialize() picks headless
// when PELMORA_HEADLESS=1, else gtk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/ui/messages.h"

namespace ui {

enum class BackendKind { Gtk, Headless };

// The backend the environment asks for (PELMORA_HEADLESS=1 -> Headless).
BackendKind BackendFromEnvironment();

// Starts the layer on the calling thread, which becomes the UI thread, and
// installs the layer's poster as the process's post::MessagePoster. False when
// the backend cannot start (no display for gtk) or the layer already runs.
bool Initialize(BackendKind kind);
bool Initialize();  // BackendFromEnvironment()
// Destroys what is left, uninstalls the poster. UI thread, outside any loop.
void Shutdown();
bool IsInitialized();
BackendKind CurrentBackend();
bool IsUiThread();

// Queues a message for a window; the UI thread's loop (any loop, modal boxes
// included) delivers it. False when the window does not exist; a message whose
// window is destroyed before delivery is dropped. Any thread.
bool PostMessage(WindowId window, uint32_t msg, intptr_t wparam, intptr_t lparam);
// Delivers at once (UI thread); answers the handler's result, 0 for no window.
intptr_t SendMessage(WindowId window, uint32_t msg, intptr_t wparam, intptr_t lparam);
// Runs fn on the UI thread, in order with posted messages. Any thread.
void RunOnUiThread(std::function<void()> fn);
bool IsWindow(WindowId window);

// The application's main window, and the first of its child windows in
// enumeration order (the most recently created child comes first).
void SetMainWindow(WindowId window);
WindowId MainWindow();
WindowId FirstChildOfMainWindow();

// Timers: WM_TIMER (wParam = id) to the window every period_ms. Setting an id
// the window already has restarts it with the new period. Ticks coalesce: at
// most one WM_TIMER per timer waits, however late the loop comes to it, and a
// tick still waiting when the timer is killed or restarted is dropped. Ticks
// come after posted messages. Answers id, or 0 when the window does not exist.
uint32_t SetTimer(WindowId window, uint32_t id, uint32_t period_ms);
bool KillTimer(WindowId window, uint32_t id);

// Message boxes. MessageBox shows one and runs a nested loop until it is
// answered; posted messages, timers and page calls keep running inside it.
// ShowMessageBox shows one and returns at once: no loop runs for it, and
// its answer goes to on_answer (on the UI thread, from whatever loop runs,
// as a task of its own posted when the box is answered, so never inside
// the call that ends it). A box of ShowMessageBox answers when it is
// answered, whatever boxes opened after it; it is how a box the program
// opens while it runs (not before it can go on) is shown. Its answer is not
// given when the layer shuts down first.
//
// caption nullopt is the system's default caption ("Error"). language: the
// language of the buttons (0 = the user's). opened, when given, receives the
// box's id before the box is shown (and its loop runs), so that the caller
// can keep it and end that very box (EndMessageBoxById) from a post, timer,
// page call or listener that runs meanwhile.
//
// Input: a box with an owner blocks its owner (and the windows modal over
// it) while it is open. A box without an owner blocks nothing and takes only
// its own input: keys and clicks aimed at another open box answer that box.
//
// Order: the loops of MessageBox nest, so a MessageBox call returns only
// after the calls of the boxes opened after it (inside its loop) have
// returned. A box answered while a newer one is still open leaves the
// screen at once and can be ended no more; its MessageBox call returns its
// answer once the newer boxes' calls have returned.
using MessageBoxId = uint64_t;  // 0: none; no two boxes of the process share one
struct MessageBoxRecord {
  MessageBoxId id = 0;
  WindowId owner = 0;
  std::wstring text;
  std::optional<std::wstring> caption;
  uint32_t type = MB_OK;
  uint16_t language = 0;
};
int MessageBox(WindowId owner, const std::wstring& text, std::optional<std::wstring> caption,
               uint32_t type, uint16_t language = 0, MessageBoxId* opened = nullptr);
// Answers the box's id (0 and no box without the layer).
MessageBoxId ShowMessageBox(WindowId owner, const std::wstring& text, std::optional<std::wstring> caption,
                            uint32_t type, uint16_t language, std::function<void(int)> on_answer,
                            MessageBoxId* opened = nullptr);
// Called on the UI thread each time a box opens (after it is shown, before its
// loop runs). Tests use it to see boxes and to answer them.
void SetMessageBoxListener(std::function<void(const MessageBoxRecord&)> listener);
// Ends the newest box not yet answered with result; false when there is none.
bool EndMessageBox(int result);
// Ends that box with result, whether or not it is the newest; false when
// no such box is open (never opened, or answered or ended already).
bool EndMessageBoxById(MessageBoxId id, int result);
// The boxes open and the MessageBox calls that have not returned: the boxes
// of ShowMessageBox not yet answered, and the depth of nested box loops,
// answered boxes that wait for newer ones to return included.
int OpenMessageBoxCount();

// Key state: true while the key is down, as the last keyboard input said.
bool IsKeyDown(int vk);

int GetSystemMetrics(int index);

// The clock the timers run on, in milliseconds from an unspecified start:
// monotonic, and virtual under the headless backend (headless::Now), so that
// what waits on it waits in tests as the timers do. 0 without a backend.
int64_t NowMs();

// A window's inside from (0, 0) (Backend::ClientRectNative): what a window
// manager's title bar and borders leave of a top-level window, the size of a
// child. An empty rect for no window.
Rect GetClientRect(WindowId window);

}  // namespace ui
