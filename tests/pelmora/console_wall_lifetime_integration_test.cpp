// The video wall's lifetime beside the console's calls, driven as the page
// drives it against the local PTT, web and media servers: a wall closed by
// the page, by itself or by the recall prompt is no call in progress and is
// disposed of; a wall that outlived its video call ends no other call; the
// SOS window is only for the video call an SOS question's OK starts; an
// unanswered video call is offered again as a temporary group call is.
#include <arpa/inet.h>

#include "media/session.h"
#include "media/transport/endpointpool.h"
#include "pelmora/video_wall.h"
#include "tests/pelmora/console_dialog_fixture.h"

namespace {

using namespace console_test;

constexpr uint32_t kVideoGroup = 7000;
constexpr uint32_t kMember = 2001;
constexpr uint32_t kGroup = 3001;
constexpr uint32_t kPing = 17;
constexpr uint32_t kGroupAction = 20;
constexpr uint32_t kVideoCallRequest = 1856;
constexpr uint32_t kGroupCallClose = 1872;

std::wstring Text(pelmora::LanguageMessage message) { return pelmora::LanguageTexts::Lookup(message, L""); }

class WallLifetime : public ConsoleDialog {
 protected:
  void SetUp() override {
    ConsoleDialog::SetUp();
    if (HasFatalFailure()) return;
    ptt_->SetNextTemporaryGroupId(kVideoGroup);
  }

  pelmora::CPanel* Wall() { return dialog_->VideoWall(); }
  bool WallShown() { return Wall() != nullptr && ui::headless::StateOf(Wall()->Id())->shown; }

  // The page's video call, answered by the server with a media server.
  void PlaceVideoCall(const std::string& members = "2001") {
    const size_t requests = Received(kVideoCallRequest).size();
    Call("m_video_call", {double(kUser), members});
    ASSERT_TRUE(WaitForCommand(kVideoCallRequest, requests + 1));
    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession() && dialog_->PeerId() >= kVideoGroup; }));
  }

  void JoinGroup3001() {
    ASSERT_EQ(Call("m_group_in", {double(kUser), std::to_string(kGroup)}), JsValue(true));
    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession() && dialog_->PeerId() == kGroup; }));
  }

  // What the console sent since the last ClearReceived, pings and markers left out.
  std::vector<uint32_t> Sent() {
    std::vector<uint32_t> out;
    for (const sim::ReceivedPacket& p : ptt_->Received()) {
      if (p.command != kMarkerCommand && p.command != kPing) out.push_back(p.command);
    }
    return out;
  }

  // The port of the one voice session the console has open (0: none or several).
  uint16_t SessionPort() {
    std::lock_guard<std::mutex> lock(media::MediaRegistryLock());
    if (media::SessionRegistry().size() != 1) return 0;
    return media::SessionRegistry().begin()->second->Endpoint()->BoundPort();
  }

  // A member's first voice packet of a talk in group.
  bool MemberTalks(uint32_t group, uint32_t ssrc) {
    const uint16_t port = SessionPort();
    if (port == 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sim::VoicePacket voice;
    voice.ssrc = ssrc;
    voice.talker_id = kMember;
    voice.peer_id = group;
    voice.sequence = 1;
    voice.timestamp = 5000;
    voice.payload.assign(40, 0);
    return media_->SendVoice(to, voice);
  }
};

// --- A wall that outlived its video call ------------------------------------------------

// The page's close of the video after a group join took the video call's
// place (once, or again after an earlier close whose wall still waits for
// its disposal): the wall goes alone, and the console stays in the group.
enum class CloseAfterJoin { JoinThenClose, CloseJoinClose };

std::string Name(CloseAfterJoin c) { return c == CloseAfterJoin::JoinThenClose ? "JoinThenClose" : "CloseJoinClose"; }
void PrintTo(CloseAfterJoin c, std::ostream* os) { *os << Name(c); }

class ClosingAFinishedWall : public WallLifetime, public ::testing::WithParamInterface<CloseAfterJoin> {};

TEST_P(ClosingAFinishedWall, EndsNoCallAndTheGroupIsStillHeard) {
  Open();
  Connect();
  PlaceVideoCall();
  if (GetParam() == CloseAfterJoin::CloseJoinClose) Call("m_CloseVideoWin");
  JoinGroup3001();
  ASSERT_NE(Wall(), nullptr);
  const int32_t key = dialog_->SessionKey();
  ASSERT_TRUE(PttServerCaughtUp());
  ptt_->ClearReceived();

  Call("m_CloseVideoWin");
  ui::headless::AdvanceBy(2000);
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Sent(), std::vector<uint32_t>{}) << "no temporary group close, no leave";
  EXPECT_EQ(Wall(), nullptr);
  EXPECT_EQ(dialog_->CallMode(), pelmora::kCallGroup);
  EXPECT_EQ(dialog_->PeerId(), kGroup);
  ASSERT_TRUE(dialog_->HasMediaSession());
  EXPECT_EQ(dialog_->SessionKey(), key);

  // The member's next talk in the group reaches the page.
  page_->ClearCalls();
  ASSERT_TRUE(MemberTalks(kGroup, 0x5150));
  ASSERT_TRUE(Pump([&] { return !PageCalls("uschatStaus").empty(); }));
  EXPECT_EQ(PageCalls("uschatStaus")[0].args,
            (std::vector<browser::ScriptArg>{int32_t(kMember), int32_t(pelmora::kCallGroup), int32_t(1)}));
}

INSTANTIATE_TEST_SUITE_P(Orders, ClosingAFinishedWall,
                         ::testing::Values(CloseAfterJoin::JoinThenClose, CloseAfterJoin::CloseJoinClose),
                         [](const ::testing::TestParamInfo<CloseAfterJoin>& info) { return Name(info.param); });

// --- A closed wall is no call in progress -------------------------------------------------

// A video call started while the closed wall waits for its disposal: the
// closed wall goes at once and the new call gets its own, which the old
// wall's disposal time does not touch. The page's call and the SOS
// question's OK alike.
enum class NewVideoCall { ThePagesCall, TheSosQuestionsOk };

std::string Name(NewVideoCall c) { return c == NewVideoCall::ThePagesCall ? "ThePagesCall" : "TheSosQuestionsOk"; }
void PrintTo(NewVideoCall c, std::ostream* os) { *os << Name(c); }

class VideoCallAfterAClose : public WallLifetime, public ::testing::WithParamInterface<NewVideoCall> {};

TEST_P(VideoCallAfterAClose, ReplacesTheClosedWallAtOnceWithoutABox) {
  Open();
  Connect();
  PlaceVideoCall();
  Call("m_CloseVideoWin");
  ASSERT_NE(Wall(), nullptr);
  const ui::WindowId closed = Wall()->Id();
  ui::headless::ClearMessageBoxes();
  ASSERT_TRUE(PttServerCaughtUp());
  ptt_->ClearReceived();

  if (GetParam() == NewVideoCall::ThePagesCall) {
    Call("m_video_call", {double(kUser), std::string("2002")});
  } else {
    ui::headless::ScriptMessageBox({ui::IDOK, 0, nullptr});
    ASSERT_TRUE(ptt_->PushSos(5005, "member", 1, 2, 3));
    ASSERT_TRUE(Pump([&] { return !ui::headless::MessageBoxes().empty() && ui::OpenMessageBoxCount() == 0; }));
    EXPECT_EQ(ui::headless::MessageBoxes()[0].text, Text(pelmora::LanguageMessage::SosCallRequest));
  }
  ASSERT_NE(Wall(), nullptr);
  const ui::WindowId opened = Wall()->Id();
  EXPECT_NE(opened, closed);
  EXPECT_FALSE(ui::headless::StateOf(closed).has_value()) << "the closed wall is gone";
  EXPECT_EQ(dialog_->VideoWallState(), pelmora::WallState::Open);
  EXPECT_TRUE(WallShown());
  EXPECT_EQ(ui::headless::StateOf(opened)->top_level, GetParam() == NewVideoCall::TheSosQuestionsOk);
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Received(kVideoCallRequest).size(), 1u);
  for (const auto& box : ui::headless::MessageBoxes()) {
    EXPECT_NE(box.text, Text(pelmora::LanguageMessage::VideoConferenceBusy));
  }

  ui::headless::AdvanceBy(2000);
  ASSERT_NE(Wall(), nullptr);
  EXPECT_EQ(Wall()->Id(), opened);
  EXPECT_TRUE(WallShown());
  EXPECT_TRUE(dialog_->VideoCallActive());
  EXPECT_TRUE(media::SuppressTalkerReports.load());
}

INSTANTIATE_TEST_SUITE_P(Starts, VideoCallAfterAClose,
                         ::testing::Values(NewVideoCall::ThePagesCall, NewVideoCall::TheSosQuestionsOk),
                         [](const ::testing::TestParamInfo<NewVideoCall>& info) { return Name(info.param); });

// While the page shows a video conference (page state 5) a closed wall
// refuses no group join, single or temporary group call.
TEST_F(WallLifetime, AClosedWallRefusesNoCallOfAVideoConferencePage) {
  Open();
  Connect();
  Call("m_CHeckVersion", {std::string("5")});
  PlaceVideoCall();
  Call("m_CloseVideoWin");
  ASSERT_NE(Wall(), nullptr);
  ui::headless::ClearMessageBoxes();
  ASSERT_TRUE(PttServerCaughtUp());
  ptt_->ClearReceived();

  JoinGroup3001();
  EXPECT_TRUE(ui::headless::MessageBoxes().empty());
  ASSERT_FALSE(Received(kGroupAction).empty());
  ptt::GroupUserActionReq join;
  ASSERT_TRUE(join.ParseFromString(Received(kGroupAction)[0].body));
  EXPECT_EQ(join.groupid(), kGroup);
  EXPECT_EQ(join.cmd(), 3u);
}

// --- Every end of a wall disposes of it ------------------------------------------------------

// The wall closed from outside (WM_CLOSE: the window manager's close): an
// ordinary wall, and one the page opened while an SOS question was open and
// then declined. Its call ends, the wall goes after the disposal time, and
// the next video call is placed.
enum class ClosedFromOutside { AnOrdinaryWall, AfterTheSosQuestionsCancel };

std::string Name(ClosedFromOutside c) {
  return c == ClosedFromOutside::AnOrdinaryWall ? "AnOrdinaryWall" : "AfterTheSosQuestionsCancel";
}
void PrintTo(ClosedFromOutside c, std::ostream* os) { *os << Name(c); }

class WallClosedFromOutside : public WallLifetime, public ::testing::WithParamInterface<ClosedFromOutside> {};

TEST_P(WallClosedFromOutside, IsDisposedOfAndTheNextVideoCallIsPlaced) {
  Open();
  Connect();
  if (GetParam() == ClosedFromOutside::AnOrdinaryWall) {
    PlaceVideoCall();
  } else {
    ui::headless::ScriptMessageBox({ui::IDCANCEL, 1000, [this] { Call("m_video_call", {double(kUser), std::string("2001")}); }});
    ASSERT_TRUE(ptt_->PushSos(5005, "member", 1, 2, 3));
    ASSERT_TRUE(Pump([&] { return !ui::headless::MessageBoxes().empty(); }));
    ui::headless::AdvanceBy(1000);  // the question's time open
    EXPECT_EQ(ui::OpenMessageBoxCount(), 0);
    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
    EXPECT_FALSE(dialog_->SosVideoPending());
  }
  ASSERT_NE(Wall(), nullptr);
  ASSERT_TRUE(PttServerCaughtUp());
  ptt_->ClearReceived();
  ui::headless::ClearMessageBoxes();

  Wall()->SendMessage(ui::WM_CLOSE);
  EXPECT_FALSE(dialog_->VideoCallActive());
  EXPECT_FALSE(dialog_->HasMediaSession());
  EXPECT_FALSE(WallShown());
  ui::headless::AdvanceBy(2000);
  EXPECT_EQ(Wall(), nullptr);
  EXPECT_FALSE(media::SuppressTalkerReports.load());
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Received(kGroupCallClose).size(), 1u);

  PlaceVideoCall("2002");
  EXPECT_TRUE(ui::headless::MessageBoxes().empty());
  EXPECT_TRUE(WallShown());
}

INSTANTIATE_TEST_SUITE_P(Walls, WallClosedFromOutside,
                         ::testing::Values(ClosedFromOutside::AnOrdinaryWall,
                                           ClosedFromOutside::AfterTheSosQuestionsCancel),
                         [](const ::testing::TestParamInfo<ClosedFromOutside>& info) { return Name(info.param); });

// --- The SOS window is the SOS question's -------------------------------------------------

// A video call the page places while an SOS question is open gets the wall
// of the page's pane count, whatever the dispatcher answers; the question's
// OK then finds that call's wall open and is refused as any second call.
TEST_F(WallLifetime, AVideoCallPlacedWhileAnSosQuestionIsOpenGetsTheWall) {
  const int answers[] = {ui::IDCANCEL, ui::IDOK};
  Open();
  Connect();
  for (const int answer : answers) {
    SCOPED_TRACE(answer == ui::IDOK ? "OK" : "Cancel");
    ui::headless::ClearMessageBoxes();
    ui::headless::ScriptMessageBox(
        {answer, 1000, [this] { Call("m_video_call", {double(kUser), std::string("2001;2002;2003;2004")}); }});
    ASSERT_TRUE(ptt_->PushSos(5005, "member", 1, 2, 3));
    ASSERT_TRUE(Pump([&] { return !ui::headless::MessageBoxes().empty(); }));
    ui::headless::AdvanceBy(1000);  // the question's time open
    EXPECT_EQ(ui::OpenMessageBoxCount(), 0);
    ASSERT_NE(Wall(), nullptr);
    EXPECT_FALSE(ui::headless::StateOf(Wall()->Id())->top_level);
    EXPECT_EQ(Wall()->TileCount(), 4);
    const auto boxes = ui::headless::MessageBoxes();
    if (answer == ui::IDOK) {
      ASSERT_EQ(boxes.size(), 2u);
      EXPECT_EQ(boxes[1].text, Text(pelmora::LanguageMessage::VideoConferenceBusy));
    } else {
      EXPECT_EQ(boxes.size(), 1u);
    }
    Call("m_CloseVideoWin");
    ui::headless::AdvanceBy(2000);
    ASSERT_EQ(Wall(), nullptr);
  }
}

// --- The recall prompt of an unanswered video call -----------------------------------------

// A video call that no member answered: after a temporary group call's time
// the recall prompt asks; OK places the same call again on the same wall,
// Cancel closes the video as the page's close does (what that sends is the
// other row). A call a member answered is not asked about.
enum class Recall { PromptOk, PromptCancel, ThePagesClose, MemberAnswered };

std::string Name(Recall r) {
  switch (r) {
    case Recall::PromptOk: return "PromptOk";
    case Recall::PromptCancel: return "PromptCancel";
    case Recall::ThePagesClose: return "ThePagesClose";
    case Recall::MemberAnswered: return "MemberAnswered";
  }
  return "?";
}
void PrintTo(Recall r, std::ostream* os) { *os << Name(r); }

class UnansweredVideoCall : public WallLifetime, public ::testing::WithParamInterface<Recall> {};

TEST_P(UnansweredVideoCall, IsOfferedAgainAfterATemporaryGroupCallsTime) {
  const Recall recall = GetParam();
  Open();
  Connect();
  if (recall == Recall::MemberAnswered) {
    PlaceVideoCall("2001;2002");
    ASSERT_TRUE(ptt_->PushGroupStatus(5, {{kMember, 2, kVideoGroup, 1}}));
    ASSERT_TRUE(Pump([&] { return std::get<double>(Call("m_canSpeak")) == 1; }));
  } else {
    // The server does not answer yet: no media server, no member.
    ptt_->HoldAnswers();
    Call("m_video_call", {double(kUser), std::string("2001;2002")});
  }
  ASSERT_NE(Wall(), nullptr);
  const ui::WindowId wall = Wall()->Id();
  ASSERT_TRUE(PttServerCaughtUp());
  ptt_->ClearReceived();
  ui::headless::ClearMessageBoxes();

  if (recall == Recall::ThePagesClose) {
    Call("m_CloseVideoWin");
  } else {
    ui::headless::AdvanceBy(32999);
    EXPECT_TRUE(ui::headless::MessageBoxes().empty());
    if (recall != Recall::MemberAnswered) {
      ui::headless::ScriptMessageBox({recall == Recall::PromptOk ? ui::IDOK : ui::IDCANCEL, 0, nullptr});
    }
    ui::headless::AdvanceBy(1);
  }
  ASSERT_TRUE(PttServerCaughtUp());
  const auto boxes = ui::headless::MessageBoxes();
  switch (recall) {
    case Recall::MemberAnswered:
      EXPECT_TRUE(boxes.empty());
      EXPECT_EQ(Sent(), std::vector<uint32_t>{});
      EXPECT_TRUE(WallShown());
      return;
    case Recall::ThePagesClose:
      EXPECT_TRUE(boxes.empty());
      break;
    case Recall::PromptOk:
    case Recall::PromptCancel:
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, Text(pelmora::LanguageMessage::RecallPrompt));
      EXPECT_EQ(boxes[0].type & ui::MB_TYPEMASK, ui::MB_OKCANCEL);
      EXPECT_EQ(boxes[0].language, 0x0409);
      EXPECT_EQ(boxes[0].owner, 0);
      break;
  }

  if (recall == Recall::PromptOk) {
    // The same members again, on the same wall; once the server answers
    // and a member answers, the stream opens.
    ASSERT_FALSE(Sent().empty());
    EXPECT_EQ(Sent().back(), kVideoCallRequest);
    EXPECT_EQ(Received(kVideoCallRequest).size(), 1u);
    ptt::CallGroupUserReq again;
    ASSERT_TRUE(again.ParseFromString(Received(kVideoCallRequest)[0].body));
    EXPECT_EQ(again.type(), 1u);
    EXPECT_EQ(again.calleds().string(), "2001;2002");
    ASSERT_NE(Wall(), nullptr);
    EXPECT_EQ(Wall()->Id(), wall);
    EXPECT_TRUE(WallShown());
    EXPECT_TRUE(dialog_->VideoCallActive());
    ptt_->ReleaseAnswers();
    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
    ASSERT_TRUE(ReceiveThreadCaughtUp());  // both answers handled
    ASSERT_TRUE(ptt_->PushGroupStatus(5, {{kMember, 2, dialog_->PeerId(), 1}}));
    ASSERT_TRUE(Pump([&] { return std::get<double>(Call("m_canSpeak")) == 1; }));
    ui::headless::AdvanceBy(1000);
    EXPECT_NE(dialog_->VideoStreamKey(), 0);
    // Answered now: the prompt does not come again.
    ui::headless::AdvanceBy(33000);
    EXPECT_EQ(ui::headless::MessageBoxes().size(), 1u);
    return;
  }
  // Cancel and the page's close: the call has no group yet, so nothing can
  // name it; the wall hidden, then disposed of; once the late answer names
  // the group, that group is closed, once; nothing asks again.
  EXPECT_EQ(Sent(), std::vector<uint32_t>{});
  EXPECT_FALSE(dialog_->VideoCallActive());
  EXPECT_FALSE(WallShown());
  ptt_->ReleaseAnswers();
  ASSERT_TRUE(WaitForCommand(kGroupCallClose, 1));
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Sent(), std::vector<uint32_t>{kGroupCallClose});
  ptt::UserCloseGroupCallReq close;
  ASSERT_TRUE(close.ParseFromString(Received(kGroupCallClose)[0].body));
  EXPECT_EQ(close.gid(), kVideoGroup);
  EXPECT_FALSE(dialog_->HasMediaSession());
  ui::headless::AdvanceBy(2000);
  EXPECT_EQ(Wall(), nullptr);
  ui::headless::AdvanceBy(33000);
  EXPECT_EQ(ui::headless::MessageBoxes().size(), boxes.size());
}

INSTANTIATE_TEST_SUITE_P(Answers, UnansweredVideoCall,
                         ::testing::Values(Recall::PromptOk, Recall::PromptCancel, Recall::ThePagesClose,
                                           Recall::MemberAnswered),
                         [](const ::testing::TestParamInfo<Recall>& info) { return Name(info.param); });

}  // namespace
