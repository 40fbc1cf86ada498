// Which answer of a slow PTT server the console takes, and what it sends when
// a call ends before its answer came. The PTT server holds its answers back
// until the test releases them, so that the answer to an earlier call comes
// while the next call is being placed. The console ends on the call the page
// placed last, on that call's media server; a call ended before its answer
// is ended at the server as one set up would be, and its late answer opens
// nothing. A leave outside a group leaves the single call as it is.
#include <arpa/inet.h>

#include <optional>
#include <string>
#include <vector>

#include "media/session.h"
#include "tests/pelmora/console_dialog_fixture.h"

// A namespace of its own: the unity build joins this file with others that
// name their callees and groups alike.
namespace answer_match {

using namespace console_test;

constexpr uint32_t kCalleeA = 2002;
constexpr uint32_t kCalleeB = 2005;
constexpr uint32_t kFirstTempGroup = 8000;
constexpr char kMembersA[] = "2001;2002";
constexpr char kMembersB[] = "2003;2004";

// The PTT server's command codes the tests read.
constexpr uint32_t kGroupAction = 20;
constexpr uint32_t kCallAnswer = 1025;
constexpr uint32_t kIncomingCallAnswer = 1028;
constexpr uint32_t kGroupCallRequest = 1856;
constexpr uint32_t kGroupCallAnswer = 1857;

class AnswerMatch : public ConsoleDialog {
 protected:
  void SetUp() override {
    ConsoleDialog::SetUp();
    // A held answer comes after the page's wait gave up: a short wait spares
    // the time (set before the workers start, which read it).
    pelmora::ConsoleSettings s = pelmora::CurrentConsoleSettings();
    s.answer_wait = 50ms;
    pelmora::SetConsoleSettings(s);
    ptt_->SetNextTemporaryGroupId(kFirstTempGroup);
    other_ = std::make_unique<sim::MediaServer>(0);
    ASSERT_TRUE(other_->Start());
  }
  void TearDown() override {
    ConsoleDialog::TearDown();
    other_->Stop();
  }

  sim::MediaAddress OtherMedia() const { return {sim::MediaIpValue("127.0.0.1"), other_->Port()}; }

  void CallMembers(const std::string& members) {
    const size_t sent = Received(kGroupCallRequest).size();
    Call("m_temp_group_call", {double(kUser), members});
    ASSERT_TRUE(WaitForCommand(kGroupCallRequest, sent + 1));
  }
  void Join(uint32_t group) {
    const size_t sent = Received(kGroupAction).size();
    Call("m_group_in", {double(kUser), std::to_string(group)});
    ASSERT_TRUE(WaitForCommand(kGroupAction, sent + 1));
  }

  // Releases the answers held back and waits until the console handled them.
  void Release(bool newest_first = false) {
    ASSERT_GE(newest_first ? ptt_->ReleaseAnswersNewestFirst() : ptt_->ReleaseAnswers(), 1u);
    ASSERT_TRUE(ReceiveThreadCaughtUp());
  }

  // The PTT server's answer to a single call once more, naming media.
  void RepeatCallAnswer(const sim::MediaAddress& media) {
    ptt::CallUserRep rep;
    rep.mutable_baseresponse()->set_ret(0);
    rep.mutable_baseresponse()->mutable_errmsg()->set_string("0");
    rep.set_mediaip(media.ip);
    rep.set_mediaport(media.port);
    rep.set_calltype(6);
    ASSERT_TRUE(ptt_->Push(kCallAnswer, rep.SerializeAsString()));
    ASSERT_TRUE(ReceiveThreadCaughtUp());
  }
  // The answer to a temporary group call once more.
  void RepeatGroupCallAnswer(uint32_t gid, const std::string& members, const sim::MediaAddress& media) {
    ptt::CallGroupUserRep rep;
    rep.mutable_baseresponse()->set_ret(0);
    rep.mutable_baseresponse()->mutable_errmsg()->set_string("0");
    rep.set_mediaip(media.ip);
    rep.set_mediaport(media.port);
    rep.set_gid(gid);
    rep.mutable_calleds()->set_string(members);
    ASSERT_TRUE(ptt_->Push(kGroupCallAnswer, rep.SerializeAsString()));
    ASSERT_TRUE(ReceiveThreadCaughtUp());
  }

  size_t OpenSessions() {
    std::lock_guard<std::mutex> lock(media::MediaRegistryLock());
    return media::SessionRegistry().size();
  }
  // The port of the media server the console's one session sends to.
  std::optional<uint16_t> SessionMediaPort() {
    std::lock_guard<std::mutex> lock(media::MediaRegistryLock());
    if (media::SessionRegistry().size() != 1) return std::nullopt;
    return ntohs(media::SessionRegistry().begin()->second->PeerAddress().sin_port);
  }

  // The call the page placed last is up on the other media server.
  void ExpectOnTheOtherMediaServer(uint32_t peer, int32_t phase) {
    EXPECT_TRUE(dialog_->HasMediaSession());
    EXPECT_EQ(OpenSessions(), 1u);
    EXPECT_EQ(SessionMediaPort(), std::optional<uint16_t>(other_->Port()));
    EXPECT_EQ(dialog_->MediaPort(), other_->Port());
    EXPECT_EQ(dialog_->PeerId(), peer);
    EXPECT_EQ(dialog_->CallMode(), phase);
  }

  std::unique_ptr<sim::MediaServer> other_;
};

// --- A single call's answer names no callee: the order of the requests decides ----

enum class FirstAnswer {
  ComesBeforeTheNextCall,
  ComesWhileTheNextCallIsPlaced,
  ComesAMinuteLateWhileTheNextCallIsPlaced,
  ComesAgainAfterTheNextCallsAnswer,
  ComesAgainBeforeTheNextCallsAnswer,
  IsLostAndTheNextCallIsPlacedAtOnce,
  IsLostThreeTimesInARow,
  IsLostAndTheRecallPromptCallsAgain,
  IsLostAndThePageCallsAgain,
  // Not the first call's: the next call's own answer comes twice.
  OfTheNextCallComesTwice,
};

struct SingleCase {
  const char* name;
  FirstAnswer first;
};
void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.name; }

const SingleCase kSingleCases[] = {
    {"ComesBeforeTheNextCall", FirstAnswer::ComesBeforeTheNextCall},
    {"ComesWhileTheNextCallIsPlaced", FirstAnswer::ComesWhileTheNextCallIsPlaced},
    {"ComesAMinuteLateWhileTheNextCallIsPlaced", FirstAnswer::ComesAMinuteLateWhileTheNextCallIsPlaced},
    {"ComesAgainAfterTheNextCallsAnswer", FirstAnswer::ComesAgainAfterTheNextCallsAnswer},
    {"ComesAgainBeforeTheNextCallsAnswer", FirstAnswer::ComesAgainBeforeTheNextCallsAnswer},
    {"IsLostAndTheNextCallIsPlacedAtOnce", FirstAnswer::IsLostAndTheNextCallIsPlacedAtOnce},
    {"IsLostThreeTimesInARow", FirstAnswer::IsLostThreeTimesInARow},
    {"IsLostAndTheRecallPromptCallsAgain", FirstAnswer::IsLostAndTheRecallPromptCallsAgain},
    {"IsLostAndThePageCallsAgain", FirstAnswer::IsLostAndThePageCallsAgain},
    {"OfTheNextCallComesTwice", FirstAnswer::OfTheNextCallComesTwice},
};

class SingleCallAnswer : public AnswerMatch, public ::testing::WithParamInterface<SingleCase> {};

// A single call to A hung up before the server answered, then a single call
// to B: the console ends on B's media server with B as its partner.
TEST_P(SingleCallAnswer, TheCallPlacedLastEndsOnItsOwnMediaServer) {
  const FirstAnswer first = GetParam().first;
  const bool lost = first == FirstAnswer::IsLostAndTheRecallPromptCallsAgain ||
                    first == FirstAnswer::IsLostAndThePageCallsAgain ||
                    first == FirstAnswer::IsLostAndTheNextCallIsPlacedAtOnce ||
                    first == FirstAnswer::IsLostThreeTimesInARow;
  // Answered at once, then repeated: the first call was set up.
  const bool answered = first == FirstAnswer::ComesAgainBeforeTheNextCallsAnswer ||
                        first == FirstAnswer::OfTheNextCallComesTwice;
  Open();
  Connect();
  if (lost) {
    ptt_->SetSilent(true);
  } else if (!answered) {
    ptt_->HoldAnswers();
  }
  const int rounds = first == FirstAnswer::IsLostThreeTimesInARow ? 3 : 1;
  for (int i = 0; i < rounds; ++i) {
    ASSERT_NO_FATAL_FAILURE(CallMember(kCalleeA));
    if (answered) {
      ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
    }
    Call("m_hang", {double(kUser), double(kCalleeA)});
  }
  ptt_->SetSilent(false);
  if (answered) ptt_->HoldAnswers();
  if (first == FirstAnswer::ComesBeforeTheNextCall) {
    ASSERT_NO_FATAL_FAILURE(Release());
    // An answer that is not taken records no media server.
    EXPECT_EQ(dialog_->MediaPort(), 0u);
    EXPECT_FALSE(dialog_->HasMediaSession());
    ptt_->HoldAnswers();
  }
  ptt_->SetCallMedia(OtherMedia());
  ASSERT_NO_FATAL_FAILURE(CallMember(kCalleeB));
  if (first == FirstAnswer::ComesAMinuteLateWhileTheNextCallIsPlaced) {
    // A minute passes with both answers held; B's recall prompt is declined.
    ui::headless::ScriptMessageBox({ui::IDCANCEL, 0, nullptr});
    ui::headless::AdvanceBy(60000);
  }
  if (first == FirstAnswer::ComesAgainBeforeTheNextCallsAnswer) {
    ASSERT_NO_FATAL_FAILURE(RepeatCallAnswer(media_address_));
  }
  if (!lost) {
    ASSERT_NO_FATAL_FAILURE(Release());
  }
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  const int32_t session_before = dialog_->SessionKey();
  switch (first) {
    case FirstAnswer::ComesAgainAfterTheNextCallsAnswer:
      ASSERT_NO_FATAL_FAILURE(RepeatCallAnswer(media_address_));
      break;
    case FirstAnswer::OfTheNextCallComesTwice:
      ASSERT_NO_FATAL_FAILURE(RepeatCallAnswer(OtherMedia()));
      // Nothing changes: the same session goes on.
      EXPECT_EQ(dialog_->SessionKey(), session_before);
      break;
    case FirstAnswer::IsLostAndTheRecallPromptCallsAgain:
      // The recall time passes; a call still not set up is placed again on OK.
      ui::headless::ScriptMessageBox({ui::IDOK, 0, nullptr});
      ui::headless::AdvanceBy(10000);
      break;
    case FirstAnswer::IsLostAndThePageCallsAgain:
      ui::headless::ScriptMessageBox({ui::IDCANCEL, 0, nullptr});
      ui::headless::AdvanceBy(10000);
      if (!dialog_->HasMediaSession()) {
        Call("m_hang", {double(kUser), double(kCalleeB)});
        ASSERT_NO_FATAL_FAILURE(CallMember(kCalleeB));
      }
      break;
    default:
      break;
  }
  ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  ExpectOnTheOtherMediaServer(kCalleeB, pelmora::kCallSingle);
  // The media server of B's call hears the session.
  EXPECT_TRUE(Pump([&] {
    for (const auto& d : other_->Received()) {
      if (sim::IsMediaHeartbeat(d.bytes.data(), d.bytes.size())) return true;
    }
    return false;
  }));
}

INSTANTIATE_TEST_SUITE_P(Cases, SingleCallAnswer, ::testing::ValuesIn(kSingleCases),
                         [](const ::testing::TestParamInfo<SingleCase>& info) { return info.param.name; });

// --- A temporary group call's answer names its members ------------------------------

class GroupCallAnswer : public AnswerMatch, public ::testing::WithParamInterface<bool> {};

// A temporary group call closed before the server answered, then one with
// other members: whichever answer comes first, the console ends on the
// second call's media server and group, and closes the first call's group
// once its answer names it (once, however often that answer comes).
TEST_P(GroupCallAnswer, TheCallPlacedLastEndsOnItsOwnGroupAndTheFirstIsClosed) {
  const bool newest_first = GetParam();
  Open();
  Connect();
  ptt_->HoldAnswers();
  ASSERT_NO_FATAL_FAILURE(CallMembers(kMembersA));
  Call("m_temp_group_close", {double(kUser)});
  ptt_->SetCallMedia(OtherMedia());
  ASSERT_NO_FATAL_FAILURE(CallMembers(kMembersB));
  ASSERT_NO_FATAL_FAILURE(Release(newest_first));
  ASSERT_NO_FATAL_FAILURE(RepeatGroupCallAnswer(kFirstTempGroup, kMembersA, media_address_));
  ASSERT_NO_FATAL_FAILURE(RepeatGroupCallAnswer(kFirstTempGroup + 1, kMembersB, OtherMedia()));
  ExpectOnTheOtherMediaServer(kFirstTempGroup + 1, pelmora::kCallTemporary);
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Requests(), (std::vector<std::string>{"group call 2001;2002", "group call 2003;2004",
                                                  "close group 8000"}));
}

INSTANTIATE_TEST_SUITE_P(Orders, GroupCallAnswer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("NewestFirst") : std::string("InOrder");
                         });

// A single call whose answer is lost gets the recall prompt, and its OK
// places the call again, even when the member answered meanwhile: a call
// with no media server cannot be talked in.
TEST_F(AnswerMatch, TheRecallPromptPlacesACallWithoutMediaServerAgainThoughTheMemberAnswered) {
  Open();
  Connect();
  ptt_->SetSilent(true);
  ASSERT_NO_FATAL_FAILURE(CallMember(kCalleeA));
  ptt_->SetSilent(false);
  ASSERT_NO_FATAL_FAILURE(PushPartnerStatus(kCalleeA, 2));
  ASSERT_EQ(Call("m_canSpeak"), JsValue(1.0));
  ASSERT_FALSE(dialog_->HasMediaSession());
  ptt_->SetCallMedia(OtherMedia());
  ui::headless::ScriptMessageBox({ui::IDOK, 0, nullptr});
  ui::headless::AdvanceBy(10000);
  ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  ExpectOnTheOtherMediaServer(kCalleeA, pelmora::kCallSingle);
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Requests(), (std::vector<std::string>{"call 2002", "hang up 2002", "call 2002"}));
}

// A temporary group call whose answer was lost is closed by the page; the
// same members are called again and set up on a group. A repeat of that
// answer names the group the console is on: it is never closed.
TEST_F(AnswerMatch, ARepeatedAnswerNeverClosesTheGroupOfTheCurrentCall) {
  Open();
  Connect();
  ptt_->SetSilent(true);
  ASSERT_NO_FATAL_FAILURE(CallMembers(kMembersA));
  Call("m_temp_group_close", {double(kUser)});
  ptt_->SetSilent(false);
  ptt_->SetCallMedia(OtherMedia());
  ASSERT_NO_FATAL_FAILURE(CallMembers(kMembersA));
  ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
  ASSERT_NO_FATAL_FAILURE(RepeatGroupCallAnswer(kFirstTempGroup, kMembersA, OtherMedia()));
  ExpectOnTheOtherMediaServer(kFirstTempGroup, pelmora::kCallTemporary);
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Requests(), (std::vector<std::string>{"group call 2001;2002", "group call 2001;2002"}));
}

// The recall prompt's OK asks for the same members a second time while the
// first request's answer is only late: the server answers in order, so the
// first answer to come is the first request's and its group is closed; the
// call stays on the group answered last, whatever order the network kept.
TEST_P(GroupCallAnswer, AfterTheRecallPromptTheCallStaysOnTheGroupAnsweredLastAndTheOtherIsClosed) {
  const bool newest_first = GetParam();
  Open();
  Connect();
  ptt_->HoldAnswers();
  ASSERT_NO_FATAL_FAILURE(CallMembers(kMembersA));
  ui::headless::ScriptMessageBox({ui::IDOK, 0, nullptr});
  ui::headless::AdvanceBy(33000);
  ASSERT_TRUE(WaitForCommand(kGroupCallRequest, 2));
  ASSERT_NO_FATAL_FAILURE(Release(newest_first));
  const uint32_t kept = newest_first ? kFirstTempGroup : kFirstTempGroup + 1;
  const uint32_t closed = newest_first ? kFirstTempGroup + 1 : kFirstTempGroup;
  EXPECT_TRUE(dialog_->HasMediaSession());
  EXPECT_EQ(dialog_->PeerId(), kept);
  EXPECT_EQ(dialog_->CallMode(), pelmora::kCallTemporary);
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Requests(), (std::vector<std::string>{"group call 2001;2002", "group call 2001;2002",
                                                  "close group " + std::to_string(closed)}));
}

// A temporary group call of a member is answered only after its wait; the
// page then places a video call of the same member. The late answer may be
// the temporary call's: the video call takes it only in doubt, its own
// answer replaces it, and the temporary call's group is closed. The video
// call's own group is never closed.
TEST_F(AnswerMatch, AVideoCallEndsOnItsOwnGroupWhenATemporaryCallOfItsMembersIsAnsweredLate) {
  Open();
  Connect();
  ptt_->SetVideoMedia(OtherMedia());
  ptt_->HoldAnswers();
  ASSERT_NO_FATAL_FAILURE(CallMembers("2001"));
  const size_t sent = Received(kGroupCallRequest).size();
  Call("m_video_call", {double(kUser), std::string("2001")});
  ASSERT_TRUE(WaitForCommand(kGroupCallRequest, sent + 1));
  ASSERT_NO_FATAL_FAILURE(Release());
  ExpectOnTheOtherMediaServer(kFirstTempGroup + 1, pelmora::kCallTemporary);
  EXPECT_TRUE(dialog_->VideoCallActive());
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Requests(), (std::vector<std::string>{"group call 2001", "group call 2001",
                                                  "close group " + std::to_string(kFirstTempGroup)}));
}

// --- A call ended while it is being placed -------------------------------------------

enum class Placed { ASingleCall, AGroup, AnotherGroup, ATemporaryGroupCall, AVideoCall };

struct EndWhilePlacedCase {
  const char* name;
  Placed first;
  Placed then;
  std::vector<std::string> requests;  // what the PTT server receives, in order
  uint32_t peer;                      // of the call placed last
  int32_t phase;
};
void PrintTo(const EndWhilePlacedCase& c, std::ostream* os) { *os << c.name; }

const EndWhilePlacedCase kEndWhilePlacedCases[] = {
    {"ASingleCallThenAGroup", Placed::ASingleCall, Placed::AGroup,
     {"call 2002", "hang up 2002", "join 100"}, 100, pelmora::kCallGroup},
    {"AGroupThenAnotherGroup", Placed::AGroup, Placed::AnotherGroup,
     {"join 100", "leave 100", "join 200"}, 200, pelmora::kCallGroup},
    // The temporary group's id comes with its answer: it is closed then.
    {"ATemporaryGroupCallThenASingleCall", Placed::ATemporaryGroupCall, Placed::ASingleCall,
     {"group call 2001;2002", "call 2002", "close group 8000"}, kCalleeA, pelmora::kCallSingle},
    {"AVideoCallThenAGroup", Placed::AVideoCall, Placed::AGroup, {"group call 2001", "join 100", "close group 8000"},
     100, pelmora::kCallGroup},
};

class EndWhilePlaced : public AnswerMatch, public ::testing::WithParamInterface<EndWhilePlacedCase> {
 protected:
  void Place(Placed what) {
    switch (what) {
      case Placed::ASingleCall:
        CallMember(kCalleeA);
        break;
      case Placed::AGroup:
        Join(100);
        break;
      case Placed::AnotherGroup:
        Join(200);
        break;
      case Placed::ATemporaryGroupCall:
        CallMembers(kMembersA);
        break;
      case Placed::AVideoCall: {
        const size_t sent = Received(kGroupCallRequest).size();
        Call("m_video_call", {double(kUser), std::string("2001")});
        ASSERT_TRUE(WaitForCommand(kGroupCallRequest, sent + 1));
        break;
      }
    }
  }
};

// A call whose answer has not come is ended at the server when the page
// places the next call, as it would be once set up, and its late answer
// opens nothing: the next call is set up on its own answer.
TEST_P(EndWhilePlaced, TheFirstCallIsEndedAtTheServerAndItsAnswerOpensNothing) {
  const EndWhilePlacedCase& c = GetParam();
  Open();
  Connect();
  ptt_->HoldAnswers();
  ASSERT_NO_FATAL_FAILURE(Place(c.first));
  ptt_->SetGroupMedia(OtherMedia());
  ptt_->SetCallMedia(OtherMedia());
  ASSERT_NO_FATAL_FAILURE(Place(c.then));
  ASSERT_NO_FATAL_FAILURE(Release());
  ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
  ExpectOnTheOtherMediaServer(c.peer, c.phase);
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Requests(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndWhilePlaced, ::testing::ValuesIn(kEndWhilePlacedCases),
                         [](const ::testing::TestParamInfo<EndWhilePlacedCase>& info) { return info.param.name; });

// --- The page's leave during a single call ------------------------------------------

enum class SingleCallBy { TheMember, TheDispatcher };

class LeaveDuringASingleCall : public AnswerMatch, public ::testing::WithParamInterface<SingleCallBy> {};

// In a group, a single call with 2002 (taken or placed), the page's leave,
// 2002 hangs up, the group joined again: the leave named no member and
// ended nothing, the hang-up ended the call, and the next calls go through.
TEST_P(LeaveDuringASingleCall, LeavesTheCallAsItIsAndTheNextCallsGoThrough) {
  const SingleCallBy by = GetParam();
  Open();
  Connect();
  JoinGroup("3001");
  if (by == SingleCallBy::TheMember) {
    ASSERT_TRUE(ptt_->PushIncomingCall(kCalleeA, media_address_));
    ASSERT_TRUE(WaitForCommand(kIncomingCallAnswer, 1));
  } else {
    ASSERT_NO_FATAL_FAILURE(CallMember(kCalleeA));
  }
  ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession() && dialog_->CallMode() == pelmora::kCallSingle; }));
  if (by == SingleCallBy::TheDispatcher) {
    ASSERT_NO_FATAL_FAILURE(PushPartnerStatus(kCalleeA, 2));
  }

  Call("m_group_out", {double(kUser)});
  ASSERT_TRUE(PttServerCaughtUp());
  // The call goes on.
  EXPECT_TRUE(dialog_->HasMediaSession());
  EXPECT_EQ(dialog_->CallMode(), pelmora::kCallSingle);
  EXPECT_EQ(Call("m_canSpeak"), JsValue(1.0));

  ASSERT_NO_FATAL_FAILURE(PushPartnerStatus(kCalleeA, 1));
  EXPECT_FALSE(dialog_->HasMediaSession());
  JoinGroup("3001");

  const size_t answers = Received(kIncomingCallAnswer).size();
  if (by == SingleCallBy::TheDispatcher) {
    // The page's next call is placed.
    ASSERT_NO_FATAL_FAILURE(CallMember(kCalleeB));
  } else {
    ASSERT_TRUE(ptt_->PushIncomingCall(2003, media_address_));
    ASSERT_TRUE(WaitForCommand(kIncomingCallAnswer, answers + 1));
  }
  ASSERT_TRUE(PttServerCaughtUp());
  const std::vector<std::string> taken_by_member = {"join 3001",    "leave 3001", "take call of 2002",
                                                    "hang up 2002", "join 3001",  "leave 3001",
                                                    "take call of 2003"};
  const std::vector<std::string> placed_by_dispatcher = {"join 3001",    "leave 3001", "call 2002",
                                                         "hang up 2002", "join 3001",  "leave 3001",
                                                         "call 2005"};
  EXPECT_EQ(Requests(), by == SingleCallBy::TheMember ? taken_by_member : placed_by_dispatcher);
}

INSTANTIATE_TEST_SUITE_P(Cases, LeaveDuringASingleCall,
                         ::testing::Values(SingleCallBy::TheMember, SingleCallBy::TheDispatcher),
                         [](const ::testing::TestParamInfo<SingleCallBy>& info) {
                           return info.param == SingleCallBy::TheMember ? std::string("TakenFromTheMember")
                                                                        : std::string("PlacedByTheDispatcher");
                         });

}  // namespace answer_match
