// Every page action, box and timer acts only on the call it belongs to:
// - the page's ends of a call (hang-up, temporary close, close video, leave)
//   act only on a current call of their kind, the hang-up only on its
//   partner, and leave any other call whole;
// - a recall prompt answered after its call ended or was replaced does
//   nothing, and closes itself when its call ends; its timer belongs to its
//   call, and a new call's prompt comes all the same;
// - an SOS's video question ends only on its own answer or a newer SOS.
#include <string>
#include <vector>

#include "pelmora/video_wall.h"
#include "tests/pelmora/console_dialog_fixture.h"

// A namespace of its own: the unity build joins this file with others that
// name their members and groups alike.
namespace call_identity {

using namespace console_test;

constexpr uint32_t kGroup = 3001;
constexpr uint32_t kPartner = 2001;
constexpr uint32_t kOther = 2002;
constexpr uint32_t kCaller = 2003;
constexpr uint32_t kTempGroup = 8000;

class CallIdentity : public ConsoleDialog {
 protected:
  void SetUp() override {
    ConsoleDialog::SetUp();
    pelmora::ConsoleSettings s = pelmora::CurrentConsoleSettings();
    s.answer_wait = 50ms;
    pelmora::SetConsoleSettings(s);
    ptt_->SetNextTemporaryGroupId(kTempGroup);
  }

  bool Current(int32_t mode) { return dialog_->HasMediaSession() && dialog_->CallMode() == mode; }
};

// --- The page's ends of a call --------------------------------------------------------

enum class Kind { Group, SingleCall, TemporaryGroupCall, VideoCall };
enum class End { HangUpThePartner, HangUpAnotherMember, TemporaryClose, CloseVideo, Leave };

struct EndCase {
  const char* name;
  Kind kind;
  End end;
  std::vector<std::string> sent;  // empty: the call goes on untouched
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

const EndCase kEndCases[] = {
    {"GroupHangUpThePartner", Kind::Group, End::HangUpThePartner, {}},
    {"GroupTemporaryClose", Kind::Group, End::TemporaryClose, {}},
    {"GroupCloseVideo", Kind::Group, End::CloseVideo, {}},
    {"GroupLeave", Kind::Group, End::Leave, {"leave 3001"}},
    {"SingleCallHangUpThePartner", Kind::SingleCall, End::HangUpThePartner, {"hang up 2001"}},
    {"SingleCallHangUpAnotherMember", Kind::SingleCall, End::HangUpAnotherMember, {}},
    {"SingleCallTemporaryClose", Kind::SingleCall, End::TemporaryClose, {}},
    {"SingleCallCloseVideo", Kind::SingleCall, End::CloseVideo, {}},
    {"SingleCallLeave", Kind::SingleCall, End::Leave, {}},
    {"TemporaryGroupCallHangUpThePartner", Kind::TemporaryGroupCall, End::HangUpThePartner, {}},
    {"TemporaryGroupCallTemporaryClose", Kind::TemporaryGroupCall, End::TemporaryClose, {"close group 8000"}},
    {"TemporaryGroupCallCloseVideo", Kind::TemporaryGroupCall, End::CloseVideo, {}},
    {"TemporaryGroupCallLeave", Kind::TemporaryGroupCall, End::Leave, {}},
    {"VideoCallHangUpThePartner", Kind::VideoCall, End::HangUpThePartner, {}},
    {"VideoCallTemporaryClose", Kind::VideoCall, End::TemporaryClose, {"close group 8000"}},
    {"VideoCallCloseVideo", Kind::VideoCall, End::CloseVideo, {"close group 8000", "close group 8000"}},
    {"VideoCallLeave", Kind::VideoCall, End::Leave, {}},
};

class PageEnd : public CallIdentity, public ::testing::WithParamInterface<EndCase> {
 protected:
  // Sets the call of kind up, with its partner or members answered.
  void Start(Kind kind) {
    switch (kind) {
      case Kind::Group:
        JoinGroup(std::to_string(kGroup));
        return;
      case Kind::SingleCall:
        ASSERT_NO_FATAL_FAILURE(CallMember(kPartner));
        ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
        ASSERT_NO_FATAL_FAILURE(PushPartnerStatus(kPartner, 2));
        return;
      case Kind::TemporaryGroupCall:
        Call("m_temp_group_call", {double(kUser), std::string("2001;2002")});
        break;
      case Kind::VideoCall:
        Call("m_video_call", {double(kUser), std::string("2001")});
        break;
    }
    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
    ASSERT_TRUE(ptt_->PushGroupStatus(5, {{kPartner, 2, kTempGroup, 1}}));
    ASSERT_TRUE(Pump([&] { return std::get<double>(Call("m_canSpeak")) == 1; }));
  }

  void Do(End end) {
    switch (end) {
      case End::HangUpThePartner:
        Call("m_hang", {double(kUser), double(kPartner)});
        break;
      case End::HangUpAnotherMember:
        Call("m_hang", {double(kUser), double(kOther)});
        break;
      case End::TemporaryClose:
        Call("m_temp_group_close", {double(kUser)});
        break;
      case End::CloseVideo:
        Call("m_CloseVideoWin");
        break;
      case End::Leave:
        Call("m_group_out", {double(kUser)});
        break;
    }
  }
};

// Each end acts only on a current call of its kind (the hang-up on its
// partner); on any other call it sends nothing and the call goes on.
TEST_P(PageEnd, ActsOnlyOnACallOfItsKind) {
  const EndCase& c = GetParam();
  Open();
  Connect();
  ASSERT_NO_FATAL_FAILURE(Start(c.kind));
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  const int32_t mode = dialog_->CallMode();
  const uint32_t peer = dialog_->PeerId();
  const JsValue can_speak = Call("m_canSpeak");
  ptt_->ClearReceived();

  Do(c.end);
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Requests(), c.sent);
  if (c.sent.empty()) {
    EXPECT_TRUE(Current(mode));
    EXPECT_EQ(dialog_->PeerId(), peer);
    EXPECT_EQ(Call("m_canSpeak"), can_speak);
  } else {
    EXPECT_FALSE(dialog_->HasMediaSession());
    EXPECT_EQ(dialog_->CallMode(), pelmora::kCallIdle);
    EXPECT_FALSE(dialog_->VideoCallActive());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PageEnd, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// A hang-up in a video call leaves it whole: the group joined after it
// closes the video call once (twice, as every video close), the page's close
// of the video then closes only the wall, and the group is heard.
TEST_F(CallIdentity, AHangUpInAVideoCallLeavesItForTheNextCallToClose) {
  Open();
  Connect();
  Call("m_video_call", {double(kUser), std::string("2001")});
  ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
  Call("m_hang", {double(kUser), double(kPartner)});
  JoinGroup(std::to_string(kGroup));
  Call("m_CloseVideoWin");
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Requests(), (std::vector<std::string>{"group call 2001", "close group 8000", "close group 8000",
                                                  "join 3001"}));
  EXPECT_TRUE(Current(pelmora::kCallGroup));
  EXPECT_EQ(dialog_->PeerId(), kGroup);
  EXPECT_FALSE(dialog_->VideoCallActive());
}

// --- The recall prompts ------------------------------------------------------------------

enum class Meanwhile { TheGroupIsJoined, AVideoCallIsPlaced, AMemberCallsInAndHangsUp, TheCallIsAnswered };

struct PromptCase {
  const char* name;
  bool group_call;  // the prompt of a temporary group call, else of a single call
  Meanwhile meanwhile;
  std::vector<std::string> sent;
};
void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

const PromptCase kPromptCases[] = {
    {"SingleCallThenTheGroupIsJoined", false, Meanwhile::TheGroupIsJoined, {"call 2002", "hang up 2002", "join 3001"}},
    {"SingleCallThenAVideoCallIsPlaced", false, Meanwhile::AVideoCallIsPlaced,
     {"call 2002", "hang up 2002", "group call 2001"}},
    {"SingleCallThenAMemberCallsInAndHangsUp", false, Meanwhile::AMemberCallsInAndHangsUp,
     {"call 2002", "hang up 2002", "take call of 2003", "hang up 2003"}},
    {"TemporaryGroupCallThenTheGroupIsJoined", true, Meanwhile::TheGroupIsJoined,
     {"group call 2001;2002", "join 3001"}},
    {"SingleCallThenItIsAnswered", false, Meanwhile::TheCallIsAnswered, {"call 2002"}},
    {"TemporaryGroupCallThenAMemberAnswers", true, Meanwhile::TheCallIsAnswered, {"group call 2001;2002"}},
};

class RecallPrompt : public CallIdentity, public ::testing::WithParamInterface<PromptCase> {};

// The prompt of an unanswered call is open while the page (or a member)
// puts another call in its place, or the call is answered; its OK then does
// nothing to the call that is current, and the box closes itself as soon as
// it asks nothing any more.
TEST_P(RecallPrompt, AnsweredAfterItsCallWasReplacedOrAnsweredDoesNothing) {
  const PromptCase& c = GetParam();
  const bool answered = c.meanwhile == Meanwhile::TheCallIsAnswered;
  Open();
  Connect();
  // A single call's answer comes while its prompt is open; a temporary
  // group call is answered at once, and a member answers while its prompt is.
  if (!answered) {
    ptt_->SetSilent(true);
  } else if (!c.group_call) {
    ptt_->HoldAnswers();
  }
  if (c.group_call) {
    Call("m_temp_group_call", {double(kUser), std::string("2001;2002")});
  } else {
    ASSERT_NO_FATAL_FAILURE(CallMember(kOther));
  }
  ASSERT_TRUE(PttServerCaughtUp());
  ptt_->SetSilent(false);
  bool closed_by_its_call = false;
  ui::headless::ScriptMessageBox({ui::IDOK, 5000, [&] {
                                    const ui::MessageBoxId box = ui::headless::MessageBoxes().back().id;
                                    switch (c.meanwhile) {
                                      case Meanwhile::TheGroupIsJoined:
                                        Call("m_group_in", {double(kUser), std::to_string(kGroup)});
                                        break;
                                      case Meanwhile::AVideoCallIsPlaced:
                                        Call("m_video_call", {double(kUser), std::string("2001")});
                                        break;
                                      case Meanwhile::AMemberCallsInAndHangsUp:
                                        ASSERT_TRUE(ptt_->PushIncomingCall(kCaller, media_address_));
                                        ASSERT_TRUE(Pump([&] { return dialog_->PeerId() == kCaller; }));
                                        ASSERT_NO_FATAL_FAILURE(PushPartnerStatus(kCaller, 1));
                                        break;
                                      case Meanwhile::TheCallIsAnswered:
                                        if (c.group_call) {
                                          ASSERT_TRUE(ptt_->PushGroupStatus(5, {{kPartner, 2, kTempGroup, 1}}));
                                          ASSERT_TRUE(Pump([&] { return std::get<double>(Call("m_canSpeak")) == 1; }));
                                        } else {
                                          ASSERT_EQ(ptt_->ReleaseAnswers(), 1u);
                                          ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
                                        }
                                        break;
                                    }
                                    ui::headless::RunUntilIdle();
                                    // Still open, it is answered OK now.
                                    closed_by_its_call = !ui::EndMessageBoxById(box, ui::IDOK);
                                  }});
  ui::headless::AdvanceBy(c.group_call ? 33000 : 10000);
  ASSERT_TRUE(Pump([&] { return ui::OpenMessageBoxCount() == 0; }));
  ui::headless::RunUntilIdle();
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  EXPECT_TRUE(closed_by_its_call);
  ASSERT_EQ(ui::headless::MessageBoxes().size(), 1u);
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Requests(), c.sent);
  switch (c.meanwhile) {
    case Meanwhile::TheGroupIsJoined:
      EXPECT_TRUE(Current(pelmora::kCallGroup));
      EXPECT_EQ(dialog_->PeerId(), kGroup);
      break;
    case Meanwhile::AVideoCallIsPlaced:
      EXPECT_TRUE(dialog_->VideoCallActive());
      EXPECT_EQ(dialog_->PeerId(), kTempGroup);
      break;
    case Meanwhile::AMemberCallsInAndHangsUp:
      EXPECT_FALSE(dialog_->HasMediaSession());
      break;
    case Meanwhile::TheCallIsAnswered:
      EXPECT_TRUE(dialog_->HasMediaSession());
      EXPECT_EQ(dialog_->PeerId(), c.group_call ? kTempGroup : kOther);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecallPrompt, ::testing::ValuesIn(kPromptCases),
                         [](const ::testing::TestParamInfo<PromptCase>& info) { return info.param.name; });

// The page closes an unanswered video call while its recall prompt is open
// and places a new one: the old prompt's Cancel ends nothing of the new
// call, whose own timer still brings its own prompt.
TEST_F(CallIdentity, AnOldVideoRecallPromptLeavesTheNewVideoCallAndItsTimer) {
  Open();
  Connect();
  ptt_->SetSilent(true);
  Call("m_video_call", {double(kUser), std::string("2001")});
  ui::headless::ScriptMessageBox({ui::IDCANCEL, 2000, [&] {
                                    Call("m_CloseVideoWin");
                                    ui::headless::AdvanceBy(2000);  // the closed wall goes
                                    Call("m_video_call", {double(kUser), std::string("2003")});
                                  }});
  ui::headless::AdvanceBy(33000);
  ASSERT_TRUE(Pump([&] { return ui::OpenMessageBoxCount() == 0; }));
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Requests(), (std::vector<std::string>{"group call 2001", "group call 2003"}));
  EXPECT_TRUE(dialog_->VideoCallActive());
  EXPECT_EQ(dialog_->VideoWallState(), pelmora::WallState::Open);

  // The new call's 33 s pass: its own prompt comes.
  ui::headless::ClearMessageBoxes();
  ui::headless::ScriptMessageBox({ui::IDCANCEL, 0, nullptr});
  ui::headless::AdvanceBy(33000);
  ASSERT_TRUE(Pump([&] { return ui::OpenMessageBoxCount() == 0; }));
  EXPECT_EQ(ui::headless::MessageBoxes().size(), 1u);
}

// --- The SOS video question ---------------------------------------------------------------

// A video call placed and closed while an SOS's video question is open
// leaves the question open; its OK then opens the SOS's video.
TEST_F(CallIdentity, AnSosVideoQuestionOutlivesAnUnrelatedVideoCall) {
  Open();
  Connect();
  ui::headless::ScriptMessageBox({ui::IDOK, 5000, [&] {
                                    Call("m_video_call", {double(kUser), std::string("2001")});
                                    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
                                    Call("m_CloseVideoWin");
                                  }});
  ASSERT_TRUE(ptt_->PushSos(kCaller, "member", 1, 2, 3));
  ASSERT_TRUE(Pump([&] { return !ui::headless::MessageBoxes().empty(); }));
  ui::headless::AdvanceBy(5000);  // the question's time open
  EXPECT_EQ(ui::OpenMessageBoxCount(), 0);
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Requests(), (std::vector<std::string>{"group call 2001", "close group 8000", "close group 8000",
                                                  "group call 2003"}));
  EXPECT_TRUE(dialog_->VideoCallActive());
  ASSERT_NE(dialog_->VideoWall(), nullptr);
  EXPECT_EQ(ui::headless::StateOf(dialog_->VideoWall()->Id())->title, L"sos alarm video");
}

}  // namespace call_identity
