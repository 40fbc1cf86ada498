// Which answer of the PTT server the current call takes, and what the book
// remembers of earlier calls to decide it.
#include "pelmora/answer_match.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using pelmora::AnswerBook;
using pelmora::AnswerDecision;
using pelmora::AnswerKind;
using pelmora::AnswerVerdict;
using pelmora::AwaitedCall;
using pelmora::BookFacts;
using pelmora::CallPhase;
using pelmora::CallProgress;
using pelmora::CallState;
using pelmora::JudgeAnswer;
using pelmora::MediaServer;
using pelmora::ServerAnswer;

// The three servers differ in both ip and port, so no half of one can pass for another; kNoServer,
// with both zero, is what the cases send as a single call's refusal.
constexpr MediaServer kServerA{1, 5000};
constexpr MediaServer kServerB{2, 5002};
constexpr MediaServer kServerC{3, 5004};
constexpr MediaServer kNoServer{0, 0};

// Join and GroupCall answers always name server 1:5000, so only their kind, group and member list
// decide how they are judged; a Single answer carries no group and no members, only the server it
// names.
ServerAnswer Join(uint32_t group) { return {AnswerKind::GroupJoin, group, "", 1, 5000}; }
ServerAnswer Single(MediaServer media) { return {AnswerKind::SingleCall, 0, "", media.ip, media.port}; }
ServerAnswer GroupCall(uint32_t gid, const char* calleds) { return {AnswerKind::GroupCall, gid, calleds, 1, 5000}; }

// A join in progress for one group: the first cases show the judge takes a GroupJoin answer only
// when its group is this one, and ignores it for any other group or kind of call.
AwaitedCall Joining(uint32_t group) {
  AwaitedCall c;
  c.kind = AnswerKind::GroupJoin;
  c.placing = true;
  c.group = group;
  return c;
}
// With answered false the call is still placing. With answered true, answer_servers holds every
// server taken so far, in the order taken, and the judge ignores an answer naming any of them,
// even one replaced since.
AwaitedCall CallingMember(bool answered = false, bool in_doubt = false, std::vector<MediaServer> servers = {}) {
  AwaitedCall c;
  c.kind = AnswerKind::SingleCall;
  c.placing = !answered;
  c.answered = answered;
  c.answer_in_doubt = in_doubt;
  c.answer_servers = std::move(servers);
  return c;
}
// Group 0 means no group answer has been taken yet, so the call is placing; a nonzero group stands
// for the group the call is already on, which makes a repeat of it no news.
AwaitedCall CallingMembers(const char* members, uint32_t group = 0) {
  AwaitedCall c;
  c.kind = AnswerKind::GroupCall;
  c.placing = group == 0;
  c.group = group;
  c.members = members;
  return c;
}
// InDoubt and Confirmed take the call by value and return the changed copy, so they nest:
// Confirmed(InDoubt(c)) is an answer taken in doubt and confirmed since.
AwaitedCall InDoubt(AwaitedCall c) {
  c.answered = true;
  c.answer_in_doubt = true;
  return c;
}
AwaitedCall Confirmed(AwaitedCall c) {
  c.confirmed = true;
  return c;
}
// Each fact sets exactly one of BookFacts's three flags, in field order; an empty {} stands for a
// book that remembers nothing of earlier calls.
BookFacts EarlierRequest() { return {true, false, false}; }
BookFacts EarlierServer() { return {false, true, false}; }
BookFacts Abandoned() { return {false, false, true}; }

// The name goes to SCOPED_TRACE, so a failing row says which rule broke rather than only which
// values differed.
struct JudgeCase {
  const char* name;
  AwaitedCall call;
  BookFacts facts;
  ServerAnswer answer;
  AnswerDecision decision;
};

TEST(JudgeAnswer, TakesOnlyTheCurrentCallsAnswer) {
  // A decision pairs the verdict with whether a take is in doubt; in these rows Ignore and
  // CloseAbandoned never carry doubt.
  const AnswerDecision take{AnswerVerdict::Take, false};
  const AnswerDecision take_in_doubt{AnswerVerdict::Take, true};
  const AnswerDecision ignore{AnswerVerdict::Ignore, false};
  const AnswerDecision close{AnswerVerdict::CloseAbandoned, false};
  const JudgeCase cases[] = {
      {"join answer for the group being joined", Joining(100), {}, Join(100), take},
      {"join answer for a group left", Joining(200), {}, Join(100), ignore},
      {"join answer while a single call is placed", CallingMember(), {}, Join(100), ignore},
      {"join answer with no call", AwaitedCall{}, {}, Join(100), ignore},

      {"a single call's first answer", CallingMember(), {}, Single(kServerB), take},
      {"a first answer while an earlier request is owed", CallingMember(), EarlierRequest(), Single(kServerA),
       take_in_doubt},
      {"a first answer naming an earlier call's server", CallingMember(), EarlierServer(), Single(kServerA),
       take_in_doubt},
      {"a first answer without a media server", CallingMember(), {}, Single(kNoServer), take},
      {"a repeat of the answer taken", CallingMember(true, false, {kServerB}), {}, Single(kServerB), ignore},
      {"a repeat of an answer taken in doubt", CallingMember(true, true, {kServerA}), EarlierServer(),
       Single(kServerA), ignore},
      {"another server after an answer in doubt replaces it", CallingMember(true, true, {kServerA}), {},
       Single(kServerB), take},
      {"another server after an answer without doubt", CallingMember(true, false, {kServerB}), EarlierServer(),
       Single(kServerA), ignore},
      {"a refusal after an answer in doubt replaces it", CallingMember(true, true, {kServerA}), {},
       Single(kNoServer), take},
      {"half a server never replaces an answer in doubt", CallingMember(true, true, {kServerA}), {},
       Single(MediaServer{0, 5000}), ignore},
      {"a port beyond the range never replaces an answer in doubt", CallingMember(true, true, {kServerA}), {},
       Single(MediaServer{1, 70000}), ignore},
      {"a server replaced before comes again", CallingMember(true, false, {kServerA, kServerB}), {},
       Single(kServerA), ignore},
      {"a replacing answer may itself be in doubt", CallingMember(true, true, {kServerA}), EarlierRequest(),
       Single(kServerC), take_in_doubt},
      {"a single answer while a group is joined", Joining(100), {}, Single(kServerA), ignore},
      {"a single answer with no call", AwaitedCall{}, EarlierRequest(), Single(kServerA), ignore},

      {"the group call's members", CallingMembers("2001;2002"), {}, GroupCall(8000, "2001;2002"), take},
      {"the same members in another order and form", CallingMembers("2001;2002"), {}, GroupCall(8000, "2002,2001"),
       take},
      {"the members of a call ended before its answer", CallingMembers("2003"), Abandoned(),
       GroupCall(8000, "2001;2002"), close},
      {"other members, of no call", CallingMembers("2003"), {}, GroupCall(8000, "2001;2002"), ignore},
      {"a call ended before its answer, with no call", AwaitedCall{}, Abandoned(), GroupCall(8000, "2001;2002"),
       close},
      {"an answer naming no group closes nothing", CallingMembers("2003"), Abandoned(), GroupCall(0, "2001;2002"),
       ignore},
      {"an answer naming no members", CallingMembers("2001"), {}, GroupCall(8000, ""), ignore},
      {"a repeat of the answer the call is on", CallingMembers("2001;2002", 8000), Abandoned(),
       GroupCall(8000, "2001;2002"), ignore},
      {"the same members' second group once the call is on one", CallingMembers("2001;2002", 8000), Abandoned(),
       GroupCall(8001, "2001;2002"), close},
      {"a group call answer while a single call is placed", CallingMember(), {}, GroupCall(8000, "2001"), ignore},

      // Requests of the same members are answered in order: while a call of
      // them that ended before its answer still owes one, the first answer
      // may be its. It is taken in doubt; a second group replaces it unless
      // a member or the media confirmed it.
      {"a first answer while an ended call of the same members owes one", CallingMembers("2001"), Abandoned(),
       GroupCall(8000, "2001"), take_in_doubt},
      {"a second group replaces a group in doubt", InDoubt(CallingMembers("2001", 8000)), Abandoned(),
       GroupCall(8001, "2001"), take},
      {"a second group never replaces a group confirmed", Confirmed(InDoubt(CallingMembers("2001", 8000))),
       Abandoned(), GroupCall(8001, "2001"), close},
      {"a refusal never replaces a group in doubt", InDoubt(CallingMembers("2001", 8000)), Abandoned(),
       GroupCall(0, "2001"), ignore},
      {"a repeat of the group in doubt", InDoubt(CallingMembers("2001", 8000)), Abandoned(), GroupCall(8000, "2001"),
       ignore},

      // An answer the call confirmed is never replaced.
      {"a refusal after an answer in doubt the partner confirmed", Confirmed(CallingMember(true, true, {kServerA})),
       {}, Single(kNoServer), ignore},
      {"another server after an answer in doubt the media confirmed",
       Confirmed(CallingMember(true, true, {kServerA})), EarlierRequest(), Single(kServerB), ignore},
  };
  // Each row is judged alone from its own call, facts and answer; nothing carries over between
  // rows.
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JudgeAnswer(c.call, c.facts, c.answer), c.decision);
  }
}

// --- Single calls through the book: the cases a lost, late or repeated answer makes ----

// One console's single calls as the dialog runs them: each call is placed
// (its request booked), answers come and are judged against the current
// call, and the one taken records its media server.
class SingleCalls {
 public:
  // Place and HangUp each take a fresh id from last_id_, so an answer that comes after a hang-up
  // is weighed against a newer call id than the request it belonged to.
  void Place() {
    call_ = CallState{};
    call_.id = ++last_id_;
    call_.kind = CallPhase::Single;
    call_.progress = CallProgress::Placing;
    book_.SingleCallRequested(call_.id, now_);
  }
  // HangUp books nothing and leaves the call without a kind, so any answer judged until the next
  // Place finds nothing awaited and can only be ignored or closed; the book still holds the placed
  // request.
  void HangUp() {
    call_ = CallState{};
    call_.id = ++last_id_;
  }
  void Answer(MediaServer media) {
    const ServerAnswer answer = Single(media);
    // Facts is read before Booked, so the judgment sees the book as it stood before this answer;
    // every answer is then booked with its verdict, taken or not.
    const AnswerDecision d = JudgeAnswer(pelmora::AwaitedOf(call_), book_.Facts(answer, call_.id, now_), answer);
    book_.Booked(answer, d.verdict, call_.id, now_);
    // Only a Take changes the call: the new server replaces media and is appended to
    // answer_servers. In "A's lost answer comes after B's", AnswerB is taken in doubt because A's
    // request is owed, then AnswerA replaces it, ending on kServerA.
    if (d.verdict != AnswerVerdict::Take) return;
    call_.answered = true;
    call_.media = media;
    call_.answer_in_doubt = d.in_doubt;
    call_.answer_servers.push_back(media);
    call_.progress = CallProgress::Current;
  }
  void Pass(int64_t ms) { now_ += ms; }
  // The media server the current call ends on; nothing when none was taken.
  std::optional<MediaServer> OnServer() const {
    if (!call_.answered) return std::nullopt;
    return call_.media;
  }

 private:
  AnswerBook book_;
  CallState call_;
  uint64_t last_id_ = 0;
  // The clock starts at 1,000,000 ms and moves only by Pass, so every step of a case happens at
  // the same instant unless a Wait step comes between.
  int64_t now_ = 1'000'000;
};

// PlaceA and PlaceB both call Place; the letter only says whose answer belongs to the call placed,
// which the cases then match with AnswerA or AnswerB.
enum class CallEvent { PlaceA, PlaceB, HangUp, AnswerA, AnswerB, Wait10s, Wait60s, WaitPastMemory };

struct SingleCase {
  const char* name;
  std::vector<CallEvent> steps;
  std::optional<MediaServer> ends_on;
};

TEST(AnswerBook, ASingleCallEndsOnItsOwnMediaServerWhateverBecameOfTheEarlierCallsAnswers) {
  using enum CallEvent;
  const SingleCase cases[] = {
      {"in order, no loss", {PlaceA, AnswerA, HangUp, PlaceB, AnswerB}, kServerB},
      {"A's answer lost, A hung up, B placed", {PlaceA, HangUp, PlaceB, AnswerB}, kServerB},
      {"A's answer lost, A hung up after the recall time", {PlaceA, Wait10s, HangUp, PlaceB, AnswerB}, kServerB},
      {"three lost rounds in a row", {PlaceA, HangUp, PlaceA, HangUp, PlaceA, HangUp, PlaceB, AnswerB}, kServerB},
      {"lost rounds with B hung up early in between",
       {PlaceA, HangUp, PlaceB, HangUp, PlaceA, HangUp, PlaceB, AnswerB}, kServerB},
      {"A's answer late, before B's", {PlaceA, HangUp, PlaceB, AnswerA, AnswerB}, kServerB},
      {"A's answer 60 s late, before B's", {PlaceA, HangUp, Wait60s, PlaceB, AnswerA, AnswerB}, kServerB},
      {"A's answer late, before B's, then again", {PlaceA, HangUp, PlaceB, AnswerA, AnswerB, AnswerA}, kServerB},
      {"A's answer repeated before B's", {PlaceA, AnswerA, HangUp, PlaceB, AnswerA, AnswerB}, kServerB},
      {"A's answer repeated after B's", {PlaceA, AnswerA, HangUp, PlaceB, AnswerB, AnswerA}, kServerB},
      {"B's own answer repeated", {PlaceA, AnswerA, HangUp, PlaceB, AnswerB, AnswerB}, kServerB},
      {"A's answer late, and lost rounds after it", {PlaceA, HangUp, PlaceA, HangUp, PlaceB, AnswerA, AnswerB},
       kServerB},
      // The one case no field tells apart: the last answer is taken for the call.
      {"A's lost answer comes after B's", {PlaceA, HangUp, PlaceB, AnswerB, AnswerA}, kServerA},
      // What is remembered of earlier calls is forgotten in time: an answer
      // later than that is the current call's.
      {"A's answer later than the memory", {PlaceA, HangUp, WaitPastMemory, PlaceB, AnswerA, AnswerB}, kServerA},
      {"B's request lost too", {PlaceA, HangUp, PlaceB}, std::nullopt},
  };
  // A fresh SingleCalls per case gives each its own book, call ids and clock, so no earlier case's
  // memory leaks in.
  for (const SingleCase& c : cases) {
    SCOPED_TRACE(c.name);
    SingleCalls calls;
    for (CallEvent step : c.steps) {
      switch (step) {
        case PlaceA:
        case PlaceB:
          calls.Place();
          break;
        case HangUp:
          calls.HangUp();
          break;
        case AnswerA:
          calls.Answer(kServerA);
          break;
        case AnswerB:
          calls.Answer(kServerB);
          break;
        case Wait10s:
          calls.Pass(10'000);
          break;
        case Wait60s:
          calls.Pass(60'000);
          break;
        // One millisecond past kAnswerMemoryMs, so A's request is forgotten by then; A's late
        // answer is taken for B's call without doubt and B's own answer is then ignored, ending on
        // kServerA.
        case WaitPastMemory:
          calls.Pass(pelmora::kAnswerMemoryMs + 1);
          break;
      }
    }
    // nullopt when no answer was ever taken, as when B's request is lost too.
    EXPECT_EQ(calls.OnServer(), c.ends_on);
  }
}

// The book is driven directly: times are plain millisecond values and call ids 1, 2 and 3 stand
// for the current call at each stage.
TEST(AnswerBook, RemembersAnAbandonedGroupCallUntilItsAnswerOrForAWhile) {
  AnswerBook book;
  book.GroupCallAbandoned("2001;2002", 0);
  const ServerAnswer answer = GroupCall(8000, "2001;2002");
  // The abandoned entry is matched by its member list: the same list names it, "2003" does not.
  EXPECT_TRUE(book.Facts(answer, 1, 10).names_abandoned_call);
  EXPECT_FALSE(book.Facts(GroupCall(8000, "2003"), 1, 10).names_abandoned_call);
  // Its close forgets it.
  book.Booked(answer, AnswerVerdict::CloseAbandoned, 1, 10);
  EXPECT_FALSE(book.Facts(answer, 1, 10).names_abandoned_call);

  // Taken for a call of the same members, it is still remembered: a second
  // group for them is closed.
  book.GroupCallAbandoned("2001;2002", 100);
  // Taking the first group's answer for call 2 at 110 keeps the entry booked at 100, so at 120 the
  // second group 8001 of the same members still names the abandoned call.
  book.Booked(answer, AnswerVerdict::Take, 2, 110);
  EXPECT_TRUE(book.Facts(GroupCall(8001, "2001;2002"), 2, 120).names_abandoned_call);
  // Forgotten once the memory passed.
  EXPECT_FALSE(book.Facts(GroupCall(8001, "2001;2002"), 2, 100 + pelmora::kAnswerMemoryMs + 1).names_abandoned_call);

  // Only the newest are kept.
  for (size_t i = 0; i <= AnswerBook::kMaxRemembered; ++i) book.GroupCallAbandoned(std::to_string(3000 + i), 200'000);
  // kMaxRemembered + 1 entries are booked at one instant, so the oldest, "3000", is pushed out and
  // the next, "3001", is kept.
  EXPECT_FALSE(book.Facts(GroupCall(8002, "3000"), 3, 200'000).names_abandoned_call);
  EXPECT_TRUE(book.Facts(GroupCall(8002, "3001"), 3, 200'000).names_abandoned_call);
}

TEST(AwaitedOf, AwaitsTheAnswersTheCurrentCallCanTake) {
  // A default CallState awaits nothing: kind has no value.
  CallState call;
  EXPECT_FALSE(pelmora::AwaitedOf(call).kind.has_value());
  call.kind = CallPhase::Group;
  call.partner = 3001;
  // A group call that is rejoining awaits its join answer; once Current it awaits none.
  call.progress = CallProgress::Rejoining;
  EXPECT_EQ(pelmora::AwaitedOf(call).kind, AnswerKind::GroupJoin);
  call.progress = CallProgress::Current;  // joined: a repeat of its answer is no news
  EXPECT_FALSE(pelmora::AwaitedOf(call).kind.has_value());
  // A single call stays awaited even once current, so an answer taken in doubt can still be
  // replaced; an incoming call or one ended by its partner awaits nothing.
  call.kind = CallPhase::Single;
  EXPECT_EQ(pelmora::AwaitedOf(call).kind, AnswerKind::SingleCall);  // set up: a later answer may replace one in doubt
  call.incoming = true;
  EXPECT_FALSE(pelmora::AwaitedOf(call).kind.has_value());
  call.incoming = false;
  call.progress = CallProgress::EndedByPartner;
  EXPECT_FALSE(pelmora::AwaitedOf(call).kind.has_value());
  // For a Temporary call that was answered, the partner field doubles as the awaited group, here
  // 8000, and member_answered alone turns confirmed on.
  call.kind = CallPhase::Temporary;
  call.progress = CallProgress::Current;
  call.answered = true;
  call.partner = 8000;
  EXPECT_EQ(pelmora::AwaitedOf(call).group, 8000u);
  EXPECT_FALSE(pelmora::AwaitedOf(call).confirmed);
  call.member_answered = true;  // a member answered in its group
  EXPECT_TRUE(pelmora::AwaitedOf(call).confirmed);
}

TEST(AwaitedOf, ASingleCallsAnswerIsConfirmedByThePartnerAMemberOrItsMedia) {
  const struct {
    const char* name;
    bool partner_answered, member_answered, media_heard;
    bool confirmed;
  } cases[] = {
      {"nothing yet", false, false, false, false},
      {"the partner answered", true, false, false, true},
      {"a member answered", false, true, false, true},
      {"a talk came from its media server", false, false, true, true},
  };
  // Each row sets at most one flag, so each of the three confirms the answer on its own; with none
  // set it stays unconfirmed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallState call;
    call.kind = CallPhase::Single;
    call.answered = true;
    call.answer_in_doubt = true;
    call.partner_answered = c.partner_answered;
    call.member_answered = c.member_answered;
    call.media_heard = c.media_heard;
    EXPECT_EQ(pelmora::AwaitedOf(call).confirmed, c.confirmed);
  }
}

// An abandoned call of "2001" and two group answers for the same members, booked in order against
// call 1.
TEST(AnswerBook, AGroupReplacingOneInDoubtAnswersTheEndedCall) {
  AnswerBook book;
  book.GroupCallAbandoned("2001", 0);
  const ServerAnswer first = GroupCall(8000, "2001");
  ASSERT_TRUE(book.Facts(first, 1, 10).names_abandoned_call);
  // Taken in doubt: the ended call may still owe its answer.
  book.Booked(first, AnswerVerdict::Take, 1, 10);
  const ServerAnswer second = GroupCall(8001, "2001");
  ASSERT_TRUE(book.Facts(second, 1, 20).names_abandoned_call);
  // The second replaces the first, which was the ended call's.
  book.Booked(second, AnswerVerdict::Take, 1, 20, /*replaces=*/true);
  EXPECT_FALSE(book.Facts(GroupCall(8002, "2001"), 1, 30).names_abandoned_call);
}

}  // namespace
