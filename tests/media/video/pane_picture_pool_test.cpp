// The pictures a video stream makes for its panes: used again once nobody
// holds them, never while a pane or a paint still does, and never kept
// beyond the pool's bound or its owner.
#include "media/video/pane_picture_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/gfx/pane_buffer.h"

namespace media {
namespace {

TEST(PanePicturePool, APictureComesBackOnlyWhenThePaneAndEveryPaintLetGo) {
  auto pool = std::make_shared<PanePicturePool>(4);
  gfx::PaneBoard board(1);
  gfx::PaneBuffer& pane = *board.Pane(0);

  std::shared_ptr<gfx::PanePicture> first = pool->Take(64, 36);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width, 64);
  EXPECT_EQ(first->height, 36);
  EXPECT_EQ(first->pixels.size(), static_cast<size_t>(64 * 4 * 36));
  const gfx::PanePicture* first_address = first.get();
  ASSERT_TRUE(pane.SetPicture(std::move(first), 64, 36));
  gfx::PaneSnapshot painting = pane.Snapshot();  // a paint in progress

  ASSERT_TRUE(pane.SetPicture(pool->Take(64, 36), 64, 36));
  EXPECT_EQ(pool->Spares(), 0u) << "the first picture is still being painted";
  painting = gfx::PaneSnapshot{};
  EXPECT_EQ(pool->Spares(), 1u);

  std::shared_ptr<gfx::PanePicture> again = pool->Take(64, 36);
  EXPECT_EQ(again.get(), first_address) << "the spare is handed out again";
  EXPECT_EQ(pool->Spares(), 0u);
  EXPECT_NE(again.get(), pane.Snapshot().picture.get()) << "never the one the pane shows";
}

TEST(PanePicturePool, SparesAreBoundedAndAPictureMayOutliveThePool) {
  auto pool = std::make_shared<PanePicturePool>(2);
  std::vector<std::shared_ptr<gfx::PanePicture>> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(pool->Take(16, 16));
  taken.clear();
  EXPECT_EQ(pool->Spares(), 2u);

  // A pane still shows a picture after its stream (the pool's owner) closed.
  std::weak_ptr<PanePicturePool> watch = pool;
  std::shared_ptr<const gfx::PanePicture> shown = pool->Take(16, 16);
  pool.reset();
  EXPECT_FALSE(watch.expired()) << "the picture shown keeps its pool";
  EXPECT_EQ(shown->width, 16);
  shown.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(PanePicturePool, ReshapesSparesAndDropsOnesFarLargerThanThePane) {
  const struct {
    int first_width, first_height;
    int next_width, next_height;
    bool reused;
  } cases[] = {
      {64, 36, 64, 36, true},
      {64, 36, 32, 36, true},     // half the size: still worth keeping
      {64, 36, 16, 9, false},     // a pane a sixteenth the size: freed, made anew
      {64, 36, 128, 72, true},    // a larger pane grows the spare
  };
  for (const auto& c : cases) {
    auto pool = std::make_shared<PanePicturePool>(4);
    pool->Take(c.first_width, c.first_height).reset();
    ASSERT_EQ(pool->Spares(), 1u);
    std::shared_ptr<gfx::PanePicture> next = pool->Take(c.next_width, c.next_height);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->width, c.next_width);
    EXPECT_EQ(next->height, c.next_height);
    EXPECT_EQ(next->stride, gfx::PanePicture::StrideFor(c.next_width));
    EXPECT_EQ(next->pixels.size(), static_cast<size_t>(next->stride) * static_cast<size_t>(c.next_height));
    EXPECT_EQ(pool->Spares(), 0u);
    EXPECT_EQ(next->pixels.capacity() >= static_cast<size_t>(c.first_width * 4 * c.first_height), c.reused)
        << c.next_width << "x" << c.next_height;
  }
}

TEST(PanePicturePool, RefusesSizesAPaneCannotShow) {
  auto pool = std::make_shared<PanePicturePool>(4);
  EXPECT_EQ(pool->Take(0, 10), nullptr);
  EXPECT_EQ(pool->Take(10, -1), nullptr);
  EXPECT_EQ(pool->Take(5000, 5000), nullptr);
  EXPECT_EQ(pool->Spares(), 0u);
}

}  // namespace
}  // namespace media
