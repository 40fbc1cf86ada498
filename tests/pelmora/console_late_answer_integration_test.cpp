// Answers and partner statuses that reach the console after the call they
// were for has ended. The PTT server holds its answers back until the test
// releases them (a slow server), so an answer comes after the page's leave,
// hang-up or close, or after the partner refused; a partner's status is
// pushed after the hang-up. None of them opens a media session, lets the
// console talk or tells the page anything, and the next call is placed as
// ever. An answer for the call still being placed is taken, however late.
#include <set>

#include "tests/pelmora/console_dialog_fixture.h"

// A namespace of its own: the unity build joins this file with others that
// name their callee and groups alike.
namespace late_answer {

using namespace console_test;
using pelmora::LanguageMessage;

constexpr uint32_t kCallee = 2002;
constexpr uint32_t kTempGroup = 8000;

// The PTT server's command codes the tests count.
constexpr uint32_t kGroupAction = 20;
constexpr uint32_t kCallRequest = 1024;
constexpr uint32_t kPartnerStatusAck = 1031;
constexpr uint32_t kTempGroupRequest = 1856;

enum class Kind { Group, Single, Temporary };

// How the call ends before its answer comes.
enum class Ending { ThePageLeaves, ThePartnerRefuses };

struct LateAnswerCase {
  const char* name;
  Kind kind;
  Ending ending;
};

void PrintTo(const LateAnswerCase& c, std::ostream* os) { *os << c.name; }

const LateAnswerCase kLateAnswers[] = {
    {"AGroupJoinAnsweredAfterTheLeave", Kind::Group, Ending::ThePageLeaves},
    {"ASingleCallAnsweredAfterTheHangUp", Kind::Single, Ending::ThePageLeaves},
    {"ASingleCallAnsweredAfterThePartnerRefused", Kind::Single, Ending::ThePartnerRefuses},
    {"ATemporaryGroupCallAnsweredAfterItsClose", Kind::Temporary, Ending::ThePageLeaves},
};

int32_t PhaseOf(Kind kind) {
  switch (kind) {
    case Kind::Group:
      return pelmora::kCallGroup;
    case Kind::Single:
      return pelmora::kCallSingle;
    case Kind::Temporary:
      return pelmora::kCallTemporary;
  }
  return pelmora::kCallIdle;
}

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::Group:
      return "Group";
    case Kind::Single:
      return "Single";
    case Kind::Temporary:
      return "Temporary";
  }
  return "?";
}
void PrintTo(Kind kind, std::ostream* os) { *os << KindName(kind); }

uint32_t RequestOf(Kind kind) {
  switch (kind) {
    case Kind::Group:
      return kGroupAction;
    case Kind::Single:
      return kCallRequest;
    case Kind::Temporary:
      return kTempGroupRequest;
  }
  return 0;
}

class LateAnswer : public ConsoleDialog {
 protected:
  void SetUp() override {
    ConsoleDialog::SetUp();
    // The page's wait for a held answer ends by itself; it decides nothing
    // here, a short one only spares the time. Settings are fixed while the
    // workers run: set it before they start.
    pelmora::ConsoleSettings s = pelmora::CurrentConsoleSettings();
    s.answer_wait = 50ms;
    pelmora::SetConsoleSettings(s);
    ptt_->SetNextTemporaryGroupId(kTempGroup);
  }

  // Places the call as the page does; returns once its request was sent.
  void Place(Kind kind, const std::string& group = "100") {
    const size_t sent = Received(RequestOf(kind)).size();
    switch (kind) {
      case Kind::Group:
        Call("m_group_in", {double(kUser), group});
        break;
      case Kind::Single:
        Call("m_record_inone", {double(kUser), double(kCallee)});
        break;
      case Kind::Temporary:
        Call("m_temp_group_call", {double(kUser), std::string("2001;2002")});
        break;
    }
    ASSERT_TRUE(WaitForCommand(RequestOf(kind), sent + 1));
  }

  void EndCall(Kind kind, Ending ending) {
    if (ending == Ending::ThePartnerRefuses) {
      ASSERT_NO_FATAL_FAILURE(PushPartnerStatus(3));
      return;
    }
    switch (kind) {
      case Kind::Group:
        Call("m_group_out", {double(kUser)});
        break;
      case Kind::Single:
        Call("m_hang", {double(kUser), double(kCallee)});
        break;
      case Kind::Temporary:
        Call("m_temp_group_close", {double(kUser)});
        break;
    }
  }

  // A partner status, acted on: the console acknowledges it after it acted.
  void PushPartnerStatus(uint32_t status) {
    const size_t acks = Received(kPartnerStatusAck).size();
    ASSERT_TRUE(ptt_->PushPartnerStatus(kCallee, status, 1));
    ASSERT_TRUE(WaitForCommand(kPartnerStatusAck, acks + 1));
  }

  // Releases the answers held back and waits until the console handled them.
  void ReleaseAnswers() {
    ASSERT_GE(ptt_->ReleaseAnswers(), 1u);
    ASSERT_TRUE(ReceiveThreadCaughtUp());
  }

  size_t OpenSessions() {
    std::lock_guard<std::mutex> lock(media::MediaRegistryLock());
    return media::SessionRegistry().size();
  }

  // The talk key's refusal, as the dispatcher sees it in a box.
  std::wstring TalkKeyRefusal() {
    ui::headless::ClearMessageBoxes();
    Call("m_record_insome");
    const auto boxes = ui::headless::MessageBoxes();
    return boxes.size() == 1 ? boxes[0].text : L"(" + std::to_wstring(boxes.size()) + L" boxes)";
  }
  std::wstring Text(LanguageMessage message) { return pelmora::LanguageTexts::Lookup(message, dialog_->Language()); }

  // Ports the media server heard a session's heartbeat from.
  static std::set<uint16_t> HeartbeatPorts(const sim::MediaServer& server) {
    std::set<uint16_t> ports;
    for (const auto& d : server.Received()) {
      if (sim::IsMediaHeartbeat(d.bytes.data(), d.bytes.size())) ports.insert(d.source.sin_port);
    }
    return ports;
  }
};

class LateAnswerAfterTheEnd : public LateAnswer, public ::testing::WithParamInterface<LateAnswerCase> {};

TEST_P(LateAnswerAfterTheEnd, OpensNoSessionAndTheNextCallIsPlaced) {
  const LateAnswerCase& c = GetParam();
  Open();
  Connect();
  ptt_->HoldAnswers();
  ASSERT_NO_FATAL_FAILURE(Place(c.kind));
  ASSERT_NO_FATAL_FAILURE(EndCall(c.kind, c.ending));
  ASSERT_GE(ptt_->HeldAnswers(), 1u);
  const uint32_t peer = dialog_->PeerId();
  const int32_t phase = dialog_->CallMode();
  page_->ClearCalls();

  ASSERT_NO_FATAL_FAILURE(ReleaseAnswers());
  EXPECT_FALSE(dialog_->HasMediaSession());
  EXPECT_EQ(OpenSessions(), 0u);
  EXPECT_EQ(dialog_->CallMode(), phase);
  EXPECT_EQ(dialog_->PeerId(), peer);  // a temporary group's id stays unknown
  EXPECT_EQ(Call("m_canSpeak"), JsValue(0.0));
  EXPECT_TRUE(page_->Calls().empty());
  EXPECT_EQ(TalkKeyRefusal(), Text(c.ending == Ending::ThePartnerRefuses ? LanguageMessage::CallFailedOrRejected
                                                                    : LanguageMessage::NotOnlineOrNotInGroup));

  // The next call of the same kind is placed and answered as ever.
  ASSERT_NO_FATAL_FAILURE(Place(c.kind));
  ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
  EXPECT_EQ(dialog_->CallMode(), PhaseOf(c.kind));
  EXPECT_EQ(OpenSessions(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateAnswerAfterTheEnd, ::testing::ValuesIn(kLateAnswers),
                         [](const ::testing::TestParamInfo<LateAnswerCase>& info) { return info.param.name; });

class LateAnswerWhilePlaced : public LateAnswer, public ::testing::WithParamInterface<Kind> {};

// The page's wait ended before the answer came, but the call is still being
// placed: the answer sets it up.
TEST_P(LateAnswerWhilePlaced, SetsTheCallUp) {
  const Kind kind = GetParam();
  Open();
  Connect();
  ptt_->HoldAnswers();
  ASSERT_NO_FATAL_FAILURE(Place(kind));
  ASSERT_NO_FATAL_FAILURE(ReleaseAnswers());
  EXPECT_TRUE(dialog_->HasMediaSession());
  EXPECT_EQ(dialog_->CallMode(), PhaseOf(kind));
  if (kind == Kind::Temporary) {
    EXPECT_EQ(dialog_->PeerId(), kTempGroup);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LateAnswerWhilePlaced, ::testing::Values(Kind::Group, Kind::Single, Kind::Temporary),
                         [](const ::testing::TestParamInfo<Kind>& info) { return KindName(info.param); });

// Joined again to another group before the first join's answer came: that
// answer names the group left and is not the media server of the group joined.
TEST_F(LateAnswer, AJoinAnswerForTheGroupLeftIsNotTakenForTheNextGroup) {
  sim::MediaServer other(0);
  ASSERT_TRUE(other.Start());
  Open();
  Connect();
  ptt_->HoldAnswers();
  ASSERT_NO_FATAL_FAILURE(Place(Kind::Group, "100"));
  Call("m_group_out", {double(kUser)});
  ptt_->SetGroupMedia({sim::MediaIpValue("127.0.0.1"), other.Port()});
  ASSERT_NO_FATAL_FAILURE(Place(Kind::Group, "200"));
  ASSERT_NO_FATAL_FAILURE(ReleaseAnswers());
  ASSERT_TRUE(dialog_->HasMediaSession());
  EXPECT_EQ(dialog_->PeerId(), 200u);
  EXPECT_EQ(OpenSessions(), 1u);
  // The session is group 200's: its media server hears the heartbeat.
  EXPECT_TRUE(Pump([&] { return !HeartbeatPorts(other).empty(); }));
  other.Stop();
}

// --- A partner's status after the single call ended ----------------------------------

enum class Before { TheHangUp, ThePartnersEnd, AGroupJoined };

struct LateStatusCase {
  const char* name;
  Before before;
};

void PrintTo(const LateStatusCase& c, std::ostream* os) { *os << c.name; }

const LateStatusCase kLateStatuses[] = {
    {"AfterTheHangUp", Before::TheHangUp},
    {"AfterThePartnersEnd", Before::ThePartnersEnd},
    {"InAGroup", Before::AGroupJoined},
};

class LateStatus : public LateAnswer, public ::testing::WithParamInterface<LateStatusCase> {};

// A partner's "answered" that comes when no single call is in progress
// changes nothing: the console may not talk, the page hears nothing of it,
// and the next single call is placed.
TEST_P(LateStatus, AnAnsweredChangesNothingAndTheNextCallIsPlaced) {
  const LateStatusCase& c = GetParam();
  Open();
  Connect();
  switch (c.before) {
    case Before::TheHangUp:
      ASSERT_NO_FATAL_FAILURE(Place(Kind::Single));
      ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
      Call("m_hang", {double(kUser), double(kCallee)});
      break;
    case Before::ThePartnersEnd:
      ASSERT_NO_FATAL_FAILURE(Place(Kind::Single));
      ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
      ASSERT_NO_FATAL_FAILURE(PushPartnerStatus(1));
      break;
    case Before::AGroupJoined:
      JoinGroup("100");
      break;
  }
  const int32_t phase = dialog_->CallMode();
  const bool session = dialog_->HasMediaSession();
  page_->ClearCalls();

  ASSERT_NO_FATAL_FAILURE(PushPartnerStatus(2));
  ui::headless::RunUntilIdle();
  EXPECT_EQ(Call("m_canSpeak"), JsValue(0.0));
  EXPECT_TRUE(page_->Calls().empty());
  EXPECT_EQ(dialog_->CallMode(), phase);
  EXPECT_EQ(dialog_->HasMediaSession(), session);

  // A partner's end then ends no call either: a group goes on.
  ASSERT_NO_FATAL_FAILURE(PushPartnerStatus(1));
  ui::headless::RunUntilIdle();
  EXPECT_TRUE(page_->Calls().empty());
  EXPECT_EQ(dialog_->CallMode(), phase);
  EXPECT_EQ(dialog_->HasMediaSession(), session);

  const size_t calls = Received(kCallRequest).size();
  Call("m_record_inone", {double(kUser), double(kCallee)});
  ASSERT_TRUE(WaitForCommand(kCallRequest, calls + 1));
  ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
  EXPECT_EQ(dialog_->CallMode(), pelmora::kCallSingle);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateStatus, ::testing::ValuesIn(kLateStatuses),
                         [](const ::testing::TestParamInfo<LateStatusCase>& info) { return info.param.name; });

}  // namespace late_answer
