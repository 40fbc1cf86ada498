// The ends of calls waiting for the server's answer: which answer settles
// which end, which start stops which end's resends, and when each end is
// sent again and given up.
#include "pelmora/pending_ends.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using pelmora::CallStart;
using pelmora::EndAnswer;
using pelmora::EndKey;
using pelmora::EndKind;
using pelmora::PendingEnd;
using pelmora::PendingEnds;
using pelmora::StartKind;

// The id in the answer only counts for leaves and group closes, which must match on both kind and
// id. A hang-up answer carries id 0 and still settles the hang-up keyed 2002. No kind ever settles
// another kind's end, even when the ids are equal, as the last four rows show.
TEST(PendingEndsTest, AnAnswerSettlesOnlyAnEndOfItsKindAndId) {
  struct Case {
    const char* name;
    EndAnswer answer;
    EndKey key;
    bool settles;
  };
  const Case cases[] = {
      {"a hang-up's answer names nobody: any hang-up", {EndKind::HangUp, 0}, {EndKind::HangUp, 2002}, true},
      {"a leave's answer, its group", {EndKind::Leave, 3001}, {EndKind::Leave, 3001}, true},
      {"a leave's answer, another group", {EndKind::Leave, 3002}, {EndKind::Leave, 3001}, false},
      {"a close's answer, its group call", {EndKind::GroupClose, 900001}, {EndKind::GroupClose, 900001}, true},
      {"a close's answer, another group call", {EndKind::GroupClose, 900002}, {EndKind::GroupClose, 900001}, false},
      {"a leave's answer never settles a close", {EndKind::Leave, 900001}, {EndKind::GroupClose, 900001}, false},
      {"a close's answer never settles a leave", {EndKind::GroupClose, 3001}, {EndKind::Leave, 3001}, false},
      {"a hang-up's answer never settles a leave", {EndKind::HangUp, 0}, {EndKind::Leave, 3001}, false},
      {"a leave's answer never settles a hang-up", {EndKind::Leave, 2002}, {EndKind::HangUp, 2002}, false},
  };
  // SCOPED_TRACE tags any failed expectation with the row's name, so the failing case can be found
  // in the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pelmora::Settles(c.answer, c.key), c.settles);
  }
}

// Single and incoming calls stop a hang-up with the same member id. A group call stops a hang-up
// whose member is in its list. A group join stops a leave or a close with the same id, and so does
// an answered group call. Every other pairing in the table stays false, even with equal ids.
TEST(PendingEndsTest, AStartStopsTheResendsOfWhatItNames) {
  struct Case {
    const char* name;
    CallStart start;
    EndKey key;
    bool cancels;
  };
  // The "2001;20020" row shows that the member must be a whole number in the list: 20020 begins
  // with 2002 but does not name it. Both ';' and ',' separate members.
  const Case cases[] = {
      {"a single call with the member", {StartKind::SingleCall, 2002, ""}, {EndKind::HangUp, 2002}, true},
      {"a single call with another member", {StartKind::SingleCall, 2003, ""}, {EndKind::HangUp, 2002}, false},
      {"a call taken from the member", {StartKind::IncomingCall, 2002, ""}, {EndKind::HangUp, 2002}, true},
      {"a call taken from another member", {StartKind::IncomingCall, 2003, ""}, {EndKind::HangUp, 2002}, false},
      {"a group call naming the member", {StartKind::GroupCall, 0, "2001;2002"}, {EndKind::HangUp, 2002}, true},
      {"a group call naming the member, commas", {StartKind::GroupCall, 0, "2002,2001"}, {EndKind::HangUp, 2002},
       true},
      {"a group call naming others only", {StartKind::GroupCall, 0, "2001;20020"}, {EndKind::HangUp, 2002}, false},
      {"a group call never stops a leave", {StartKind::GroupCall, 0, "3001"}, {EndKind::Leave, 3001}, false},
      {"a join of the group", {StartKind::GroupJoin, 3001, ""}, {EndKind::Leave, 3001}, true},
      {"a join of another group", {StartKind::GroupJoin, 3002, ""}, {EndKind::Leave, 3001}, false},
      {"a join of a group with the closed call's id", {StartKind::GroupJoin, 900001, ""}, {EndKind::GroupClose, 900001},
       true},
      {"a join never stops a hang-up", {StartKind::GroupJoin, 2002, ""}, {EndKind::HangUp, 2002}, false},
      {"a group call answered with the id", {StartKind::GroupCallAnswered, 900001, ""}, {EndKind::GroupClose, 900001},
       true},
      {"a group call answered with another id", {StartKind::GroupCallAnswered, 900002, ""},
       {EndKind::GroupClose, 900001}, false},
      {"a group call answered with the left group's id", {StartKind::GroupCallAnswered, 3001, ""},
       {EndKind::Leave, 3001}, true},
      {"a single call never stops a leave", {StartKind::SingleCall, 3001, ""}, {EndKind::Leave, 3001}, false},
      {"a single call never stops a close", {StartKind::SingleCall, 900001, ""}, {EndKind::GroupClose, 900001}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pelmora::Cancels(c.start, c.key), c.cancels);
  }
}

// Spaces around a number are allowed, and an empty list names nobody. A longer run such as 20021
// does not name 2002. 4294967298 is 2^32 + 2, yet it does not wrap around to name 2, while
// 4294967295, the largest uint32_t, is still read.
TEST(PendingEndsTest, NamesMemberReadsRunsOfDigits) {
  struct Case {
    const char* members;
    uint32_t member;
    bool named;
  };
  const Case cases[] = {
      {"2002", 2002, true},         {"2001;2002", 2002, true},  {" 2002 ,2001", 2002, true},
      {"20021;2001", 2002, false},  {"", 2002, false},          {"4294967298", 2, false},
      {"4294967295", 4294967295u, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    EXPECT_EQ(pelmora::NamesMember(c.members, c.member), c.named);
  }
}

// When an end nobody answers is sent again: 0.5 s after it went, then at
// doubling intervals, five times; it is given up one more interval later.
TEST(PendingEndsTest, AnUnansweredEndIsSentAgainAtDoublingIntervalsAndThenGivenUp) {
  PendingEnds ends;
  // The third argument is the second own value, zero here. The last is the send time, from which
  // the first 500 ms delay is counted.
  ends.Sent({EndKind::HangUp, 2002}, 1001, 0, 1000);
  std::vector<int64_t> resent_at;
  std::vector<EndKey> given_up;
  int64_t given_up_at = -1;
  // The loop polls every 50 ms from the send time. Every due time is 1000 plus a multiple of 500,
  // so each one falls exactly on a poll and the recorded times are exact. It stops once the book
  // is empty.
  for (int64_t now = 1000; now <= 40000 && ends.Count() > 0; now += 50) {
    // TakeDue returns the ends whose resend time has come; the caller must send them again. It
    // appends the ends that ran out of resends to the vector passed in.
    for (const PendingEnd& end : ends.TakeDue(now, &given_up)) {
      EXPECT_EQ(end.key, (EndKey{EndKind::HangUp, 2002}));
      EXPECT_EQ(end.own, 1001u);
      resent_at.push_back(now);
    }
    // Only the first poll at which anything was given up is kept, so a give-up reported twice
    // would still fail the check on given_up.
    if (!given_up.empty() && given_up_at < 0) given_up_at = now;
  }
  // Each gap doubles: 1000+500=1500, +1000=2500, +2000=4500, +4000=8500, +8000=16500. The give-up
  // then comes 16000 later, at 32500.
  EXPECT_EQ(resent_at, (std::vector<int64_t>{1500, 2500, 4500, 8500, 16500}));
  EXPECT_EQ(given_up_at, 32500);
  EXPECT_EQ(given_up, (std::vector<EndKey>{{EndKind::HangUp, 2002}}));
  // Once given up, the end is gone from the book, so no due time is left.
  EXPECT_FALSE(ends.NextDueMs().has_value());
}

TEST(PendingEndsTest, NothingIsDueBeforeItsTimeAndTheNextDueIsTheEarliest) {
  PendingEnds ends;
  ends.Sent({EndKind::Leave, 3001}, 1001, 0, 0);
  ends.Sent({EndKind::GroupClose, 900001}, 1001, 1001, 200);
  // The leave, sent at 0, is due at 500. The close, sent at 200, is due at 700. NextDueMs gives
  // the earlier of the two.
  EXPECT_EQ(ends.NextDueMs(), 500);
  // At 499 the leave is still one millisecond short. Passing nullptr means the caller does not
  // want the given-up list.
  EXPECT_TRUE(ends.TakeDue(499, nullptr).empty());
  const std::vector<PendingEnd> due = ends.TakeDue(500, nullptr);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].key, (EndKey{EndKind::Leave, 3001}));
  // Once taken, the leave moves on to its next gap, 500+1000=1500, so the close at 700 is now the
  // earliest.
  EXPECT_EQ(ends.NextDueMs(), 700);
  // Both copies of a video call's close are one end: it is resent as it went.
  const std::vector<PendingEnd> close = ends.TakeDue(700, nullptr);
  ASSERT_EQ(close.size(), 1u);
  // The second own value given to Sent comes back on the resend, so both copies go out again.
  EXPECT_EQ(close[0].second_own, 1001u);
}

TEST(PendingEndsTest, AnswersSettleTheEndTheyNameAndAHangUpsTheOldest) {
  PendingEnds ends;
  ends.Sent({EndKind::HangUp, 2002}, 1001, 0, 0);
  ends.Sent({EndKind::Leave, 3001}, 1001, 0, 10);
  ends.Sent({EndKind::HangUp, 2003}, 1001, 0, 20);
  ends.Sent({EndKind::GroupClose, 900001}, 1001, 0, 30);

  // No leave of group 3002 is pending, so nothing is settled and the book is unchanged.
  EXPECT_EQ(ends.Settle({EndKind::Leave, 3002}), std::nullopt);
  EXPECT_EQ(ends.Settle({EndKind::GroupClose, 900001}), (EndKey{EndKind::GroupClose, 900001}));
  // The server answers in order: the older hang-up first.
  EXPECT_EQ(ends.Settle({EndKind::HangUp, 0}), (EndKey{EndKind::HangUp, 2002}));
  // The first hang-up answer left the other hang-up and the leave in place.
  EXPECT_TRUE(ends.Pending({EndKind::HangUp, 2003}));
  EXPECT_TRUE(ends.Pending({EndKind::Leave, 3001}));
  EXPECT_EQ(ends.Settle({EndKind::HangUp, 0}), (EndKey{EndKind::HangUp, 2003}));
  // A repeated answer settles nothing more.
  EXPECT_EQ(ends.Settle({EndKind::HangUp, 0}), std::nullopt);
  EXPECT_EQ(ends.Settle({EndKind::Leave, 3001}), (EndKey{EndKind::Leave, 3001}));
  // Four answers each removed one end, so the book is empty.
  EXPECT_EQ(ends.Count(), 0u);
}

TEST(PendingEndsTest, AStartDropsTheEndsItNamesAndAnEndSentAgainStartsAfresh) {
  PendingEnds ends;
  ends.Sent({EndKind::HangUp, 2002}, 1001, 0, 0);
  ends.Sent({EndKind::HangUp, 2003}, 1001, 0, 0);
  ends.Sent({EndKind::Leave, 3001}, 1001, 0, 0);
  // Cancel returns the keys it dropped. Both members named in the list lose their hang-ups, and
  // the leave of 3001 stays.
  EXPECT_EQ(ends.Cancel({StartKind::GroupCall, 0, "2002;2003"}),
            (std::vector<EndKey>{{EndKind::HangUp, 2002}, {EndKind::HangUp, 2003}}));
  // A join of another group drops nothing and returns an empty list.
  EXPECT_TRUE(ends.Cancel({StartKind::GroupJoin, 3002, ""}).empty());
  EXPECT_EQ(ends.Count(), 1u);

  // The same end sent once more (the page left the group again) is one end,
  // on the new schedule.
  ASSERT_EQ(ends.TakeDue(500, nullptr).size(), 1u);
  ends.Sent({EndKind::Leave, 3001}, 1001, 0, 600);
  EXPECT_EQ(ends.Count(), 1u);
  // Sending the same key again replaces the entry, so the count stays 1. It restarts at the first
  // gap: 600+500=1100, not 1500.
  EXPECT_EQ(ends.NextDueMs(), 1100);
}

TEST(PendingEndsTest, AServerThatAnswersNothingCostsABoundedBook) {
  PendingEnds ends;
  for (uint32_t member = 1; member <= PendingEnds::kMaxPending + 10; ++member) {
    // Each end has its own member and is sent at a time equal to that member, so a lower member
    // means an older end.
    ends.Sent({EndKind::HangUp, member}, 1001, 0, member);
  }
  EXPECT_EQ(ends.Count(), PendingEnds::kMaxPending);
  // Once the book is full it keeps kMaxPending ends. Member 10, one of the ten sent first, is no
  // longer pending, while the last one sent still is.
  EXPECT_FALSE(ends.Pending({EndKind::HangUp, 10}));
  EXPECT_TRUE(ends.Pending({EndKind::HangUp, PendingEnds::kMaxPending + 10}));
}

}  // namespace
