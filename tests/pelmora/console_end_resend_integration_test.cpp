// Every end of a call the console sends reaches the server on a network that
// loses datagrams: a hang-up, a leave, a temporary group call's close and a
// video call's close are sent again until the server answers them, and not
// once more after; a new call with the same member, a join of the same group
// or a group call the server gives the same id stops the resends of that
// end, so that a resend never ends a later call; and an answer to an end is
// never taken for the answer to a join or a call.
//
// The PTT server loses the first datagrams of an end (or its answers) on
// purpose. Time runs on the console's clock, the UI's virtual clock, moved by
// the test; the server answers in real time, and the test waits for each
// answer to be handed over before it lets the console's clock run on.
#include <string>

#include "tests/pelmora/console_dialog_fixture.h"

// A namespace of its own: the unity build joins this file with others that
// name their groups and members alike.
namespace end_resend {

using namespace console_test;

constexpr uint32_t kGroup = 3001;
constexpr uint32_t kOtherGroup = 3002;
constexpr uint32_t kMember = 2002;
constexpr uint32_t kOtherMember = 2003;
constexpr uint32_t kGroupCall = 900001;

enum class End { HangUp, Leave, GroupClose, VideoClose };

const char* EndName(End end) {
  switch (end) {
    case End::HangUp:
      return "HangUp";
    case End::Leave:
      return "Leave";
    case End::GroupClose:
      return "GroupClose";
    case End::VideoClose:
      return "VideoClose";
  }
  return "?";
}

// The request an end sends and the server's answer to it.
uint32_t EndCommand(End end) {
  switch (end) {
    case End::HangUp:
      return 1040;
    case End::Leave:
      return 20;
    case End::GroupClose:
    case End::VideoClose:
      return 1872;
  }
  return 0;
}
uint32_t AnswerCommand(End end) {
  switch (end) {
    case End::HangUp:
      return 1041;
    case End::Leave:
      return 21;
    case End::GroupClose:
    case End::VideoClose:
      return 1873;
  }
  return 0;
}
// How the end reads in DescribeRequest.
std::string EndRequest(End end) {
  switch (end) {
    case End::HangUp:
      return "hang up " + std::to_string(kMember);
    case End::Leave:
      return "leave " + std::to_string(kGroup);
    case End::GroupClose:
    case End::VideoClose:
      return "close group " + std::to_string(kGroupCall);
  }
  return "";
}
// A video call's close goes out twice: both copies are one end.
size_t Copies(End end) { return end == End::VideoClose ? 2 : 1; }

class ConsoleEndResend : public ConsoleDialog {
 protected:
  void SetUp() override {
    ConsoleDialog::SetUp();
    pelmora::ConsoleSettings s = pelmora::CurrentConsoleSettings();
    s.end_resend_first = std::chrono::milliseconds(pelmora::kFirstResendMs);
    pelmora::SetConsoleSettings(s);
    ptt_->SetNextTemporaryGroupId(kGroupCall);
  }

  // The call the end ends, set up with its media.
  void SetUpCall(End end) {
    switch (end) {
      case End::HangUp:
        CallMember(kMember);
        ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
        break;
      case End::Leave:
        JoinGroup(std::to_string(kGroup));
        break;
      case End::GroupClose:
        Call("m_temp_group_call", {double(kUser), std::string("2001;2002")});
        ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession() && dialog_->PeerId() == kGroupCall; }));
        break;
      case End::VideoClose:
        Call("m_video_call", {double(kUser), std::string("2002")});
        ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession() && dialog_->PeerId() == kGroupCall; }));
        break;
    }
  }

  // The page ends the call.
  void EndCall(End end) {
    switch (end) {
      case End::HangUp:
        Call("m_hang", {double(kUser), double(kMember)});
        break;
      case End::Leave:
        Call("m_group_out", {double(kUser)});
        break;
      case End::GroupClose:
        Call("m_temp_group_close", {double(kUser)});
        break;
      case End::VideoClose:
        Call("m_CloseVideoWin");
        break;
    }
  }

  // Every copy of the end sent so far, lost on the way or received.
  size_t EndsSent(End end) {
    size_t n = 0;
    std::vector<sim::ReceivedPacket> all = ptt_->Dropped();
    for (const auto& p : ptt_->Received()) all.push_back(p);
    for (const auto& p : all) n += DescribeRequest(p) == EndRequest(end) ? 1 : 0;
    return n;
  }
  size_t EndsReceived(End end) {
    size_t n = 0;
    for (const auto& p : ptt_->Received()) n += DescribeRequest(p) == EndRequest(end) ? 1 : 0;
    return n;
  }

  // Once true, the answers the server sent so far were handed over and
  // acted on, and the console's ends that wait are those left unanswered.
  bool AnswersActedOn() { return ReceiveThreadCaughtUp(); }

  // The console's clock runs on beyond every resend (the last goes 16.5 s
  // after the end) and short of the recall prompts of the calls placed
  // meanwhile; then, once every datagram it sent has reached the server, how
  // many copies of end went out.
  size_t SentAfterAWhile(End end, int64_t ms = 20000) {
    ui::headless::AdvanceBy(ms);
    EXPECT_TRUE(PttServerCaughtUp());
    return EndsSent(end);
  }
};

// --- An end the network loses is sent again until answered ----------------------------

struct LossCase {
  End end;
  bool answer_lost;  // the end arrives and its answer is lost; else the end is lost
};

std::string LossCaseText(const LossCase& c) {
  return std::string(EndName(c.end)) + (c.answer_lost ? "AnswerLost" : "Lost");
}
void PrintTo(const LossCase& c, std::ostream* os) { *os << LossCaseText(c); }
std::string LossCaseName(const ::testing::TestParamInfo<LossCase>& info) { return LossCaseText(info.param); }

class AnEndTheNetworkLoses : public ConsoleEndResend, public ::testing::WithParamInterface<LossCase> {};

TEST_P(AnEndTheNetworkLoses, IsSentAgainUntilTheServerAnswersAndThenNoMore) {
  const LossCase& c = GetParam();
  Open();
  Connect();
  SetUpCall(c.end);
  const size_t copies = Copies(c.end);
  if (c.answer_lost) {
    ptt_->LoseNextAnswers(AnswerCommand(c.end), copies);
  } else {
    ptt_->LoseNextReceived(EndCommand(c.end), copies);
  }
  EndCall(c.end);
  EXPECT_EQ(dialog_->CallMode(), pelmora::kCallIdle);
  EXPECT_FALSE(dialog_->HasMediaSession());
  ASSERT_TRUE(Pump([&] { return EndsSent(c.end) == copies; }));
  ASSERT_TRUE(AnswersActedOn());
  EXPECT_EQ(dialog_->UnansweredEnds(), 1u);

  // Half a second on, the end goes out again, as it went, and reaches the server.
  ui::headless::AdvanceBy(500);
  ASSERT_TRUE(Pump([&] { return EndsSent(c.end) == 2 * copies; }));
  EXPECT_EQ(EndsReceived(c.end), c.answer_lost ? 2 * copies : copies);
  ASSERT_TRUE(Pump([&] { return dialog_->UnansweredEnds() == 0; }));

  // Answered: never sent again, and the call stays ended.
  EXPECT_EQ(SentAfterAWhile(c.end), 2 * copies);
  EXPECT_EQ(dialog_->CallMode(), pelmora::kCallIdle);
  EXPECT_FALSE(dialog_->HasMediaSession());
}

INSTANTIATE_TEST_SUITE_P(Ends, AnEndTheNetworkLoses,
                         ::testing::Values(LossCase{End::HangUp, false}, LossCase{End::HangUp, true},
                                           LossCase{End::Leave, false}, LossCase{End::Leave, true},
                                           LossCase{End::GroupClose, false}, LossCase{End::GroupClose, true},
                                           LossCase{End::VideoClose, false}, LossCase{End::VideoClose, true}),
                         LossCaseName);

TEST_F(ConsoleEndResend, AnEndNobodyAnswersIsSentAFewTimesOnlyWithinAFewSeconds) {
  Open();
  Connect();
  SetUpCall(End::HangUp);
  ptt_->LoseNextReceived(EndCommand(End::HangUp), 100);
  EndCall(End::HangUp);
  // Within 2 s of the hang-up it went out three times (at 0, 0.5 and 1.5 s).
  ui::headless::AdvanceBy(2000);
  EXPECT_TRUE(Pump([&] { return EndsSent(End::HangUp) == 3; }));
  // Five resends in all, then it is given up.
  EXPECT_EQ(SentAfterAWhile(End::HangUp, 40000), 6u);
  EXPECT_EQ(dialog_->UnansweredEnds(), 0u);
}

// --- A start stops the resends of what it names ------------------------------------------

enum class Start { CallTheMember, CallAnother, TakeTheMembersCall, GroupCallWithTheMember, JoinTheGroup,
                   JoinAnother, GroupCallGivenTheId, GroupCallGivenAnotherId };

struct StartCase {
  const char* name;
  End end;
  Start start;
  bool stops;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

const StartCase kStartCases[] = {
    {"ACallWithTheMemberStopsTheHangUp", End::HangUp, Start::CallTheMember, true},
    {"ACallWithAnotherGoesOnWithIt", End::HangUp, Start::CallAnother, false},
    {"TakingTheMembersCallStopsTheHangUp", End::HangUp, Start::TakeTheMembersCall, true},
    {"AGroupCallWithTheMemberStopsTheHangUp", End::HangUp, Start::GroupCallWithTheMember, true},
    {"AJoinOfTheGroupStopsTheLeave", End::Leave, Start::JoinTheGroup, true},
    {"AJoinOfAnotherGroupGoesOnWithIt", End::Leave, Start::JoinAnother, false},
    {"AGroupCallGivenTheClosedIdStopsTheClose", End::GroupClose, Start::GroupCallGivenTheId, true},
    {"AGroupCallGivenAnotherIdGoesOnWithIt", End::GroupClose, Start::GroupCallGivenAnotherId, false},
};

class AStartAfterALostEnd : public ConsoleEndResend, public ::testing::WithParamInterface<StartCase> {};

TEST_P(AStartAfterALostEnd, StopsItsResendsOnlyWhenItNamesWhatTheEndEnded) {
  const StartCase& c = GetParam();
  Open();
  Connect();
  SetUpCall(c.end);
  // The end is lost; what follows it reaches the server.
  ptt_->LoseNextReceived(EndCommand(c.end), 1);
  EndCall(c.end);
  ASSERT_TRUE(Pump([&] { return EndsSent(c.end) == 1; }));
  switch (c.start) {
    case Start::CallTheMember:
      CallMember(kMember);
      break;
    case Start::CallAnother:
      CallMember(kOtherMember);
      break;
    case Start::TakeTheMembersCall:
      ASSERT_TRUE(ptt_->PushIncomingCall(kMember, media_address_));
      ASSERT_TRUE(WaitForCommand(1028));
      ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
      break;
    case Start::GroupCallWithTheMember:
      ptt_->SetNextTemporaryGroupId(kGroupCall + 1);
      Call("m_temp_group_call", {double(kUser), std::string("2001;2002")});
      break;
    case Start::JoinTheGroup:
      JoinGroup(std::to_string(kGroup));
      break;
    case Start::JoinAnother:
      JoinGroup(std::to_string(kOtherGroup));
      break;
    case Start::GroupCallGivenTheId:
    case Start::GroupCallGivenAnotherId:
      ptt_->SetNextTemporaryGroupId(c.start == Start::GroupCallGivenTheId ? kGroupCall : kGroupCall + 1);
      Call("m_temp_group_call", {double(kUser), std::string("2004;2005")});
      ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
      break;
  }
  ASSERT_TRUE(AnswersActedOn());
  const pelmora::CallState call = dialog_->CurrentCall();
  if (c.stops) {
    EXPECT_EQ(SentAfterAWhile(c.end), 1u);
  } else {
    ASSERT_GE(SentAfterAWhile(c.end), 2u);
    // The resend that reached the server was answered, and ended only what it named.
    ASSERT_TRUE(Pump([&] { return dialog_->UnansweredEnds() == 0; }));
  }
  // The new call goes on.
  EXPECT_EQ(dialog_->CurrentCall().id, call.id);
  EXPECT_EQ(dialog_->CurrentCall().kind, call.kind);
}

INSTANTIATE_TEST_SUITE_P(Starts, AStartAfterALostEnd, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// --- An answer to an end sets up nothing ---------------------------------------------------

enum class Awaited { JoinOfTheGroup, SingleCall, GroupCall };

struct StrayCase {
  const char* name;
  Awaited awaited;
  uint32_t command;  // of the answer to an end that comes meanwhile
};

void PrintTo(const StrayCase& c, std::ostream* os) { *os << c.name; }

std::string LeaveAnswerWithMedia(const sim::MediaAddress& media) {
  ptt::GroupUserActionRep rep;
  rep.mutable_baseresponse()->set_ret(0);
  rep.mutable_baseresponse()->mutable_errmsg()->set_string("0");
  rep.set_cmd(4);
  rep.set_groupid(kGroup);
  rep.set_mediaip(media.ip);
  rep.set_mediaport(media.port);
  return rep.SerializeAsString();
}

std::string HangUpAnswer() {
  ptt::UserCloseCallRep rep;
  rep.mutable_baseresponse()->set_ret(0);
  rep.mutable_baseresponse()->mutable_errmsg()->set_string("0");
  return rep.SerializeAsString();
}

std::string CloseAnswer() {
  ptt::UserCloseGroupCallRep rep;
  rep.mutable_baseresponse()->set_ret(0);
  rep.mutable_baseresponse()->mutable_errmsg()->set_string("0");
  rep.set_gid(kGroupCall);
  return rep.SerializeAsString();
}

const StrayCase kStrayCases[] = {
    {"ALeavesAnswerNamingAMediaServerDuringTheJoinOfItsGroup", Awaited::JoinOfTheGroup, 21},
    {"AHangUpsAnswerDuringASingleCall", Awaited::SingleCall, 1041},
    {"ACloseAnswerDuringAGroupCall", Awaited::GroupCall, 1873},
};

class AnAnswerToAnEnd : public ConsoleEndResend, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(AnAnswerToAnEnd, IsNeverTakenForTheAnswerOfAJoinOrACall) {
  const StrayCase& c = GetParam();
  Open();
  Connect();
  // The request waits for its answer, which the server holds back.
  ptt_->HoldAnswers();
  switch (c.awaited) {
    case Awaited::JoinOfTheGroup:
      Call("m_group_in", {double(kUser), std::to_string(kGroup)});
      break;
    case Awaited::SingleCall:
      Call("m_record_inone", {double(kUser), double(kMember)});
      break;
    case Awaited::GroupCall:
      Call("m_temp_group_call", {double(kUser), std::string("2001;2002")});
      break;
  }
  ASSERT_EQ(dialog_->CurrentCall().progress, pelmora::CallProgress::Placing);
  const std::string body = c.command == 21 ? LeaveAnswerWithMedia(media_address_)
                           : c.command == 1041 ? HangUpAnswer()
                                               : CloseAnswer();
  ASSERT_TRUE(ptt_->Push(c.command, body));
  ASSERT_TRUE(AnswersActedOn());
  EXPECT_EQ(dialog_->CurrentCall().progress, pelmora::CallProgress::Placing);
  EXPECT_FALSE(dialog_->CurrentCall().answered);
  EXPECT_FALSE(dialog_->HasMediaSession());

  // Its own answer sets it up.
  ptt_->ReleaseAnswers();
  ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
  EXPECT_EQ(dialog_->CurrentCall().progress, pelmora::CallProgress::Current);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnAnswerToAnEnd, ::testing::ValuesIn(kStrayCases),
                         [](const ::testing::TestParamInfo<StrayCase>& info) { return info.param.name; });

}  // namespace end_resend
