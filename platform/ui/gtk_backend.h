// What the GTK backend offers to other platform layers that put GTK widgets
// into the console's windows (the browser layer's web view).
//
// Thread: UI thread only; all answers are null/0 under the headless backend.
#pragma once

#include <gtk/gtk.h>

#include "platform/ui/messages.h"

namespace ui::gtk {

// The container of a window: controls and child windows are placed in it at
// window coordinates (a GtkFixed). Null when there is no such GTK window.
GtkFixed* ContainerOf(WindowId window);
// The GtkWindow of the window or of its top-level ancestor.
GtkWindow* ToplevelOf(WindowId window);
// The virtual-key code of a GDK key value (0 when it has none).
int VirtualKeyFromKeyval(guint keyval);

}  // namespace ui::gtk
