// The console's own boxes (the SOS video question, the recall prompt of an
// unanswered call) open over one another while the console runs: each box's
// answer acts when it is given, whatever box opened after it, and an answer
// given is never dropped by an SOS that comes after it. Against the local
// peers on loopback; the boxes are answered from the headless script on the
// virtual clock, and what the console did at a moment is read in an action
// the clock runs then.
#include <algorithm>
#include <optional>

#include "platform/post/window_messages.h"
#include "tests/pelmora/console_dialog_fixture.h"

namespace {

using namespace console_test;

constexpr uint32_t kRecalledMember = 2002;
constexpr uint32_t kSosSender = 2003;
constexpr uint32_t kLaterSosSender = 2004;
// Timer 22's period: the recall prompt of a single call comes then.
constexpr int64_t kRecallAfter = 10000;

std::wstring Text(pelmora::LanguageMessage message) { return pelmora::LanguageTexts::Lookup(message, L""); }

class BoxAnswers : public ConsoleDialog {
 protected:
  void TearDown() override {
    ui::SetMessageBoxListener(nullptr);
    ConsoleDialog::TearDown();
  }

  // A single call whose answer is lost: its recall prompt comes on timer 22.
  void CallWithoutAnswer() {
    ptt_->SetSilent(true);
    ASSERT_NO_FATAL_FAILURE(CallMember(kRecalledMember));
    ptt_->SetSilent(false);
    ASSERT_FALSE(dialog_->HasMediaSession());
  }

  // An SOS from sender, once its alarm reached the page; its question opens then.
  void PushSos(uint32_t sender) {
    const size_t shown = PageCalls("Open_SOS").size();
    ASSERT_TRUE(ptt_->PushSos(sender, "member", 1, 2, 3));
    ASSERT_TRUE(Pump([&] { return PageCalls("Open_SOS").size() > shown; }));
    ASSERT_TRUE(ReceiveThreadCaughtUp());
  }

  // What the console asked of the PTT server so far, once all of it arrived.
  std::vector<std::string> RequestsNow() {
    EXPECT_TRUE(PttServerCaughtUp());
    return Requests();
  }

  static size_t CountOf(const std::vector<std::string>& requests, const std::string& request) {
    return static_cast<size_t>(std::count(requests.begin(), requests.end(), request));
  }

  static std::vector<std::wstring> BoxTexts() {
    std::vector<std::wstring> out;
    for (const auto& box : ui::headless::MessageBoxes()) out.push_back(box.text);
    return out;
  }
};

// Two boxes open at once, the newer over the older; the older is answered
// OK while the newer stays open, and acts at once. SOS question under the
// recall prompt: its OK requests the SOS's video call (which ends the
// unanswered call, so that the prompt asks nothing any more). Recall prompt
// under the SOS question: its OK places the call again, the question stays
// open.
struct BoxOrder {
  const char* name;
  bool sos_question_first;
};

void PrintTo(const BoxOrder& c, std::ostream* os) { *os << c.name; }

class BoxAnswerOrder : public BoxAnswers, public ::testing::WithParamInterface<BoxOrder> {};

TEST_P(BoxAnswerOrder, TheOlderBoxsOkActsWhileTheNewerIsOpen) {
  const bool sos_first = GetParam().sos_question_first;
  Open();
  Connect();
  ASSERT_NO_FATAL_FAILURE(CallWithoutAnswer());
  ui::headless::ClearMessageBoxes();
  const int64_t t0 = ui::headless::Now();
  // The older box opens at t0 (SOS question) or with the recall prompt at
  // t0 + 10 s; the newer with the recall prompt or at t0 + 12 s (SOS
  // question). The older is answered OK at t0 + 15 s, the newer Cancel a
  // minute after it opened.
  const int64_t older_opens = sos_first ? t0 : t0 + kRecallAfter;
  const int64_t older_answered = t0 + 15000;
  if (sos_first) {
    ui::headless::ScriptMessageBox({ui::IDOK, older_answered - older_opens, nullptr});
    ui::headless::ScriptMessageBox({ui::IDCANCEL, 60000, nullptr});
  } else {
    ui::headless::ScriptMessageBox({ui::IDOK, older_answered - older_opens, nullptr});
    ui::headless::ScriptMessageBox({ui::IDCANCEL, 60000, nullptr});
    ui::headless::At(t0 + 12000, [&] {
      ptt_->SetCallMedia(media_address_);  // the call placed again is set up
      PushSos(kSosSender);
    });
  }
  std::optional<std::vector<std::string>> requests_then;
  size_t boxes_open_then = 0;
  ui::headless::At(older_answered + 1, [&] {
    requests_then = RequestsNow();
    boxes_open_then = ui::headless::OpenMessageBoxes().size();
  });
  if (sos_first) {
    ASSERT_NO_FATAL_FAILURE(PushSos(kSosSender));
  }
  // Until both are answered; for the SOS's video call, before its own recall
  // prompt (33 s).
  const int64_t end = sos_first ? t0 + 30000 : t0 + 12000 + 61000;
  ui::headless::AdvanceBy(end - ui::headless::Now());

  const std::wstring sos_text = Text(pelmora::LanguageMessage::SosCallRequest);
  const std::wstring recall_text = Text(pelmora::LanguageMessage::RecallPrompt);
  EXPECT_EQ(BoxTexts(), sos_first ? (std::vector<std::wstring>{sos_text, recall_text})
                                  : (std::vector<std::wstring>{recall_text, sos_text}));
  ASSERT_TRUE(requests_then.has_value());
  const std::vector<std::string> requests = RequestsNow();
  if (sos_first) {
    EXPECT_EQ(CountOf(*requests_then, "group call " + std::to_string(kSosSender)), 1u)
        << "the SOS question's OK waited for the recall prompt";
    EXPECT_EQ(boxes_open_then, 0u) << "the recall prompt outlived its call";
    EXPECT_EQ(CountOf(requests, "call " + std::to_string(kRecalledMember)), 1u);
    EXPECT_TRUE(dialog_->VideoCallActive());
  } else {
    EXPECT_EQ(CountOf(*requests_then, "call " + std::to_string(kRecalledMember)), 2u)
        << "the recall prompt's OK waited for the SOS question";
    EXPECT_EQ(boxes_open_then, 1u) << "the SOS question is still open";
    EXPECT_EQ(CountOf(requests, "group call " + std::to_string(kSosSender)), 0u);  // its Cancel
    EXPECT_TRUE(dialog_->HasMediaSession());
  }
  EXPECT_TRUE(ui::headless::OpenMessageBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Orders, BoxAnswerOrder,
                         ::testing::Values(BoxOrder{"SosQuestionUnderTheRecallPrompt", true},
                                           BoxOrder{"RecallPromptUnderTheSosQuestion", false}),
                         [](const ::testing::TestParamInfo<BoxOrder>& info) { return std::string(info.param.name); });

// The SOS question is answered OK while the recall prompt is open over it,
// and another SOS comes a second later: the OK given still requests the
// first SOS's video call. The later SOS finds that call's wall open and asks
// nothing.
TEST_F(BoxAnswers, AnOkGivenUnderANewerBoxIsNotDroppedByALaterSos) {
  Open();
  Connect();
  ASSERT_NO_FATAL_FAILURE(CallWithoutAnswer());
  ui::headless::ClearMessageBoxes();
  const int64_t t0 = ui::headless::Now();
  ui::headless::ScriptMessageBox({ui::IDOK, 15000, nullptr});      // the SOS question
  ui::headless::ScriptMessageBox({ui::IDCANCEL, 60000, nullptr});  // the recall prompt
  ui::headless::At(t0 + 16000, [&] { PushSos(kLaterSosSender); });
  ASSERT_NO_FATAL_FAILURE(PushSos(kSosSender));
  // Less than the video call's own recall time (33 s).
  ui::headless::AdvanceBy(t0 + 30000 - ui::headless::Now());

  const std::vector<std::string> requests = RequestsNow();
  EXPECT_EQ(CountOf(requests, "group call " + std::to_string(kSosSender)), 1u) << "the OK given was dropped";
  EXPECT_EQ(CountOf(requests, "group call " + std::to_string(kLaterSosSender)), 0u);
  EXPECT_EQ(PageCalls("Open_SOS").size(), 2u);
  EXPECT_EQ(BoxTexts(), (std::vector<std::wstring>{Text(pelmora::LanguageMessage::SosCallRequest),
                                                   Text(pelmora::LanguageMessage::RecallPrompt)}));
  EXPECT_TRUE(ui::headless::OpenMessageBoxes().empty());
}

// The OK is given, and a newer SOS is handed to the UI thread before the
// console took that answer: the OK still requests the first SOS's video
// call, and the newer SOS's question is asked after it.
TEST_F(BoxAnswers, AnOkGivenBeforeANewerSosIsHandledIsActedOnAndTheNewerIsAskedAfter) {
  Open();
  Connect();
  ui::headless::ClearMessageBoxes();
  ui::MessageBoxId first = 0;
  ui::SetMessageBoxListener([&](const ui::MessageBoxRecord& r) {
    if (first == 0) first = r.id;
  });
  ui::headless::ScriptMessageBox({ui::IDCANCEL, 60000, [&] {
                                    // As the receive thread hands an SOS over (no alarm record: key 0).
                                    ASSERT_TRUE(ui::PostMessage(dialog_->Id(), post::WM_SOS_VIDEO_REQUEST,
                                                                kLaterSosSender, 0));
                                    ASSERT_TRUE(ui::EndMessageBoxById(first, ui::IDOK));
                                  }});
  ui::headless::ScriptMessageBox({ui::IDCANCEL, 0, nullptr});  // the newer SOS's question
  ASSERT_NO_FATAL_FAILURE(PushSos(kSosSender));
  ui::headless::RunUntilIdle();

  const std::vector<std::string> requests = RequestsNow();
  EXPECT_EQ(CountOf(requests, "group call " + std::to_string(kSosSender)), 1u) << "the OK given was dropped";
  EXPECT_EQ(CountOf(requests, "group call " + std::to_string(kLaterSosSender)), 0u);
  EXPECT_EQ(ui::headless::MessageBoxes().size(), 2u);
  EXPECT_TRUE(ui::headless::OpenMessageBoxes().empty());
}

// The SOS question's OK finds the page's video call on the wall and is
// refused in a box whose loop runs; SOS alarms handed over meanwhile ask
// nothing, as the wall is open. Once the page closed its wall, one question
// is open, whatever SOS comes next.
TEST_F(BoxAnswers, SosAlarmsDuringTheRefusalOfAnOkLeaveOneQuestionOpen) {
  Open();
  Connect();
  ui::headless::ClearMessageBoxes();
  const auto hand_over_sos = [&](uint32_t sender) {
    // As the receive thread hands an SOS over (no alarm record: key 0), at once.
    ui::SendMessage(dialog_->Id(), post::WM_SOS_VIDEO_REQUEST, sender, 0);
  };
  ui::headless::ScriptMessageBox({ui::IDOK, 1000, [&] {
                                    Call("m_video_call", {double(kUser), std::string("2001")});
                                  }});
  ui::headless::ScriptMessageBox({ui::IDOK, 60000, [&] {  // the refusal: the wall is the page's call's
                                    hand_over_sos(kLaterSosSender);      // it asks nothing
                                    hand_over_sos(kLaterSosSender + 1);  // nor does this one
                                    ASSERT_TRUE(ui::EndMessageBox(ui::IDOK));
                                  }});
  for (int i = 0; i < 3; ++i) ui::headless::ScriptMessageBox({ui::IDCANCEL, 60000, nullptr});
  ASSERT_NO_FATAL_FAILURE(PushSos(kSosSender));
  ui::headless::AdvanceBy(1000);
  ui::headless::RunUntilIdle();
  {
    const auto boxes = ui::headless::MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u) << "no question while the page's wall is open";
    EXPECT_EQ(boxes[1].text, Text(pelmora::LanguageMessage::VideoConferenceBusy));
    EXPECT_TRUE(ui::headless::OpenMessageBoxes().empty());
  }
  Call("m_CloseVideoWin");
  hand_over_sos(kLaterSosSender + 2);
  hand_over_sos(kLaterSosSender + 3);
  ui::headless::RunUntilIdle();

  const auto boxes = ui::headless::MessageBoxes();
  EXPECT_EQ(ui::headless::OpenMessageBoxes().size(), 1u) << "questions open at once";
  EXPECT_EQ(boxes.back().text, Text(pelmora::LanguageMessage::SosCallRequest));
  EXPECT_EQ(ui::headless::OpenMessageBoxes().back(), boxes.back().id);
}

// A dialog that goes with its boxes open ends them: no box asks about it any
// more, and nothing it would have done is done.
TEST_F(BoxAnswers, BoxesOfADialogThatGoesAreEndedAndAnswerNothing) {
  Open();
  Connect();
  ASSERT_NO_FATAL_FAILURE(CallWithoutAnswer());
  ui::headless::ClearMessageBoxes();
  ui::headless::ScriptMessageBox({ui::IDOK, 60000, nullptr});  // the SOS question
  ui::headless::ScriptMessageBox({ui::IDOK, 60000, nullptr});  // the recall prompt
  ASSERT_NO_FATAL_FAILURE(PushSos(kSosSender));
  ui::headless::AdvanceBy(kRecallAfter);
  ASSERT_EQ(ui::headless::OpenMessageBoxes().size(), 2u);
  const size_t sent = RequestsNow().size();

  dialog_.reset();
  EXPECT_TRUE(ui::headless::OpenMessageBoxes().empty());
  EXPECT_EQ(ui::OpenMessageBoxCount(), 0);
  ui::headless::AdvanceBy(60000);
  const std::vector<std::string> requests = RequestsNow();
  ASSERT_GE(requests.size(), sent);
  for (size_t i = sent; i < requests.size(); ++i) {
    EXPECT_NE(requests[i], "group call " + std::to_string(kSosSender));
    EXPECT_NE(requests[i], "call " + std::to_string(kRecalledMember));
  }
}

}  // namespace
