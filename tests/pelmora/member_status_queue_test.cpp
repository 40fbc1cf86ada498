// The member statuses waiting for the pacer: kept as they came below the
// bound, folded to each member's latest beyond it, never more than the bound.
#include "pelmora/member_status_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using pelmora::kMaxPacedMemberStatuses;
using pelmora::MemberStatusQueue;
using pelmora::PacedMemberStatus;

constexpr post::WindowId kMain = 1;
constexpr post::WindowId kWall = 2;

std::vector<PacedMemberStatus> TakeAll(MemberStatusQueue& q) {
  std::vector<PacedMemberStatus> out;
  while (auto s = q.Take()) out.push_back(*s);
  return out;
}

TEST(MemberStatusQueue, BelowTheBoundEveryStatusWaitsAsItCame) {
  MemberStatusQueue q;
  EXPECT_EQ(q.Add(kMain, {{5, 1}, {6, 2}}), 0u);
  EXPECT_EQ(q.Add(kMain, {{5, 1}}), 0u);
  EXPECT_EQ(q.Add(kWall, {{5, 3}}), 0u);
  // The answer comes with the last member of its push.
  EXPECT_EQ(TakeAll(q), (std::vector<PacedMemberStatus>{
                            {kMain, {5, 1}, false}, {kMain, {6, 2}, true}, {kMain, {5, 1}, false}, {kWall, {5, 3}, false}}));
  EXPECT_FALSE(q.Take().has_value());
}

TEST(MemberStatusQueue, AtTheBoundEachMemberKeepsItsLatestStatusInOrder) {
  MemberStatusQueue q;
  // Members 1..4 of the main window take turns until the queue is full; the
  // wall's member 1 is another member. An answer of member 2 early on.
  q.Add(kMain, {{2, 2}});
  q.Add(kWall, {{1, 3}});
  uint32_t k = 0;
  while (q.Size() < kMaxPacedMemberStatuses) {
    q.Add(kMain, {{1 + k % 4, static_cast<int32_t>(10 + k)}});
    ++k;
  }
  // One more folds what waits, then waits behind it.
  EXPECT_EQ(q.Add(kMain, {{9, 1}}), 0u);
  std::vector<PacedMemberStatus> expected = {{kWall, {1, 3}, false}};
  for (uint32_t i = k - 4; i < k; ++i) {
    const uint32_t uin = 1 + i % 4;
    expected.push_back({kMain, {uin, static_cast<int32_t>(10 + i)}, uin == 2});
  }
  expected.push_back({kMain, {9, 1}, false});
  EXPECT_EQ(TakeAll(q), expected);
}

TEST(MemberStatusQueue, MoreDistinctMembersThanTheBoundDropTheOldest) {
  MemberStatusQueue q;
  q.Add(kMain, {{1, 2}});
  for (uint32_t uin = 2; uin <= kMaxPacedMemberStatuses; ++uin) q.Add(kMain, {{uin, 1}});
  ASSERT_EQ(q.Size(), kMaxPacedMemberStatuses);
  EXPECT_EQ(q.Add(kMain, {{5000, 1}, {5001, 1}}), 2u);
  EXPECT_EQ(q.Size(), kMaxPacedMemberStatuses);
  const std::vector<PacedMemberStatus> left = TakeAll(q);
  // Members 1 and 2 went; the answer member 1 completed moved on.
  EXPECT_EQ(left.front(), (PacedMemberStatus{kMain, {3, 1}, true}));
  EXPECT_EQ(left.back(), (PacedMemberStatus{kMain, {5001, 1}, false}));
}

// A member's answer in one group never passes to another group's status,
// whether a fold or a drop takes its own status away.
TEST(MemberStatusQueue, AFoldKeepsEachGroupsAnswerInItsGroup) {
  constexpr uint32_t kCalled = 100;
  constexpr uint32_t kOther = 200;
  MemberStatusQueue q;
  q.Add(kMain, {{2, 2}}, kCalled);
  uint32_t k = 0;
  while (q.Size() < kMaxPacedMemberStatuses) {
    q.Add(kMain, {{1 + k % 4, static_cast<int32_t>(10 + k)}}, kOther);
    ++k;
  }
  EXPECT_EQ(q.Add(kMain, {{9, 1}}, kOther), 0u);
  std::vector<PacedMemberStatus> expected = {{kMain, {2, 2}, true, kCalled}};
  for (uint32_t i = k - 4; i < k; ++i) expected.push_back({kMain, {1 + i % 4, static_cast<int32_t>(10 + i)}, false, kOther});
  expected.push_back({kMain, {9, 1}, false, kOther});
  EXPECT_EQ(TakeAll(q), expected);
}

TEST(MemberStatusQueue, ADroppedAnswerMovesOnlyToAStatusOfItsGroup) {
  constexpr uint32_t kCalled = 100;
  constexpr uint32_t kOther = 200;
  const struct {
    const char* name;
    uint32_t next_push_group;
    bool next_push_completes;
  } cases[] = {
      {"a push of another group takes no answer", kOther, false},
      {"a push of the answer's group takes it", kCalled, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemberStatusQueue q;
    q.Add(kMain, {{1, 2}}, kCalled);
    for (uint32_t uin = 2; uin <= kMaxPacedMemberStatuses; ++uin) q.Add(kMain, {{uin, 1}}, kOther);
    EXPECT_EQ(q.Add(kMain, {{5000, 1}}, c.next_push_group), 1u);
    const std::vector<PacedMemberStatus> left = TakeAll(q);
    ASSERT_EQ(left.size(), kMaxPacedMemberStatuses);
    for (size_t i = 0; i + 1 < left.size(); ++i) EXPECT_FALSE(left[i].completes_answer) << "member " << left[i].member.uin;
    EXPECT_EQ(left.back(), (PacedMemberStatus{kMain, {5000, 1}, c.next_push_completes, c.next_push_group}));
  }
}

}  // namespace
