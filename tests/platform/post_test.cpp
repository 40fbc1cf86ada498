/*
 * Checks how posts are routed. With no poster installed, every post function answers false. While
 * a RecordingPoster exists, posts to the main window and to its first child are recorded in order.
 * A post to a child window that is gone fails and leaves no record.
 */
#include <gtest/gtest.h>

#include "platform/post/poster.h"
#include "platform/post/window_messages.h"
#include "tests/support/recording_poster.h"

namespace {

TEST(Poster, DropsEveryPostWithoutAPoster) {
  post::InstallPoster(nullptr);
  EXPECT_FALSE(post::PostToMainWindow(post::WM_TALK_STATUS, 1, -1));
  EXPECT_FALSE(post::PostToFirstChildOfMainWindow(post::WM_TALK_STATUS, 1, -1));
  EXPECT_FALSE(post::PostTo(7, post::WM_TALK_STATUS, 1, -1));
}

TEST(Poster, RoutesToMainAndFirstChildAndDropsGoneWindows) {
  testing_support::RecordingPoster poster;
  EXPECT_TRUE(post::PostToMainWindow(post::WM_TALK_STATUS, 5, -1));
  EXPECT_TRUE(post::PostToFirstChildOfMainWindow(post::WM_TALK_STATUS, 5, 0));
  poster.SetWindows(testing_support::RecordingPoster::kMainWindow, 0);
  EXPECT_FALSE(post::PostToFirstChildOfMainWindow(post::WM_TALK_STATUS, 5, 0));
  auto m = poster.Messages();
  ASSERT_EQ(m.size(), 2u);
  // The first field tells the windows apart, 1 for the main window and 2 for its child. After the
  // window is removed, the refused third post adds no record, so there are two in all.
  EXPECT_EQ(m[0], (testing_support::PostedMessage{1, 1125, 5, -1}));
  EXPECT_EQ(m[1], (testing_support::PostedMessage{2, 1125, 5, 0}));
  // The lparam of -1 must come back as -1 once it is cast to int32_t, so the recorder keeps the
  // sign of a negative value.
  EXPECT_EQ(static_cast<int32_t>(m[0].lparam), -1);
}

}  // namespace
