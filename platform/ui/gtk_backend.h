// What the GTK backend offers to other platform layers that put GTK widgets
// into the console's windows (the browser layer's web view), and to the
// program the way it ends when the display goes.
//
// Thread: UI thread only; all answers are null/0 under the headless backend.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "platform/ui/messages.h"

namespace ui::gtk {

// The container of a window: controls and child windows are placed in it at
// window coordinates (a GtkFixed). Null when there is no such GTK window.
GtkFixed* ContainerOf(WindowId window);
// The GtkWindow of the window or of its top-level ancestor.
GtkWindow* ToplevelOf(WindowId window);
// The virtual-key code of a GDK key value (0 when it has none).
int VirtualKeyFromKeyval(guint keyval);

// What ends the process when its X connection is lost (the X server ended,
// or another client cut the connection): handler runs once, on the UI
// thread, from inside Xlib, and must touch no window (every call on the
// display would fail again); the process then ends with the code it
// answers. Without a handler it ends with 1. Set on the UI thread before
// the loop runs.
void SetDisplayLostHandler(std::function<int()> handler);

}  // namespace ui::gtk
