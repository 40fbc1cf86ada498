// Paints one pane buffer's snapshot with cairo. UI thread only (the wall's
// draw handler); reads nothing but the snapshot it is given and the borrowed
// placeholder surface.
//
// What a pane shows, in order: a white frame 2 pixels wide; inside it white
// when the pane is blank, else the placeholder stretched to the inside (or
// black without one); the last picture from (0, 0) at its draw size (the
// pane's size when none was given), copied as it is when it was made at that
// size, else stretched; the caption text at its
// position in the toolkit's default font, black on the picture.
#pragma once

#include <cairo.h>

#include "platform/gfx/pane_buffer.h"

namespace gfx {

void PaintPane(cairo_t* cr, const PaneSnapshot& pane, int width, int height, cairo_surface_t* placeholder);

}  // namespace gfx
