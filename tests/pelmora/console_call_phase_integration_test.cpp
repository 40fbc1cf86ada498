// The call phase each page method and each server event leaves behind, with
// the words beside it (the kind of call last started, the incoming-call
// word, whether the console may talk, the media session) and the phases it
// passes through on the way, as the console logs them. Driven as the page
// and the PTT server drive the console, one case per starting call and step.
#include <mutex>
#include <string_view>

#include "platform/sys/log.h"
#include "tests/pelmora/console_dialog_fixture.h"

namespace {

using namespace console_test;
using pelmora::LanguageMessage;

constexpr uint32_t kCallee = 2002;
constexpr uint32_t kCaller = 3003;

// The call the console is in before the step.
enum class Start { NoCall, Group, AnsweredSingleCall, TemporaryGroupCall, IncomingCall };

// What happens to it.
enum class Step {
  GroupIn,
  GroupOut,
  SingleCall,
  HangUp,
  TemporaryGroupCall,
  TemporaryGroupClose,
  PartnerAnswered,
  PartnerStatus1,
  PartnerStatus7,
  PartnerStatus3,
  IncomingCall,
};

struct PhaseCase {
  const char* name;
  Start start;
  Step step;
  int32_t phase;                 // CallMode afterwards
  int32_t call_type;             // CallTypeGlobal afterwards
  bool incoming;                 // IncomingCallActive afterwards
  bool can_speak;                // m_canSpeak afterwards
  bool session;                  // a media session afterwards
  std::vector<std::string> path;  // the phase changes logged by the step, in order
  // What the talk key answers afterwards; none: not pressed (the console talks).
  std::optional<LanguageMessage> talk_key;
};

void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kNone = "no call";
constexpr const char* kSingle = "single call";
constexpr const char* kGroup = "group";
constexpr const char* kTemporary = "temporary group or video call";

std::string Change(const char* from, const char* to) { return std::string(from) + " -> " + to; }

const PhaseCase kCases[] = {
    {"JoinAGroup", Start::NoCall, Step::GroupIn, pelmora::kCallGroup, pelmora::kCallGroup, false, false, true,
     {Change(kNone, kGroup)}, std::nullopt},
    {"LeaveTheGroup", Start::Group, Step::GroupOut, pelmora::kCallIdle, pelmora::kCallGroup, false, false, false,
     {Change(kGroup, kNone)}, LanguageMessage::NotOnlineOrNotInGroup},
    {"PlaceASingleCall", Start::NoCall, Step::SingleCall, pelmora::kCallSingle, pelmora::kCallSingle, false, false,
     true, {Change(kNone, kSingle)}, LanguageMessage::CallFailedOrRejected},
    // Placing a call leaves the group first.
    {"PlaceASingleCallFromTheGroup", Start::Group, Step::SingleCall, pelmora::kCallSingle, pelmora::kCallSingle,
     false, false, true, {Change(kGroup, kNone), Change(kNone, kSingle)}, LanguageMessage::CallFailedOrRejected},
    // While the partner has answered, the page's call again is ignored.
    {"PlaceTheAnsweredCallAgain", Start::AnsweredSingleCall, Step::SingleCall, pelmora::kCallSingle,
     pelmora::kCallSingle, false, true, true, {}, std::nullopt},
    // A partner's answer without a single call in progress changes nothing.
    {"AnAnswerWithoutACall", Start::NoCall, Step::PartnerAnswered, pelmora::kCallIdle, -1, false, false, false, {},
     LanguageMessage::NotOnlineOrNotInGroup},
    {"HangUp", Start::AnsweredSingleCall, Step::HangUp, pelmora::kCallIdle, pelmora::kCallSingle, false, false,
     false, {Change(kSingle, kNone)}, LanguageMessage::NotOnlineOrNotInGroup},
    // The partner's end hangs up and then sets the single call again: the
    // talk key then says the call failed, not that the console is offline.
    {"ThePartnerHangsUp", Start::AnsweredSingleCall, Step::PartnerStatus1, pelmora::kCallSingle,
     pelmora::kCallSingle, false, false, false, {Change(kSingle, kNone), Change(kNone, kSingle)},
     LanguageMessage::CallFailedOrRejected},
    {"ThePartnerEndsWith7", Start::AnsweredSingleCall, Step::PartnerStatus7, pelmora::kCallSingle,
     pelmora::kCallSingle, false, false, false, {Change(kSingle, kNone), Change(kNone, kSingle)},
     LanguageMessage::CallFailedOrRejected},
    {"ThePartnerEndsWith3", Start::AnsweredSingleCall, Step::PartnerStatus3, pelmora::kCallSingle,
     pelmora::kCallSingle, false, false, false, {Change(kSingle, kNone), Change(kNone, kSingle)},
     LanguageMessage::CallFailedOrRejected},
    // A partner's end outside a single call ends nothing: the group goes on.
    {"APartnerEndInAGroup", Start::Group, Step::PartnerStatus1, pelmora::kCallGroup, pelmora::kCallGroup, false,
     false, true, {}, std::nullopt},
    {"StartATemporaryGroupCall", Start::NoCall, Step::TemporaryGroupCall, pelmora::kCallTemporary,
     pelmora::kCallTemporary, false, false, true, {Change(kNone, kTemporary)},
     LanguageMessage::TempGroupNotStarted},
    {"CloseTheTemporaryGroupCall", Start::TemporaryGroupCall, Step::TemporaryGroupClose, pelmora::kCallIdle,
     pelmora::kCallTemporary, false, false, false, {Change(kTemporary, kNone)},
     LanguageMessage::NotOnlineOrNotInGroup},
    {"JoinAGroupFromTheTemporaryGroupCall", Start::TemporaryGroupCall, Step::GroupIn, pelmora::kCallGroup,
     pelmora::kCallGroup, false, false, true, {Change(kTemporary, kNone), Change(kNone, kGroup)}, std::nullopt},
    {"TakeAnIncomingCall", Start::NoCall, Step::IncomingCall, pelmora::kCallSingle, pelmora::kCallSingle, true, true,
     true, {Change(kNone, kSingle)}, std::nullopt},
    // What was answered belongs to its call: a taken call's answer goes
    // with it, however it ends.
    {"HangUpTheIncomingCall", Start::IncomingCall, Step::HangUp, pelmora::kCallIdle, pelmora::kCallSingle, false,
     false, false, {Change(kSingle, kNone)}, LanguageMessage::NotOnlineOrNotInGroup},
    {"TheCallerEndsWith3", Start::IncomingCall, Step::PartnerStatus3, pelmora::kCallSingle, pelmora::kCallSingle,
     false, false, false, {Change(kSingle, kNone), Change(kNone, kSingle)}, LanguageMessage::CallFailedOrRejected},
    // Joining a group hangs the taken call up; the group's own members have
    // not answered.
    {"JoinAGroupFromTheIncomingCall", Start::IncomingCall, Step::GroupIn, pelmora::kCallGroup, pelmora::kCallGroup,
     false, false, true, {Change(kSingle, kNone), Change(kNone, kGroup)}, std::nullopt},
};

class ConsoleCallPhase : public ConsoleDialog, public ::testing::WithParamInterface<PhaseCase> {
 protected:
  // A status of the call's partner (the caller of a taken call), acted on:
  // the console acknowledges it after it acted.
  void PushPartnerStatus(uint32_t status) {
    ptt_->ClearReceived();
    const uint32_t partner = GetParam().start == Start::IncomingCall ? kCaller : kCallee;
    ASSERT_TRUE(ptt_->PushPartnerStatus(partner, status, 1));
    ASSERT_TRUE(WaitForCommand(1031));
  }

  void TakeIncomingCall() {
    page_->ClearCalls();
    ASSERT_TRUE(ptt_->PushIncomingCall(kCaller, media_address_));
    ASSERT_TRUE(Pump([&] { return !PageCalls("client2PC").empty(); }));
  }

  void Reach(Start start) {
    switch (start) {
      case Start::NoCall:
        break;
      case Start::Group:
        JoinGroup("100");
        break;
      case Start::AnsweredSingleCall:
        Call("m_record_inone", {double(kUser), double(kCallee)});
        ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
        ASSERT_NO_FATAL_FAILURE(PushPartnerStatus(2));
        ASSERT_EQ(Call("m_canSpeak"), JsValue(1.0));
        break;
      case Start::TemporaryGroupCall:
        ASSERT_EQ(Call("m_temp_group_call", {double(kUser), std::string("2001;2002")}), JsValue(true));
        ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
        break;
      case Start::IncomingCall:
        ASSERT_NO_FATAL_FAILURE(TakeIncomingCall());
        break;
    }
  }

  void Take(Step step) {
    const double own = double(kUser);
    switch (step) {
      case Step::GroupIn:
        JoinGroup("100");
        break;
      case Step::GroupOut:
        Call("m_group_out", {own});
        break;
      case Step::SingleCall:
        Call("m_record_inone", {own, double(kCallee)});
        ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
        break;
      case Step::HangUp:
        Call("m_hang", {own, double(dialog_->PeerId())});
        break;
      case Step::TemporaryGroupCall:
        ASSERT_EQ(Call("m_temp_group_call", {own, std::string("2001;2002")}), JsValue(true));
        ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
        break;
      case Step::TemporaryGroupClose:
        Call("m_temp_group_close", {own});
        break;
      case Step::PartnerAnswered:
        ASSERT_NO_FATAL_FAILURE(PushPartnerStatus(2));
        break;
      case Step::PartnerStatus1:
        ASSERT_NO_FATAL_FAILURE(PushPartnerStatus(1));
        break;
      case Step::PartnerStatus7:
        ASSERT_NO_FATAL_FAILURE(PushPartnerStatus(7));
        break;
      case Step::PartnerStatus3:
        ASSERT_NO_FATAL_FAILURE(PushPartnerStatus(3));
        break;
      case Step::IncomingCall:
        ASSERT_NO_FATAL_FAILURE(TakeIncomingCall());
        break;
    }
  }
};

// The phase changes the console logs while it lives, in order.
class PhaseChangeLog {
 public:
  PhaseChangeLog() {
    previous_ = sys::SetLogSink([this](sys::LogLevel, std::string_view component, std::string_view message) {
      const std::string_view mark = "call phase: ";
      if (component != "console" || message.substr(0, mark.size()) != mark) return;
      std::lock_guard<std::mutex> hold(mu_);
      changes_.emplace_back(message.substr(mark.size()));
    });
  }
  ~PhaseChangeLog() { sys::SetLogSink(previous_); }
  std::vector<std::string> Changes() const {
    std::lock_guard<std::mutex> hold(mu_);
    return changes_;
  }

 private:
  sys::LogSink previous_;
  mutable std::mutex mu_;
  std::vector<std::string> changes_;
};

TEST_P(ConsoleCallPhase, EachStepLeavesThePhaseAndTheWordsBesideIt) {
  const PhaseCase& c = GetParam();
  Open();
  Connect();
  ASSERT_NO_FATAL_FAILURE(Reach(c.start));

  std::vector<std::string> path;
  {
    PhaseChangeLog log;
    Take(c.step);
    path = log.Changes();
  }
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(dialog_->CallMode(), c.phase);
  EXPECT_EQ(pelmora::CallTypeGlobal.load(), c.call_type);
  EXPECT_EQ(pelmora::IncomingCallActive.load(), c.incoming);
  EXPECT_EQ(Call("m_canSpeak"), JsValue(c.can_speak ? 1.0 : 0.0));
  EXPECT_EQ(dialog_->HasMediaSession(), c.session);
  EXPECT_EQ(path, c.path);
  if (c.talk_key) {
    ui::headless::ClearMessageBoxes();
    Call("m_record_insome");
    const auto boxes = ui::headless::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, pelmora::LanguageTexts::Lookup(*c.talk_key, dialog_->Language()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleCallPhase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PhaseCase>& info) { return info.param.name; });

}  // namespace
