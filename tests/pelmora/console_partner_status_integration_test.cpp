// A member's status pushed during a single call acts on the call only when
// the member is the call's partner: another member's hang-up or answer (one
// who ended a call elsewhere, or the partner of a call the dispatcher hung
// up before this one) leaves the call as it is, sends nothing and tells the
// page nothing; the partner's own status then acts on the call.
#include "pelmora/call_codes.h"
#include "tests/pelmora/console_dialog_fixture.h"

// A namespace of its own: the unity build joins this file with others that
// name their members alike.
namespace partner_status {

using namespace console_test;

constexpr uint32_t kPartner = 2002;
constexpr uint32_t kOther = 2001;

constexpr uint32_t kCallClose = 1040;
constexpr uint32_t kPartnerStatusAck = 1031;

struct OtherMemberCase {
  const char* name;
  bool dispatcher_called_other_first;  // a call to kOther, hung up, before the call to kPartner
  bool partner_answered;               // kPartner answered before the other's status
  int32_t status;                      // pushed by kOther, then by kPartner
};

class ConsolePartnerStatus : public ConsoleDialog {
 protected:
  // Pushes uin's status and waits until the console acted on it: it
  // acknowledges once it has, after any hang-up the status called for.
  void PushStatus(uint32_t uin, int32_t status) {
    const size_t acks = Received(kPartnerStatusAck).size();
    ASSERT_TRUE(ptt_->PushPartnerStatus(uin, static_cast<uint32_t>(status), 1));
    ASSERT_TRUE(Pump([&] { return Received(kPartnerStatusAck).size() > acks; }));
    ui::headless::RunUntilIdle();
  }

  void PlaceCall(uint32_t callee) {
    Call("m_record_inone", {double(kUser), double(callee)});
    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
  }

  // The partner statuses the page was shown: (member, state).
  std::vector<std::pair<int32_t, int32_t>> Shown() {
    std::vector<std::pair<int32_t, int32_t>> shown;
    for (const PageCall& c : PageCalls("usingroupStaus")) {
      if (c.args.size() == 3) shown.emplace_back(std::get<int32_t>(c.args[0]), std::get<int32_t>(c.args[2]));
    }
    return shown;
  }
};

TEST_F(ConsolePartnerStatus, AnotherMembersStatusLeavesTheCallAndThePartnersActsOnIt) {
  const OtherMemberCase cases[] = {
      {"another member hangs up during an answered call", false, true, 1},
      {"another member's call ends with 3 during an answered call", false, true, 3},
      {"another member answers during an unanswered call", false, false, 2},
      {"the former partner's late hang-up", true, true, 1},
      {"the former partner's late answer", true, false, 2},
  };
  Open();
  Connect();
  for (const OtherMemberCase& c : cases) {
    SCOPED_TRACE(c.name);
    Call("m_hang", {double(kUser), double(kPartner)});
    if (c.dispatcher_called_other_first) {
      ASSERT_NO_FATAL_FAILURE(PlaceCall(kOther));
      Call("m_hang", {double(kUser), double(kOther)});
    }
    ASSERT_NO_FATAL_FAILURE(PlaceCall(kPartner));
    if (c.partner_answered) {
      ASSERT_NO_FATAL_FAILURE(PushStatus(kPartner, pelmora::kPartnerAnswered));
    }
    const int32_t session = dialog_->SessionKey();
    const JsValue can_speak = Call("m_canSpeak");
    ASSERT_TRUE(PttServerCaughtUp());
    ptt_->ClearReceived();
    page_->ClearCalls();

    ASSERT_NO_FATAL_FAILURE(PushStatus(kOther, c.status));
    // The call goes on as it was: nothing sent, nothing shown.
    EXPECT_EQ(dialog_->CallMode(), pelmora::kCallSingle);
    EXPECT_EQ(dialog_->PeerId(), kPartner);
    EXPECT_EQ(dialog_->SessionKey(), session);
    EXPECT_EQ(Call("m_canSpeak"), can_speak);
    EXPECT_TRUE(Received(kCallClose).empty());
    EXPECT_TRUE(Shown().empty());

    // The partner's own status is acted on.
    ASSERT_NO_FATAL_FAILURE(PushStatus(kPartner, c.status));
    EXPECT_EQ(Shown(), (std::vector<std::pair<int32_t, int32_t>>{{int32_t(kPartner), c.status}}));
    if (c.status == pelmora::kPartnerAnswered) {
      EXPECT_EQ(Call("m_canSpeak"), JsValue(1.0));
      EXPECT_TRUE(dialog_->HasMediaSession());
      EXPECT_TRUE(Received(kCallClose).empty());
    } else {
      EXPECT_EQ(Call("m_canSpeak"), JsValue(0.0));
      EXPECT_FALSE(dialog_->HasMediaSession());
      const auto closes = Received(kCallClose);
      ASSERT_EQ(closes.size(), 1u);
      ptt::UserCloseCallReq close;
      ASSERT_TRUE(close.ParseFromString(closes[0].body));
      EXPECT_EQ(close.uin(), kPartner);
    }
  }
}

// The partner's status of one call waits for the UI thread while the page
// hangs up and calls the same member again: it is the old call's, and
// neither ends the new call nor makes it look answered.
TEST_F(ConsolePartnerStatus, AStatusOfTheCallBeforeNeverActsOnTheNextCallToTheSameMember) {
  const struct {
    const char* name;
    int32_t status;
  } cases[] = {
      {"the old call's hang-up", 1},
      {"the old call's answer", pelmora::kPartnerAnswered},
  };
  Open();
  Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(PlaceCall(kPartner));
    ASSERT_TRUE(ptt_->PushPartnerStatus(kPartner, static_cast<uint32_t>(c.status), 1));
    ASSERT_TRUE(ReceiveThreadPassed());
    // The page's hang-up and new call run before the UI thread takes the status.
    Call("m_hang", {double(kUser), double(kPartner)});
    Call("m_record_inone", {double(kUser), double(kPartner)});
    ASSERT_TRUE(dialog_->HasMediaSession());
    const int32_t session = dialog_->SessionKey();
    ASSERT_TRUE(PttServerCaughtUp());
    ptt_->ClearReceived();
    page_->ClearCalls();
    // Acknowledged once the UI thread took it.
    ASSERT_TRUE(WaitForCommand(kPartnerStatusAck));
    ui::headless::RunUntilIdle();
    EXPECT_EQ(dialog_->CallMode(), pelmora::kCallSingle);
    EXPECT_EQ(dialog_->PeerId(), kPartner);
    EXPECT_EQ(dialog_->SessionKey(), session);
    EXPECT_EQ(Call("m_canSpeak"), JsValue(0.0));
    EXPECT_TRUE(Received(kCallClose).empty());
    EXPECT_TRUE(Shown().empty());
    Call("m_hang", {double(kUser), double(kPartner)});
  }
}

}  // namespace partner_status
