// The decision which answer of the PTT server the console takes for the call
// being placed, and the books beside it.
#include "pelmora/answer_match.h"

#include <gtest/gtest.h>

namespace {

using pelmora::AnswerBook;
using pelmora::AnswerKind;
using pelmora::AnswerSnapshot;
using pelmora::AnswerVerdict;
using pelmora::JudgeAnswer;
using pelmora::ServerAnswer;

struct JudgeCase {
  const char* name;
  AnswerSnapshot snapshot;
  ServerAnswer answer;
  AnswerVerdict verdict;
};

ServerAnswer Join(uint32_t group) { return {AnswerKind::GroupJoin, group, "", 1, 5000}; }
ServerAnswer Single() { return {AnswerKind::SingleCall, 0, "", 1, 5000}; }
ServerAnswer GroupCall(uint32_t gid, const char* calleds) { return {AnswerKind::GroupCall, gid, calleds, 1, 5000}; }

AnswerSnapshot Placing(AnswerKind kind) {
  AnswerSnapshot s;
  s.placing = kind;
  return s;
}
AnswerSnapshot Joining(uint32_t group) {
  AnswerSnapshot s = Placing(AnswerKind::GroupJoin);
  s.group = group;
  return s;
}
AnswerSnapshot Calling(uint32_t unanswered, bool placing = true) {
  AnswerSnapshot s;
  if (placing) s.placing = AnswerKind::SingleCall;
  s.single_calls_unanswered = unanswered;
  return s;
}
AnswerSnapshot CallingMembers(const char* members, std::vector<std::string> abandoned = {}, bool placing = true) {
  AnswerSnapshot s;
  if (placing) s.placing = AnswerKind::GroupCall;
  s.members = members;
  s.abandoned_group_calls = std::move(abandoned);
  return s;
}

TEST(JudgeAnswer, TakesOnlyTheAnswerToTheRequestOfTheCallBeingPlaced) {
  const JudgeCase cases[] = {
      {"join answer for the group being joined", Joining(100), Join(100), AnswerVerdict::Take},
      {"join answer for a group left", Joining(200), Join(100), AnswerVerdict::Ignore},
      {"join answer while a single call is placed", Calling(1), Join(100), AnswerVerdict::Ignore},
      {"join answer with nothing placed", AnswerSnapshot{}, Join(100), AnswerVerdict::Ignore},
      {"the single call's only request", Calling(1), Single(), AnswerVerdict::Take},
      {"an earlier single call's answer still owed", Calling(2), Single(), AnswerVerdict::Ignore},
      {"a single answer nothing owes (repeated)", Calling(0), Single(), AnswerVerdict::Ignore},
      {"a single answer while a group is joined", Joining(100), Single(), AnswerVerdict::Ignore},
      {"a single answer owed to a call ended", Calling(1, false), Single(), AnswerVerdict::Ignore},
      {"the group call's members", CallingMembers("2001;2002"), GroupCall(8000, "2001;2002"), AnswerVerdict::Take},
      {"the same members in another order and form", CallingMembers("2001;2002"), GroupCall(8000, "2002,2001"),
       AnswerVerdict::Take},
      {"other members, of a call ended before its answer", CallingMembers("2003", {"2001;2002"}),
       GroupCall(8000, "2001;2002"), AnswerVerdict::CloseAbandoned},
      {"other members, of no call", CallingMembers("2003", {"2004"}), GroupCall(8000, "2001;2002"),
       AnswerVerdict::Ignore},
      {"a call ended before its answer, with nothing placed", CallingMembers("", {"2001;2002"}, false),
       GroupCall(8000, "2001;2002"), AnswerVerdict::CloseAbandoned},
      {"an answer naming no group closes nothing", CallingMembers("2003", {"2001;2002"}),
       GroupCall(0, "2001;2002"), AnswerVerdict::Ignore},
      {"an answer naming no members", CallingMembers("2001"), GroupCall(8000, ""), AnswerVerdict::Ignore},
      {"a group call answer while a single call is placed", Calling(1), GroupCall(8000, "2001"),
       AnswerVerdict::Ignore},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JudgeAnswer(c.snapshot, c.answer), c.verdict);
  }
}

// Single calls to A (ended before its answer), then to B: the answers come in
// the order of the requests; with A's lost, the recall time forgets it.
TEST(AnswerBook, CountsTheSingleCallsAnswersInTheOrderOfTheRequests) {
  AnswerBook book;
  auto verdict = [&](bool placing) {
    AnswerSnapshot s;
    if (placing) s.placing = AnswerKind::SingleCall;
    book.Fill(s);
    const AnswerVerdict v = JudgeAnswer(s, Single());
    book.Booked(Single(), v);
    return v;
  };
  book.SingleCallRequested();  // A
  book.SingleCallRequested();  // B
  EXPECT_EQ(verdict(true), AnswerVerdict::Ignore);  // A's
  EXPECT_EQ(verdict(true), AnswerVerdict::Take);    // B's
  EXPECT_EQ(verdict(false), AnswerVerdict::Ignore);  // B's again

  book.SingleCallRequested();  // A, whose answer is lost
  book.SingleCallRequested();  // B
  EXPECT_EQ(verdict(true), AnswerVerdict::Ignore);  // B's, taken for A's
  book.ForgetUnansweredSingleCalls();
  book.SingleCallRequested();  // B again
  EXPECT_EQ(verdict(true), AnswerVerdict::Take);
}

TEST(AnswerBook, ClosesEachAbandonedGroupCallOnce) {
  AnswerBook book;
  book.GroupCallAbandoned("2001;2002");
  AnswerSnapshot s;
  book.Fill(s);
  EXPECT_EQ(JudgeAnswer(s, GroupCall(8000, "2001;2002")), AnswerVerdict::CloseAbandoned);
  book.Booked(GroupCall(8000, "2001;2002"), AnswerVerdict::CloseAbandoned);
  book.Fill(s);
  EXPECT_EQ(JudgeAnswer(s, GroupCall(8000, "2001;2002")), AnswerVerdict::Ignore);
  // Only the newest are kept.
  for (size_t i = 0; i <= AnswerBook::kMaxAbandonedGroupCalls; ++i) book.GroupCallAbandoned(std::to_string(3000 + i));
  book.Fill(s);
  EXPECT_EQ(s.abandoned_group_calls.size(), AnswerBook::kMaxAbandonedGroupCalls);
  EXPECT_EQ(JudgeAnswer(s, GroupCall(8001, "3000")), AnswerVerdict::Ignore);
  EXPECT_EQ(JudgeAnswer(s, GroupCall(8001, "3001")), AnswerVerdict::CloseAbandoned);
}

}  // namespace
