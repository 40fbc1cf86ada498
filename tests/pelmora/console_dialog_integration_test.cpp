// The main dialog driven as the page drives it: window.external calls go
// through the headless browser's page into CImpIDispatch::Invoke, against the
// local PTT server, web server and media server on loopback. The console's
// waits are shortened through its settings; every wait for a real peer has a
// deadline, and "nothing was sent" is proven by a marker sent after it.
#include <map>
#include <utility>

#include "pelmora/talker_report_pacer.h"
#include "tests/pelmora/console_dialog_fixture.h"
#include "tests/support/recording_log_sink.h"

namespace {

using namespace console_test;

// --- The page in the window ---------------------------------------------------------

// The page fills the window's inside, whatever a window manager leaves of the
// screen, and follows it when the window's size changes.
TEST_F(ConsoleDialog, ThePageFollowsTheWindowsInside) {
  Open();
  EXPECT_EQ(page_->Placement(), (ui::Rect{0, 0, 1920, 1080}));  // before the window says its size
  const struct {
    intptr_t type;
    int width, height;
    ui::Rect page;
  } steps[] = {
      {ui::SIZE_MAXIMIZED, 1920, 1033, {0, 0, 1920, 1033}},  // maximised under a title bar
      {ui::SIZE_RESTORED, 800, 600, {0, 0, 800, 600}},
      {ui::SIZE_MINIMIZED, 0, 0, {0, 0, 800, 600}},  // a minimised window keeps its page as it was
  };
  for (const auto& s : steps) {
    dialog_->SendMessage(ui::WM_SIZE, s.type, (s.height << 16) | s.width);
    EXPECT_EQ(page_->Placement(), s.page) << s.width << "x" << s.height;
  }
}

// --- Page text in the log ------------------------------------------------------------

// What the page sends is logged on the line that refuses it, escaped and cut
// to a bound: a line break cannot forge a line, a huge argument cannot make
// a huge one.
TEST_F(ConsoleDialog, PageTextThatIsRefusedIsLoggedEscapedAndBounded) {
  Open();
  const struct {
    std::string method;
    std::vector<JsValue> args;
    std::string logged;
  } cases[] = {
      {"m_video_member_name", {std::string("1\npelmora: FORGED-LINE accepted [console info]"), std::string("A")},
       "an id of \"1\\npelmora: FORGED-LINE accepted [console info]\" is not a number"},
      {"m_video_member_name", {std::string(10 * 1024 * 1024, 'x'), std::string("A")},
       "an id of \"" + std::string(256, 'x') + "... (10485760 bytes)\" is not a number"},
      {"m_broad_play", {std::string("../x\n") + std::string(1000, 'y'), 1.0},
       "recording name refused: ../x\\n" + std::string(251, 'y') + "... (1005 bytes)"},
  };
  for (const auto& c : cases) {
    testing_support::RecordingLogSink sink;
    Call(c.method, c.args);
    bool found = false;
    for (const auto& line : sink.Lines()) {
      EXPECT_EQ(line.message.find('\n'), std::string::npos) << line.message.substr(0, 300);
      EXPECT_LT(line.message.size(), 400u);
      found = found || line.message.find(c.logged) != std::string::npos;
    }
    EXPECT_TRUE(found) << c.logged.substr(0, 300);
  }
}

// --- Login ---------------------------------------------------------------------------

struct LoginCase {
  size_t length;
  int status;
  const wchar_t* message;  // nullptr: accepted
};

TEST_F(ConsoleDialog, LoginAnswersAreJudgedByLengthAndTransport) {
  const LoginCase cases[] = {
      {44, 200, nullptr},
      {45, 200, L"Wrong username or password!"},
      {46, 200, nullptr},
      {58, 200, L"User Name or Password Can Not Be Empty!"},
      {40, 200, L"User Has Been Expired!"},
      {120, 500, L"HTTP status 500"},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.length);
    login_body_ = std::string(c.length, 'a');
    login_status_ = c.status;
    ui::headless::ClearMessageBoxes();
    Open();
    const auto boxes = ui::headless::MessageBoxes();
    if (c.message == nullptr) {
      EXPECT_TRUE(boxes.empty());
      EXPECT_TRUE(process_->ExitCodes().empty());
      ASSERT_FALSE(page_->Navigations().empty());
      EXPECT_NE(page_->Navigations().back().find("/home/index/index"), std::string::npos);
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_NE(boxes[0].text.find(c.message), std::wstring::npos);
      ASSERT_EQ(process_->ExitCodes().size(), 1u);
      EXPECT_EQ(process_->ExitCodes()[0], 0);
    }
    dialog_.reset();
    process_.reset();
    process_ = std::make_unique<testing_support::RecordingProcessControl>();
  }
}

TEST_F(ConsoleDialog, AnUnreachableServerIsAFailedLoginThatNamesIt) {
  web_->Stop();
  Open();
  const auto boxes = ui::headless::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].text.find(L"127.0.0.1:" + std::to_wstring(web_->port())), std::wstring::npos);
  EXPECT_EQ(process_->ExitCodes(), std::vector<int>{0});
}

TEST_F(ConsoleDialog, TheLoginRequestCarriesTheShiftedPasswordPercentEncoded) {
  Open(L"a b");
  auto requests = web_->Requests();
  ASSERT_FALSE(requests.empty());
  const std::string target = requests[0].target;
  // 'a'+0+7, ' '+1+7, 'b'+2+7 = "h(k" -> "h%28k"
  EXPECT_NE(target.find("name=1001&password=h%28k&lgtype=index"), std::string::npos) << target;
}

// --- Connect, group join and the media session -------------------------------------

TEST_F(ConsoleDialog, AGroupJoinOpensTheMediaSessionOfTheAnswer) {
  Open();
  Connect();
  JoinGroup("100,200,300");
  auto joins = Received(20);
  ASSERT_EQ(joins.size(), 1u);
  ptt::GroupUserActionReq req;
  ASSERT_TRUE(req.ParseFromString(joins[0].body));
  EXPECT_EQ(req.cmd(), 3u);
  EXPECT_EQ(req.groupid(), 100u);
  EXPECT_EQ(dialog_->PeerId(), 100u);
  EXPECT_EQ(dialog_->GroupList(), L"100,200,300");
  EXPECT_EQ(dialog_->CallMode(), pelmora::kCallGroup);
  EXPECT_GE(dialog_->SessionKey(), 1);
  EXPECT_LE(dialog_->SessionKey(), 32767);
  // The session's heartbeat reaches the media server.
  EXPECT_TRUE(Pump([&] { return media_->HeartbeatsReceived() > 0; }));
  // Both recording folders exist once the receive thread ran a round.
  EXPECT_TRUE(Pump([&] {
    return std::filesystem::is_directory(data_root_ / "1001" / "p2p") &&
           std::filesystem::is_directory(data_root_ / "1001" / "tempcall");
  }));
}

TEST_F(ConsoleDialog, AJoinThatCannotBeSentAnswersZero) {
  Open();
  // Not connected: no session key, nothing sent.
  EXPECT_EQ(std::get<bool>(Call("m_group_in", {double(kUser), std::string("100")})), false);
  Connect();
  EXPECT_EQ(std::get<bool>(Call("m_group_in", {double(kUser), std::string("")})), false);
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_TRUE(Received(20).empty());
}

// --- Single calls -------------------------------------------------------------------

TEST_F(ConsoleDialog, AnUnansweredSingleCallOffersARetryOnTimer22) {
  // Settings are fixed while the workers run: set the short wait first.
  pelmora::ConsoleSettings s = pelmora::CurrentConsoleSettings();
  s.answer_wait = 50ms;
  pelmora::SetConsoleSettings(s);
  Open();
  Connect();
  ptt_->SetCallMedia({});  // the server answers without a media server
  Call("m_record_inone", {double(kUser), 2002.0});
  ASSERT_TRUE(WaitForCommand(1024));
  EXPECT_EQ(dialog_->CallMode(), pelmora::kCallSingle);
  EXPECT_EQ(dialog_->PeerId(), 2002u);
  ui::headless::ClearMessageBoxes();
  // The prompt stays open for 25 s of ticks; they show no second prompt.
  ui::headless::ScriptMessageBox({ui::IDOK, 25000, nullptr});
  ui::headless::AdvanceBy(10000);
  ASSERT_EQ(ui::OpenMessageBoxCount(), 1);
  ui::headless::AdvanceBy(25000);
  auto boxes = ui::headless::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].type & ui::MB_TYPEMASK, ui::MB_OKCANCEL);
  EXPECT_EQ(boxes[0].language, 0x0409);
  EXPECT_FALSE(boxes[0].caption.has_value());
  ASSERT_TRUE(WaitForCommand(1024, 2));  // the same callee again
  ptt::CallUserReq again;
  ASSERT_TRUE(again.ParseFromString(Received(1024)[1].body));
  EXPECT_EQ(again.uin(), 2002u);
}

TEST_F(ConsoleDialog, AnIncomingCallIsTakenAndASecondOneRefusedAsBusy) {
  Open();
  Connect();
  ASSERT_TRUE(ptt_->PushIncomingCall(3003, media_address_));
  ASSERT_TRUE(WaitForCommand(1028));
  ASSERT_TRUE(Pump([&] { return !PageCalls("client2PC").empty(); }));
  EXPECT_EQ(PageCalls("client2PC")[0].args, (std::vector<browser::ScriptArg>{int32_t(3003)}));
  EXPECT_EQ(dialog_->CallMode(), pelmora::kCallSingle);
  EXPECT_EQ(dialog_->PeerId(), 3003u);
  EXPECT_TRUE(dialog_->HasMediaSession());
  EXPECT_EQ(Call("m_canSpeak"), JsValue(1.0));

  ASSERT_TRUE(ptt_->PushIncomingCall(4004, media_address_));
  ASSERT_TRUE(WaitForCommand(1028, 2));
  auto answers = Received(1028);
  ptt::CalledUserActionReq first, second;
  ASSERT_TRUE(first.ParseFromString(answers[0].body));
  ASSERT_TRUE(second.ParseFromString(answers[1].body));
  EXPECT_EQ(first.action(), 1u);
  EXPECT_EQ(second.action(), 2u);
  EXPECT_EQ(dialog_->PeerId(), 3003u);  // the refused call changed nothing

  Call("m_hang", {double(kUser), 3003.0});
  EXPECT_FALSE(dialog_->HasMediaSession());
  EXPECT_EQ(dialog_->CallMode(), pelmora::kCallIdle);
}

TEST_F(ConsoleDialog, AnIncomingCallWithoutMediaServerOpensNothing) {
  Open();
  Connect();
  JoinGroup("100");
  ASSERT_TRUE(ptt_->PushIncomingCall(3003, {media_address_.ip, 0}));
  ASSERT_TRUE(WaitForCommand(1028));
  ptt::CalledUserActionReq refused;
  ASSERT_TRUE(refused.ParseFromString(Received(1028)[0].body));
  EXPECT_EQ(refused.action(), 2u);
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  EXPECT_EQ(dialog_->CallMode(), pelmora::kCallGroup);  // the group call goes on
  EXPECT_TRUE(PageCalls("client2PC").empty());
}

struct PeerStatusCase {
  uint32_t status;
  const char* function;  // nullptr: only the acknowledgement
  int32_t state;
  bool hangs_up;
};

TEST_F(ConsoleDialog, PeerStatusesReachThePageAndEndTheCallAsTheyMean) {
  const PeerStatusCase cases[] = {
      {2, "usingroupStaus", 2, false}, {1, "usingroupStaus", 1, true}, {7, "usingroupStaus", 1, true},
      {3, "usingroupStaus", 3, true},  {4, "usingroupStaus", 4, true}, {9, "usingroupStaus", 9, true},
      {5, nullptr, 0, false},          {8, nullptr, 0, false},
  };
  Open();
  Connect();
  for (const PeerStatusCase& c : cases) {
    SCOPED_TRACE(c.status);
    Call("m_hang", {double(kUser), 2002.0});
    Call("m_record_inone", {double(kUser), 2002.0});
    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
    ptt_->ClearReceived();
    page_->ClearCalls();
    EXPECT_EQ(Call("m_canSpeak"), JsValue(0.0));
    ASSERT_TRUE(ptt_->PushPartnerStatus(2002, c.status, 1));
    ASSERT_TRUE(WaitForCommand(1031));  // acknowledged in every case
    ui::headless::AdvanceBy(100);
    if (c.function != nullptr) {
      ASSERT_TRUE(Pump([&] { return !PageCalls(c.function).empty(); }));
      EXPECT_EQ(PageCalls(c.function)[0].args,
                (std::vector<browser::ScriptArg>{int32_t(2002), int32_t(2), c.state}));
    } else {
      ui::headless::RunUntilIdle();
      EXPECT_TRUE(PageCalls("usingroupStaus").empty());
    }
    if (c.hangs_up) {
      EXPECT_TRUE(WaitForCommand(1040));
    }
    ASSERT_TRUE(PttServerCaughtUp());
    EXPECT_EQ(Received(1040).size(), c.hangs_up ? 1u : 0u);
    EXPECT_EQ(Call("m_canSpeak"), JsValue(c.status == 2 ? 1.0 : 0.0));
    EXPECT_EQ(dialog_->HasMediaSession(), !c.hangs_up);
  }
}

TEST_F(ConsoleDialog, APartnerStatusThatEndsTheCallIsAcknowledgedAfterTheHangUp) {
  Open();
  Connect();
  for (uint32_t status : {1u, 7u, 3u, 4u, 9u}) {
    SCOPED_TRACE(status);
    Call("m_hang", {double(kUser), 2002.0});
    Call("m_record_inone", {double(kUser), 2002.0});
    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
    ptt_->ClearReceived();
    ASSERT_TRUE(ptt_->PushPartnerStatus(2002, status, 1));
    // A group-status push after it is acknowledged by the receive thread
    // itself: once that acknowledgement is in, the receive thread is done
    // with the partner status, and the UI thread has not run yet.
    ASSERT_TRUE(ptt_->PushGroupStatus(90, {}));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Received(1863).empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      ptt_->WaitForReceived(ptt_->Received().size() + 1, 10ms);
    }
    ASSERT_TRUE(Pump([&] { return !Received(1031).empty() && !Received(1040).empty(); }));
    ASSERT_TRUE(PttServerCaughtUp());
    std::vector<uint32_t> order;
    for (const auto& p : ptt_->Received()) {
      if (p.command == 1031 || p.command == 1040) order.push_back(p.command);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{1040, 1031}));
  }
}

TEST_F(ConsoleDialog, ATalkersStateReachesThePageOncePerChange) {
  Open();
  const intptr_t statuses[] = {-1, -1, 0, 0, 0, -1, 0};
  for (intptr_t st : statuses) dialog_->PostMessage(post::WM_TALK_STATUS, 2001, st);
  dialog_->PostMessage(post::WM_TALK_STATUS, 2002, 0);  // never shown talking
  ui::headless::RunUntilIdle();
  std::vector<int32_t> states;
  for (const auto& c : PageCalls("uschatStaus")) {
    ASSERT_EQ(c.args.size(), 3u);
    EXPECT_EQ(std::get<int32_t>(c.args[0]), 2001);
    states.push_back(std::get<int32_t>(c.args[2]));
  }
  EXPECT_EQ(states, (std::vector<int32_t>{1, 0, 1, 0}));
}

// A new document is told of talkers from the moment it replaces the old one,
// while it still loads: a talker it was told of then is told stopped after
// its load ended, never left shown talking.
TEST_F(ConsoleDialog, ATalkerTheNewPageHeardOfWhileItLoadedIsToldStoppedAfterItsLoad) {
  Open();
  const std::string url = page_->Navigations().back();
  page_->CommitDocument(url);  // the page reloads
  page_->ClearCalls();
  dialog_->PostMessage(post::WM_TALK_STATUS, 2001, post::kTalkerTalking);
  ui::headless::RunUntilIdle();
  page_->CompleteDocument(url);
  dialog_->PostMessage(post::WM_TALK_STATUS, 2001, post::kTalkerStopped);
  ui::headless::RunUntilIdle();
  std::vector<int32_t> states;
  for (const auto& c : PageCalls("uschatStaus")) states.push_back(std::get<int32_t>(c.args.at(2)));
  EXPECT_EQ(states, (std::vector<int32_t>{1, 0}));
}

// A member who talks when the page is replaced, and one who stopped before,
// as the engine reported them: the new page is told of the one who talks
// once its load ends, and of nobody before.
TEST_F(ConsoleDialog, TheNewPageIsToldWhoTalksFromBeforeItCameOnceItsLoadEnds) {
  Open();
  const std::string url = page_->Navigations().back();
  for (auto [talker, status] : {std::pair{2001, post::kTalkerTalking}, std::pair{2002, post::kTalkerTalking},
                                std::pair{2002, post::kTalkerStopped}}) {
    dialog_->PostMessage(post::WM_TALK_STATUS, talker, status);
  }
  ui::headless::RunUntilIdle();
  page_->CommitDocument(url);  // the page reloads
  page_->ClearCalls();
  ui::headless::RunUntilIdle();
  EXPECT_TRUE(PageCalls("uschatStaus").empty());
  page_->CompleteDocument(url);
  ui::headless::RunUntilIdle();
  const auto calls = PageCalls("uschatStaus");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.at(0), browser::ScriptArg(int32_t(2001)));
  EXPECT_EQ(calls[0].args.at(2), browser::ScriptArg(int32_t(1)));
}

// A storm of one-packet talks as the engine reports it (each new talker
// talking, the one before stopped), then a real talker: the page gets a
// bounded number of talker calls per pace interval instead of one per
// report, and names the real talker when the interval ends, on the virtual
// clock. Each talker it is told of is told talking, then stopped.
TEST_F(ConsoleDialog, AStormOfTalkersLeavesThePageFreeToNameTheRealTalkerWithinOneInterval) {
  constexpr int32_t kStorm = 5000;
  constexpr int32_t kFirst = 600000;
  constexpr int32_t kReal = 2002;
  Open();
  dialog_->PostMessage(post::WM_TALK_STATUS, kFirst, post::kTalkerTalking);
  for (int32_t id = kFirst + 1; id < kFirst + kStorm; ++id) {
    dialog_->PostMessage(post::WM_TALK_STATUS, id - 1, post::kTalkerStopped);
    dialog_->PostMessage(post::WM_TALK_STATUS, id, post::kTalkerTalking);
  }
  dialog_->PostMessage(post::WM_TALK_STATUS, kFirst + kStorm - 1, post::kTalkerStopped);
  dialog_->PostMessage(post::WM_TALK_STATUS, kReal, post::kTalkerTalking);
  ui::headless::RunUntilIdle();
  EXPECT_LE(PageCalls("uschatStaus").size(), pelmora::kTalkerCallsPerInterval);

  ui::headless::AdvanceBy(pelmora::kTalkerReportPaceMs);
  auto calls = PageCalls("uschatStaus");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(std::get<int32_t>(calls.back().args.at(0)), kReal);
  EXPECT_EQ(std::get<int32_t>(calls.back().args.at(2)), 1);
  EXPECT_LE(calls.size(), pelmora::kTalkerCallsPerInterval + 2);

  // The real talker's stop, and a sentinel talk after it: nothing of the
  // storm comes between.
  dialog_->PostMessage(post::WM_TALK_STATUS, kReal, post::kTalkerStopped);
  dialog_->PostMessage(post::WM_TALK_STATUS, 7, post::kTalkerTalking);
  ui::headless::AdvanceBy(pelmora::kTalkerReportPaceMs);
  calls = PageCalls("uschatStaus");
  ASSERT_GE(calls.size(), 3u);
  const size_t n = calls.size();
  EXPECT_EQ(calls[n - 3].args.at(0), browser::ScriptArg(kReal));
  EXPECT_EQ(calls[n - 2].args, (std::vector<browser::ScriptArg>{kReal, calls[n - 2].args.at(1), int32_t(0)}));
  EXPECT_EQ(calls[n - 1].args.at(0), browser::ScriptArg(int32_t(7)));
  std::map<int32_t, int32_t> state;
  for (const auto& c : calls) {
    const int32_t id = std::get<int32_t>(c.args.at(0)), told = std::get<int32_t>(c.args.at(2));
    SCOPED_TRACE(id);
    EXPECT_NE(state.count(id) != 0 ? state[id] : 0, told);  // talking, then stopped, ...
    state[id] = told;
  }
}

// --- Pushes -------------------------------------------------------------------------

TEST_F(ConsoleDialog, AGroupStatusPushShowsTheMembersOfTheCurrentGroup) {
  Open();
  Connect();
  JoinGroup("100");
  page_->ClearCalls();
  ASSERT_TRUE(ptt_->PushGroupStatus(77, {{2001, 1, 100, 1}, {2002, 2, 100, 2}, {2003, 3, 555, 3}}));
  // A later push of one member goes the same way, member by member in
  // order: once it shows, nothing more of the first is on its way.
  ASSERT_TRUE(ptt_->PushGroupStatus(78, {{2009, 1, 100, 4}}));
  ASSERT_TRUE(WaitForCommand(1863, 2));
  ASSERT_TRUE(Pump([&] {
    auto shown = PageCalls("usingroupStaus");
    return !shown.empty() && std::get<int32_t>(shown.back().args.at(0)) == 2009;
  }));
  auto calls = PageCalls("usingroupStaus");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (std::vector<browser::ScriptArg>{int32_t(2001), int32_t(1), int32_t(1)}));
  EXPECT_EQ(calls[1].args, (std::vector<browser::ScriptArg>{int32_t(2002), int32_t(1), int32_t(2)}));
}

TEST_F(ConsoleDialog, EveryMemberOfAGroupStatusPushReachesThePageWhateverItsStatus) {
  Open();
  Connect();
  JoinGroup("100");
  page_->ClearCalls();
  // Member 2001 was never shown talking, and its status 0 comes twice: the
  // server's word is shown each time, unlike the engine's repeated reports.
  ASSERT_TRUE(ptt_->PushGroupStatus(80, {{2001, 0, 100, 1}, {2002, 2, 100, 2}}));
  ASSERT_TRUE(ptt_->PushGroupStatus(81, {{2001, 0, 100, 3}}));
  ASSERT_TRUE(Pump([&] { return PageCalls("uschatStaus").size() >= 2; }));
  std::vector<std::string> shown;
  for (const auto& c : page_->Calls()) {
    if (c.function != "uschatStaus" && c.function != "usingroupStaus") continue;
    ASSERT_EQ(c.args.size(), 3u);
    shown.push_back(c.function + "[" + std::to_string(std::get<int32_t>(c.args[0])) + "," +
                    std::to_string(std::get<int32_t>(c.args[1])) + "," +
                    std::to_string(std::get<int32_t>(c.args[2])) + "]");
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"uschatStaus[2001,1,0]", "usingroupStaus[2002,1,2]",
                                             "uschatStaus[2001,1,0]"}));
}

TEST_F(ConsoleDialog, AnSosOpensThePanelWithItsOwnRecordAndAsksForVideo) {
  Open();
  Connect();
  ui::headless::ScriptMessageBox({ui::IDCANCEL, 0, nullptr});
  ASSERT_TRUE(ptt_->PushSos(5005, "member", 111, 222, 333));
  ASSERT_TRUE(ptt_->PushSos(6006, "other", 444, 555, 666));
  ASSERT_TRUE(WaitForCommand(2083, 2));
  ASSERT_TRUE(Pump([&] { return PageCalls("Open_SOS").size() >= 2; }));
  auto calls = PageCalls("Open_SOS");
  EXPECT_EQ(calls[0].args, (std::vector<browser::ScriptArg>{std::wstring(L"abcdefg"), int32_t(333), int32_t(5005),
                                                           int32_t(111), int32_t(222)}));
  EXPECT_EQ(calls[1].args, (std::vector<browser::ScriptArg>{std::wstring(L"abcdefg"), int32_t(666), int32_t(6006),
                                                           int32_t(444), int32_t(555)}));
  ASSERT_TRUE(Pump([&] { return ui::headless::MessageBoxes().size() >= 2; }));
  auto boxes = ui::headless::MessageBoxes();
  EXPECT_EQ(boxes[0].text, L"The have sos calling");
  EXPECT_EQ(boxes[0].caption, std::optional<std::wstring>(L"Warn"));
}

TEST_F(ConsoleDialog, LoggedInElsewhereLeavesTheGroupAndEnds) {
  Open();
  Connect();
  JoinGroup("100");
  // The server's answer to a keep-alive ping once the user logged in
  // elsewhere, sent now rather than after the keep-alive's 20 s, and once:
  // every other ping of the test is answered as usual.
  ptt::PingResponse elsewhere;
  elsewhere.mutable_baseresponse()->set_ret(-4);
  elsewhere.mutable_baseresponse()->mutable_errmsg()->set_string("logged in elsewhere");
  elsewhere.mutable_currentsynckey()->set_ilen(0);
  elsewhere.mutable_maxsynckey()->set_ilen(0);
  ASSERT_TRUE(ptt_->Push(18, elsewhere.SerializeAsString()));
  media::ResetHeartbeats();
  ASSERT_TRUE(Pump([&] { return !process_->ExitCodes().empty(); }));
  EXPECT_EQ(process_->ExitCodes(), std::vector<int>{0});
  auto boxes = ui::headless::MessageBoxes();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().text, L"该用户已在其他地方登陆");
  ASSERT_TRUE(WaitForCommand(20, 2));
  ASSERT_TRUE(PttServerCaughtUp());
  auto group = Received(20);
  ASSERT_EQ(group.size(), 2u);
  ptt::GroupUserActionReq leave;
  ASSERT_TRUE(leave.ParseFromString(group[1].body));
  EXPECT_EQ(leave.cmd(), 4u);
}

// The current session's link as the engine reports its loss.
media::MediaLink SessionLink(const pelmora::CPelmoraDlg& dialog) {
  return {media::LinkKind::Session, dialog.SessionKey(), 0x7F000001, 0};
}

TEST_F(ConsoleDialog, ALostLinkRejoinsOnlyAGroup) {
  Open();
  Connect();
  Call("m_record_inone", {double(kUser), 2002.0});
  ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
  // What the rejoin worker hands the UI thread when the engine reports the
  // loss, run where it runs: the worker's hand-over shows nothing a test
  // could wait for when it does nothing, and a late one would run in the
  // group call below.
  dialog_->OnLinkLost(SessionLink(*dialog_));
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_TRUE(Received(20).empty());

  JoinGroup("100");
  ptt_->ClearReceived();
  media::SignalLinkLost(SessionLink(*dialog_));
  ASSERT_TRUE(WaitForCommand(20));  // joined again, without a leave
  ASSERT_TRUE(PttServerCaughtUp());
  ASSERT_EQ(Received(20).size(), 1u);
  ptt::GroupUserActionReq join;
  ASSERT_TRUE(join.ParseFromString(Received(20)[0].body));
  EXPECT_EQ(join.cmd(), 3u);
  EXPECT_EQ(join.groupid(), 100u);
}

// A lost link that is not the current session's (the wall's video stream,
// whose heartbeat outlives its call, or a session that is gone) leaves the
// group as it is; the current session's lost link behind them rejoins it,
// once.
TEST_F(ConsoleDialog, OnlyTheCurrentSessionsLostLinkRejoinsTheGroup) {
  Open();
  Connect();
  JoinGroup("100");
  const media::MediaLink current = SessionLink(*dialog_);
  ptt_->ClearReceived();
  media::SignalLinkLost({media::LinkKind::VideoStream, 77, current.address, 0});
  media::SignalLinkLost({media::LinkKind::Session, current.key + 1, current.address, 0});
  media::SignalLinkLost(current);
  ASSERT_TRUE(WaitForCommand(20));
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Requests(), std::vector<std::string>{"join 100"});
}

// --- Talk key, recordings and restart -----------------------------------------------

TEST_F(ConsoleDialog, ATalkKeyPressWithoutACallIsRefusedAndThePageShowsNoTalk) {
  Open();
  Connect();
  Call("m_record_insome");
  auto boxes = ui::headless::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text,
            pelmora::LanguageTexts::Lookup(pelmora::LanguageMessage::NotOnlineOrNotInGroup, L""));
  auto calls = PageCalls("uschatStaus");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::get<int32_t>(calls[0].args[0]), int32_t(kUser));
  EXPECT_EQ(std::get<int32_t>(calls[0].args[2]), 0);
}

TEST_F(ConsoleDialog, ARecordingIsFetchedOnceIntoTheDownloadFolder) {
  Open();
  Connect();
  const std::string url = "http://127.0.0.1:" + std::to_string(web_->port()) + "/rec/talk-1.sil";
  Call("m_broad_play", {url, 0.0});
  const auto file = data_root_ / "1001" / "download" / "talk-1.sil";
  // The download thread hands the fetched file to the UI thread, which
  // plays it, or tells with a box why it cannot.
  ASSERT_TRUE(Pump([&] { return !dialog_->PlayingFile().empty() || !ui::headless::MessageBoxes().empty(); }));
  EXPECT_TRUE(ui::headless::MessageBoxes().empty());
  EXPECT_EQ(std::filesystem::path(dialog_->PlayingFile()), file);
  EXPECT_TRUE(std::filesystem::exists(file));
  Call("m_broad_play_stop", {std::string("")});
}

TEST_F(ConsoleDialog, RecordingsThatCannotBePlayedAreToldAndNothingIsLeftBehind) {
  Open();
  Connect();
  const std::string missing = "http://127.0.0.1:" + std::to_string(web_->port()) + "/rec/none.sil";
  const std::string bad_names[] = {"../../etc/passwd", "a/b", ".."};
  Call("m_broad_play", {missing, 0.0});
  ASSERT_TRUE(Pump([] { return !ui::headless::MessageBoxes().empty(); }));
  EXPECT_FALSE(std::filesystem::exists(data_root_ / "1001" / "download" / "none.sil"));
  for (const std::string& name : bad_names) {
    SCOPED_TRACE(name);
    ui::headless::ClearMessageBoxes();
    Call("m_broad_play", {name, 1.0});
    EXPECT_EQ(ui::headless::MessageBoxes().size(), 1u);
  }
}

TEST_F(ConsoleDialog, ARestartThatCannotStartKeepsTheConsoleRunning) {
  Open();
  Connect();
  JoinGroup("100");
  process_->SetStartSucceeds(false);
  Call("m_uninitizlizeOcx");
  EXPECT_EQ(process_->Started().size(), 1u);
  EXPECT_TRUE(process_->ExitCodes().empty());
  EXPECT_TRUE(dialog_->HasMediaSession());  // nothing was torn down
  uint32_t allow = 9;
  ASSERT_TRUE(pelmora::ReadConsoleDword(L"AllowMoreOpen", &allow));
  EXPECT_EQ(allow, 0u);
  EXPECT_EQ(ui::headless::MessageBoxes().size(), 1u);

  process_->SetStartSucceeds(true);
  Call("m_uninitizlizeOcx");
  EXPECT_EQ(process_->ExitCodes(), std::vector<int>{0});
  ASSERT_TRUE(pelmora::ReadConsoleDword(L"AllowMoreOpen", &allow));
  EXPECT_EQ(allow, 1u);
  ASSERT_TRUE(WaitForCommand(20, 2));  // the group was left before the end
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Received(20).size(), 2u);
}

// --- Shutdown -------------------------------------------------------------------------

TEST_F(ConsoleDialog, ClosingLeavesTheGroupAndJoinsEveryWorker) {
  const int before = ThreadCount();
  pelmora::DisableScreenSaver();  // as the login dialog does
  ASSERT_TRUE(screen_saver_.DisplayKeptOn());
  Open();
  Connect();
  JoinGroup("100");
  dialog_->PostMessage(ui::WM_CLOSE);
  ui::headless::RunUntilIdle();
  ASSERT_TRUE(WaitForCommand(20, 2));
  ASSERT_TRUE(PttServerCaughtUp());
  auto group = Received(20);
  ASSERT_EQ(group.size(), 2u);
  ptt::GroupUserActionReq leave;
  ASSERT_TRUE(leave.ParseFromString(group[1].body));
  EXPECT_EQ(leave.cmd(), 4u);
  dialog_.reset();
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_FALSE(screen_saver_.DisplayKeptOn());
  EXPECT_TRUE(screen_saver_.IsScreenSaverActive());
}

}  // namespace
