// Pane buffers of the video wall and their cairo painter.
#include "platform/gfx/pane_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/gfx/pane_painter.h"
#include "platform/sys/toolkit_sanitizer_suppressions.h"

namespace gfx {
namespace {

// Builds a w×h picture with 3 bytes per pixel in B, G, R order and rows packed with no gap, so the
// stride is w*3. For example, Solid(4, 2, ...) gives 24 bytes with a stride of 12. w*h is taken in
// size_t so that large sizes do not overflow int.
std::vector<uint8_t> Solid(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < p.size(); i += 3) {
    p[i] = b;
    p[i + 1] = g;
    p[i + 2] = r;
  }
  return p;
}

// Every case goes to the same pane, one after another. A width of 0, a height of -1, a stride of
// 11 (below 4*3 = 12), null data and 5000×5000 must be refused. The last accepted case is 2×2 with
// stride 12, so only the first 6 bytes of each 12-byte row belong to the picture. Because px is
// one flat colour, the snapshot must equal Solid(2, 2).
TEST(PaneBuffer, PicturesAreCheckedAndCopied) {
  PaneBuffer pane;
  pane.SetBlank(true);
  const std::vector<uint8_t> px = Solid(4, 2, 1, 2, 3);
  struct Case {
    int w, h, stride;
    const uint8_t* data;
    bool ok;
  } cases[] = {
      {4, 2, 12, px.data(), true}, {0, 2, 12, px.data(), false},  {4, -1, 12, px.data(), false},
      {4, 2, 11, px.data(), false}, {4, 2, 12, nullptr, false},   {5000, 5000, 15000, px.data(), false},
      {2, 2, 12, px.data(), true},  // a stride wider than the row
  };
  // Counts the accepted cases (2 here). The pane's picture counter must match it, so refused
  // pictures are not counted.
  uint64_t pictures = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(pane.SetPicture(c.w, c.h, c.data, c.stride, 10, 20), c.ok) << c.w << "x" << c.h;
    if (c.ok) ++pictures;
  }
  // The snapshot shows the last accepted call. Its width is 2, and its draw width of 10 comes from
  // the fifth argument of SetPicture.
  const PaneSnapshot s = pane.Snapshot();
  EXPECT_EQ(s.pictures, pictures);
  EXPECT_EQ(s.width, 2);
  EXPECT_EQ(s.Bgr24(), std::vector<uint8_t>(Solid(2, 2, 1, 2, 3)));
  EXPECT_FALSE(s.blank);  // drawing clears the blank flag
  EXPECT_EQ(s.draw_width, 10);
}

// A pane asks the handler once and then stays pending until MarkPainted. A second request for a
// pane that is already pending asks nothing more.
TEST(PaneBoard, RepaintRequestsCoalesceUntilPainted) {
  PaneBoard board(4);
  // A board of 4 has panes 0 to 3, so 4 and -1 are out of range and give null.
  EXPECT_EQ(board.Pane(4), nullptr);
  EXPECT_EQ(board.Pane(-1), nullptr);
  std::vector<int> asked;
  board.SetRepaintHandler([&](int pane) { asked.push_back(pane); });
  board.Pane(2)->SetCaption(L"Anna  2024-03-05 14:07:09", 16, 540);
  board.Pane(2)->SetCaption(L"Anna  2024-03-05 14:07:10", 16, 540);
  board.Pane(1)->Invalidate();
  // The two caption changes on pane 2 made one request, because pane 2 was still pending. Pane 1
  // then made its own request.
  EXPECT_EQ(asked, (std::vector<int>{2, 1}));
  EXPECT_TRUE(board.RepaintPending(2));
  board.MarkPainted(2);
  // After MarkPainted, the same text and position count as no change, so the handler is not asked.
  board.Pane(2)->SetCaption(L"Anna  2024-03-05 14:07:10", 16, 540);  // unchanged: no repaint
  EXPECT_EQ(asked.size(), 2u);
  // Clearing the caption is a change, so pane 2, which was painted, asks again.
  board.Pane(2)->ClearCaption();
  EXPECT_EQ(asked, (std::vector<int>{2, 1, 2}));
  // Without a handler nothing stays pending, so a later handler is asked.
  board.SetRepaintHandler(nullptr);
  board.MarkPainted(0);
  board.Pane(0)->Invalidate();
  EXPECT_FALSE(board.RepaintPending(0));
}

// A writer thread sets a 64×48 picture 500 times while this thread marks the pane painted and
// takes snapshots. Each snapshot must be empty (width 0, before the first picture) or hold the
// whole 64*48*3 bytes, never a part. The stride 192 is 64*3. Every call is valid, so the counter
// ends at 500. MarkPainted clears the pending state, so the handler is asked at least once.
TEST(PaneBoard, WritersAndAPainterRunTogether) {
  PaneBoard board(1);
  std::atomic<int> asked{0};
  board.SetRepaintHandler([&](int) { asked.fetch_add(1); });
  const std::vector<uint8_t> a = Solid(64, 48, 10, 10, 10);
  std::thread writer([&] {
    for (int i = 0; i < 500; ++i) board.Pane(0)->SetPicture(64, 48, a.data(), 192, 64, 48);
  });
  for (int i = 0; i < 500; ++i) {
    board.MarkPainted(0);
    const PaneSnapshot s = board.Pane(0)->Snapshot();
    if (s.width != 0) {
      ASSERT_EQ(s.Bgr24().size(), 64u * 48 * 3);
    }
  }
  writer.join();
  EXPECT_GE(asked.load(), 1);
  EXPECT_EQ(board.Pane(0)->Pictures(), 500u);
}

// Flushes cairo's pending drawing before the memory is read. In an RGB24 surface each pixel is one
// 32-bit word whose top byte is unused, so masking with 0xFFFFFF leaves red in bits 16 to 23, and
// red reads as 0xFF0000. Rows are found by the surface's stride, which may be wider than 4*width.
uint32_t PixelAt(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const auto* row = cairo_image_surface_get_data(s) + static_cast<size_t>(cairo_image_surface_get_stride(s)) * y;
  return reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFF;
}

// Paints onto a 200×100 surface three times, each over the last: a blank pane, a 10×5 picture
// stretched to 100×50, then the same size of picture in white with a caption.
TEST(PaintPane, FramePictureBlankAndCaption) {
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 200, 100);
  cairo_t* cr = cairo_create(target);

  PaneSnapshot pane;
  pane.blank = true;
  PaintPane(cr, pane, 200, 100, nullptr);
  EXPECT_EQ(PixelAt(target, 100, 50), 0xFFFFFFu);  // blank: white
  EXPECT_EQ(PixelAt(target, 0, 50), 0xFFFFFFu);    // frame

  // A red picture stretched to its draw size; black beyond it.
  PaneBuffer source;
  // Passes the pixels through a PaneBuffer so that the snapshot's picture field comes in the form
  // PaintPane takes. The stride 30 is 10*3, and the draw size of 100×50 is what the test checks
  // against.
  const auto picture = [&](uint8_t b, uint8_t g, uint8_t r) {
    const std::vector<uint8_t> bgr = Solid(10, 5, b, g, r);
    EXPECT_TRUE(source.SetPicture(10, 5, bgr.data(), 30, 100, 50));
    return source.Snapshot().picture;
  };
  pane.blank = false;
  pane.width = 10;
  pane.height = 5;
  pane.picture = picture(0, 0, 255);
  pane.draw_width = 100;
  pane.draw_height = 50;
  PaintPane(cr, pane, 200, 100, nullptr);
  // (50, 25) lies inside the 100×50 drawn area and (150, 75) lies outside it. Solid(0, 0, 255) in
  // BGR order is red.
  EXPECT_EQ(PixelAt(target, 50, 25), 0xFF0000u);
  EXPECT_EQ(PixelAt(target, 150, 75), 0x000000u);

  // The caption puts dark pixels on the picture near its position.
  pane.picture = picture(255, 255, 255);
  pane.has_caption = true;
  pane.caption = {L"Anna 12:00", 4, 4};
  PaintPane(cr, pane, 200, 100, nullptr);
  int dark = 0;
  // Counts pixels darker than 0x404040 in a box from the caption's position (4, 4) to (90, 24) on
  // the white picture. More than 10 such pixels shows that some text was drawn there.
  for (int y = 4; y < 24; ++y) {
    for (int x = 4; x < 90; ++x) dark += PixelAt(target, x, y) < 0x404040 ? 1 : 0;
  }
  EXPECT_GT(dark, 10);

  cairo_destroy(cr);
  cairo_surface_destroy(target);
}

}  // namespace
}  // namespace gfx
