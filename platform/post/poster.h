// Posting a message to a window from any thread: the one seam through which
// the signalling client and the media engine reach the console's windows.
//
// The console shell installs the real poster at start-up (its ui layer marshals
// each post to the UI thread); tests install a recording fake. With no poster
// installed every post is dropped, as a post to a window that is gone would be.
//
// Window parameters are carried as intptr_t; a status such as -1 ("talking")
// travels as a negative value and is read back as int32_t.
#pragma once

#include <cstdint>

namespace post {

// Opaque id of a window; 0 is "no window". Posts carry ids, never pointers, so
// that a post to a destroyed window can be dropped safely.
using WindowId = uint64_t;

class MessagePoster {
 public:
  virtual ~MessagePoster() = default;
  // Queues msg for window; answers false when the window does not exist.
  // Called on any thread; never blocks on the UI thread.
  virtual bool Post(WindowId window, uint32_t msg, intptr_t wparam, intptr_t lparam) = 0;
  // The application's main window (0 while there is none).
  virtual WindowId MainWindow() = 0;
  // The first child window of the main window in enumeration order (0 if none).
  virtual WindowId FirstChildOfMainWindow() = 0;
};

// Installs the process-wide poster (nullptr uninstalls). The poster must outlive
// every thread that may post; install before such threads start.
void InstallPoster(MessagePoster* poster);
MessagePoster* InstalledPoster();

// Conveniences over the installed poster; each answers false when nothing was
// queued (no poster, no such window).
bool PostTo(WindowId window, uint32_t msg, intptr_t wparam, intptr_t lparam);
bool PostToMainWindow(uint32_t msg, intptr_t wparam, intptr_t lparam);
bool PostToFirstChildOfMainWindow(uint32_t msg, intptr_t wparam, intptr_t lparam);

}  // namespace post
