/*
 * Paints one pane snapshot in layers: the frame, then the background (white when blank, else the
 * placeholder, else black), then the picture wrapped as a cairo surface over its own pixels, then
 * the caption. PaintStretched scales any surface into a clipped rectangle. Each drawing step sits
 * inside save and restore pairs, so the caller's cairo state comes back as it was.
 */
#include "platform/gfx/pane_painter.h"

#include <cstring>

#include "platform/sys/text_convert.h"

namespace gfx {
namespace {

// The picture's own pixels as a cairo surface (no copy: the snapshot keeps
// them alive while it is painted).
cairo_surface_t* PictureSurface(const PanePicture& picture) {
  // The stride is passed through as it is, so it must match cairo's RGB24 stride, which PaintPane
  // checks first.
  return cairo_image_surface_create_for_data(const_cast<unsigned char*>(picture.pixels.data()), CAIRO_FORMAT_RGB24,
                                             picture.width, picture.height, picture.stride);
}

void PaintStretched(cairo_t* cr, cairo_surface_t* surface, double x, double y, double w, double h) {
  const int sw = cairo_image_surface_get_width(surface);
  const int sh = cairo_image_surface_get_height(surface);
  // Empty surfaces or targets return early, which avoids a division by zero in the scale below.
  if (sw <= 0 || sh <= 0 || w <= 0 || h <= 0) return;
  cairo_save(cr);
  cairo_rectangle(cr, x, y, w, h);
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  // For example, a 320x240 picture in a 640x480 rectangle scales by 2 on each axis.
  cairo_scale(cr, w / sw, h / sh);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_paint(cr);
  cairo_restore(cr);
}

}  // namespace

void PaintPane(cairo_t* cr, const PaneSnapshot& pane, int width, int height, cairo_surface_t* placeholder) {
  if (cr == nullptr || width <= 0 || height <= 0) return;
  cairo_save(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 2);
  // A 2-pixel line centred on the 1-pixel inset covers pixels 0 and 1 on each edge, so the fills
  // start at 2.
  cairo_rectangle(cr, 1, 1, width - 2, height - 2);
  cairo_stroke(cr);
  if (pane.blank) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 2, 2, width - 4, height - 4);
    cairo_fill(cr);
  } else if (placeholder != nullptr && cairo_surface_status(placeholder) == CAIRO_STATUS_SUCCESS) {
    PaintStretched(cr, placeholder, 1, 1, width - 2, height - 2);
  } else {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, 2, 2, width - 4, height - 4);
    cairo_fill(cr);
  }
  if (pane.picture && pane.picture->width > 0 && pane.picture->height > 0 &&
      pane.picture->stride == cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, pane.picture->width)) {
    cairo_surface_t* picture = PictureSurface(*pane.picture);
    if (cairo_surface_status(picture) == CAIRO_STATUS_SUCCESS) {
      // A draw size of 0 means the pane's own size.
      const int w = pane.draw_width > 0 ? pane.draw_width : width;
      const int h = pane.draw_height > 0 ? pane.draw_height : height;
      if (w == pane.picture->width && h == pane.picture->height) {
        // Made at the size it is shown: a plain copy onto the pane.
        cairo_save(cr);
        cairo_set_source_surface(cr, picture, 0, 0);
        cairo_rectangle(cr, 0, 0, w, h);
        cairo_fill(cr);
        cairo_restore(cr);
      } else {
        PaintStretched(cr, picture, 0, 0, w, h);
      }
    }
    // Destroying the wrapper does not free the pixels, which the snapshot still owns.
    cairo_surface_destroy(picture);
  }
  // An empty text draws nothing, even when has_caption is set.
  if (pane.has_caption && !pane.caption.text.empty()) {
    const std::string text = sys::WideToUtf8(pane.caption.text);
    cairo_set_font_size(cr, 13);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // The caption's position is its top-left corner, as text is placed in a pane.
    cairo_move_to(cr, pane.caption.x, pane.caption.y + fe.ascent);
    cairo_show_text(cr, text.c_str());
  }
  cairo_restore(cr);
}

}  // namespace gfx
