#include "platform/gfx/pane_painter.h"

#include <cstring>

#include "platform/sys/text_convert.h"

namespace gfx {
namespace {

// The picture as a cairo surface (BGR24 -> 32-bit xRGB, native order).
cairo_surface_t* PictureSurface(const PaneSnapshot& pane) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, pane.width, pane.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return surface;
  cairo_surface_flush(surface);
  unsigned char* out = cairo_image_surface_get_data(surface);
  const int out_stride = cairo_image_surface_get_stride(surface);
  const size_t row = static_cast<size_t>(pane.width) * 3;
  for (int y = 0; y < pane.height; ++y) {
    const uint8_t* in = pane.bgr.data() + row * y;
    auto* px = reinterpret_cast<uint32_t*>(out + static_cast<size_t>(out_stride) * y);
    for (int x = 0; x < pane.width; ++x) {
      px[x] = (static_cast<uint32_t>(in[3 * x + 2]) << 16) | (static_cast<uint32_t>(in[3 * x + 1]) << 8) | in[3 * x];
    }
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

void PaintStretched(cairo_t* cr, cairo_surface_t* surface, double x, double y, double w, double h) {
  const int sw = cairo_image_surface_get_width(surface);
  const int sh = cairo_image_surface_get_height(surface);
  if (sw <= 0 || sh <= 0 || w <= 0 || h <= 0) return;
  cairo_save(cr);
  cairo_rectangle(cr, x, y, w, h);
  cairo_clip(cr);
  cairo_translate(cr, x, y);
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
  if (pane.width > 0 && pane.height > 0 &&
      pane.bgr.size() >= static_cast<size_t>(pane.width) * 3 * static_cast<size_t>(pane.height)) {
    cairo_surface_t* picture = PictureSurface(pane);
    if (cairo_surface_status(picture) == CAIRO_STATUS_SUCCESS) {
      const int w = pane.draw_width > 0 ? pane.draw_width : width;
      const int h = pane.draw_height > 0 ? pane.draw_height : height;
      PaintStretched(cr, picture, 0, 0, w, h);
    }
    cairo_surface_destroy(picture);
  }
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
