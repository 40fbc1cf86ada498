// The main dialog's call paths driven as the page drives them, against the
// local PTT and media servers: temporary group calls and their retry prompt,
// the refusals while a video conference runs, a second I_InitializeOcx, the
// answers to the video pushes, the talk key, and a group join that ends the
// call before it. What the servers received is read from their records, what
// the page received from the headless page's calls.
#include <json/json.h>

#include <functional>
#include <optional>

#include "media/media_engine.h"
#include "media/record/record_writer.h"
#include "media/session.h"
#include "media/voice/stream_scheduler.h"
#include "pelmora/call_codes.h"
#include "proto/ptt_command.h"
#include "pelmora/answer_match.h"
#include "tests/pelmora/console_dialog_fixture.h"

namespace {

using namespace console_test;

constexpr uint32_t kTempGroup = 8000;
constexpr uint32_t kVideoGroup = 7000;
const std::string kMembers = "2001;2002";

std::vector<browser::ScriptArg> StatusArgs(int32_t id, int32_t type, int32_t state) {
  return {id, type, state};
}

// The talk extension of one voice datagram the console sent, read from the
// RTP layout (RFC 3550) and the extension's three words: talker, peer or
// group, and the group flag in the low byte of the third.
struct TalkPacket {
  bool ok = false;
  bool marker = false;
  uint32_t ssrc = 0;
  uint32_t talker = 0;
  uint32_t peer = 0;
  uint8_t group_flag = 0;
};

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

TalkPacket ReadTalkPacket(const std::vector<uint8_t>& b) {
  TalkPacket t;
  if (b.size() < 12 || (b[0] >> 6) != 2 || (b[0] & 0x10) == 0) return t;
  const size_t off = 12 + 4 * size_t(b[0] & 0x0F);
  if (b.size() < off + 16) return t;
  if ((b[off + 2] << 8 | b[off + 3]) < 3) return t;
  t.marker = (b[1] & 0x80) != 0;
  t.ssrc = Be32(&b[8]);
  t.talker = Be32(&b[off + 4]);
  t.peer = Be32(&b[off + 8]);
  t.group_flag = b[off + 12];
  t.ok = true;
  return t;
}

class ConsolePaths : public ConsoleDialog {
 protected:
  void SetUp() override {
    ConsoleDialog::SetUp();
    ptt_->SetNextTemporaryGroupId(kTempGroup);
  }

  // Places a temporary group call and waits until its answer opened the
  // session of the group the server named.
  void PlaceTempGroupCall(uint32_t expected_group, const std::string& members = kMembers) {
    Call("m_temp_group_call", {double(kUser), members});
    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession() && dialog_->PeerId() == expected_group; }));
  }

  // A member of the group answers: a group-status push with status 2.
  void MemberAnswers(uint32_t group, uint32_t seq) {
    ASSERT_TRUE(ptt_->PushGroupStatus(seq, {{2001, 2, group, 1}}));
    ASSERT_TRUE(Pump([&] { return Call("m_canSpeak") == JsValue(1.0); }));
  }

  // Places a single call and waits until the callee answered it.
  void PlaceAnsweredSingleCall(uint32_t callee) {
    Call("m_record_inone", {double(kUser), double(callee)});
    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
    ASSERT_TRUE(ptt_->PushPartnerStatus(callee, 2, 1));
    ASSERT_TRUE(Pump([&] { return Call("m_canSpeak") == JsValue(1.0); }));
  }

  void TakeIncomingCall(uint32_t caller) {
    ASSERT_TRUE(ptt_->PushIncomingCall(caller, media_address_));
    ASSERT_TRUE(Pump([&] {
      auto shown = PageCalls("client2PC");
      return !shown.empty() && shown.back().args == std::vector<browser::ScriptArg>{int32_t(caller)};
    }));
    ASSERT_TRUE(dialog_->HasMediaSession());
  }

  std::filesystem::path SessionRecordingFolder() {
    media::Session* session = media::FindSession(dialog_->SessionKey());
    if (session == nullptr) return "<no session>";
    return std::filesystem::path(session->RecordingDirectory());
  }

  // The commands among those listed that the PTT server received, in order.
  std::vector<uint32_t> CommandOrder(std::initializer_list<uint32_t> commands) {
    std::vector<uint32_t> order;
    for (const auto& p : ptt_->Received()) {
      for (uint32_t c : commands) {
        if (p.command == c) order.push_back(c);
      }
    }
    return order;
  }

  // Voice datagrams of one talk the media server received.
  std::vector<TalkPacket> TalkPackets(uint32_t ssrc) {
    std::vector<TalkPacket> out;
    for (const auto& d : media_->Received()) {
      TalkPacket t = ReadTalkPacket(d.bytes);
      if (t.ok && t.ssrc == ssrc) out.push_back(t);
    }
    return out;
  }

  std::wstring Text(pelmora::LanguageMessage message) { return pelmora::LanguageTexts::Lookup(message, L""); }
};

// --- Temporary group call -------------------------------------------------------------

TEST_F(ConsolePaths, ATemporaryGroupCallOpensItsGroupsSessionIntoTempcallAndCloses) {
  Open();
  Connect();
  PlaceTempGroupCall(kTempGroup);

  auto requests = Received(1856);
  ASSERT_EQ(requests.size(), 1u);
  ptt::CallGroupUserReq req;
  ASSERT_TRUE(req.ParseFromString(requests[0].body));
  EXPECT_EQ(req.type(), 6u);
  EXPECT_EQ(req.calleds().string(), kMembers);
  EXPECT_EQ(req.baserequest().uin(), kUser);
  // The answer's group is the partner from now on; its talks are recorded
  // into the user's "tempcall" folder.
  EXPECT_EQ(dialog_->CallMode(), pelmora::kCallTemporary);
  EXPECT_EQ(pelmora::CallTypeGlobal.load(), pelmora::kCallTemporary);
  EXPECT_EQ(SessionRecordingFolder(), data_root_ / "1001" / "tempcall");
  EXPECT_TRUE(Pump([&] { return media_->HeartbeatsReceived() > 0; }));
  EXPECT_EQ(Call("m_canSpeak"), JsValue(0.0));

  // Members of the group reach the page with the call type of a temporary
  // group; one that answered lets the console talk.
  ASSERT_TRUE(ptt_->PushGroupStatus(1, {{2002, 1, kTempGroup, 1}, {2001, 2, kTempGroup, 2}}));
  ASSERT_TRUE(Pump([&] { return PageCalls("usingroupStaus").size() >= 2; }));
  auto shown = PageCalls("usingroupStaus");
  EXPECT_EQ(shown[0].args, StatusArgs(2002, 3, 1));
  EXPECT_EQ(shown[1].args, StatusArgs(2001, 3, 2));
  EXPECT_TRUE(Pump([&] { return Call("m_canSpeak") == JsValue(1.0); }));

  ptt_->ClearReceived();
  Call("m_temp_group_close", {double(kUser)});
  ASSERT_TRUE(WaitForCommand(1872));
  ptt::UserCloseGroupCallReq close;
  ASSERT_TRUE(close.ParseFromString(Received(1872)[0].body));
  EXPECT_EQ(close.gid(), kTempGroup);
  EXPECT_EQ(close.baserequest().uin(), kUser);
  EXPECT_FALSE(dialog_->HasMediaSession());
  EXPECT_EQ(dialog_->CallMode(), pelmora::kCallIdle);
  EXPECT_EQ(pelmora::CallTypeGlobal.load(), pelmora::kCallTemporary);  // ending leaves it
  EXPECT_EQ(Call("m_canSpeak"), JsValue(0.0));
  // The retry timer went with the call: its period passes without a prompt.
  ui::headless::ClearMessageBoxes();
  ui::headless::AdvanceBy(2 * 33000);
  EXPECT_TRUE(ui::headless::MessageBoxes().empty());
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_TRUE(Received(1856).empty());
}

TEST_F(ConsolePaths, EachAnswerOpensItsSessionWithTheFolderItsTalksAreRecordedIn) {
  Open();
  Connect();
  const struct {
    const char* name;
    std::function<void()> start;
    std::filesystem::path folder;  // empty: not recorded
  } cases[] = {
      {"group", [&] { JoinGroup("100"); }, {}},
      {"single call", [&] { PlaceAnsweredSingleCall(2002); }, data_root_ / "1001" / "p2p"},
      {"temporary group", [&] { PlaceTempGroupCall(kTempGroup); }, data_root_ / "1001" / "tempcall"},
      {"incoming call", [&] { TakeIncomingCall(3003); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.start());
    EXPECT_EQ(SessionRecordingFolder(), c.folder);
    // The next case's start ends this call.
  }
}

struct TempRetryCase {
  const char* name;
  bool member_answers;
  int answer;             // of the prompt
  int64_t open_for_ms;    // how long the prompt stays open
};

TEST_F(ConsolePaths, TheTemporaryGroupRetryPromptAsksOnceAndCallsTheSameMembersAgainOnOk) {
  const TempRetryCase cases[] = {
      {"unanswered, OK", false, ui::IDOK, 0},
      // Open across a second tick of the timer: that tick asks nothing.
      {"unanswered, Cancel", false, ui::IDCANCEL, 40000},
      {"a member answered", true, ui::IDOK, 0},
  };
  Open();
  Connect();
  uint32_t group = kTempGroup;
  for (const TempRetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceTempGroupCall(group);
    const uint32_t first_group = group++;
    if (c.member_answers) MemberAnswers(first_group, 7);
    ptt_->ClearReceived();
    ui::headless::ClearMessageBoxes();
    if (!c.member_answers) ui::headless::ScriptMessageBox({c.answer, c.open_for_ms, nullptr});
    ui::headless::AdvanceBy(33000);
    const auto boxes = ui::headless::MessageBoxes();
    if (c.member_answers) {
      EXPECT_TRUE(boxes.empty());
      ASSERT_TRUE(PttServerCaughtUp());
      EXPECT_TRUE(Received(1856).empty());
      Call("m_temp_group_close", {double(kUser)});
      continue;
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, Text(pelmora::LanguageMessage::RecallPrompt));
    EXPECT_EQ(boxes[0].type & ui::MB_TYPEMASK, ui::MB_OKCANCEL);
    EXPECT_EQ(boxes[0].language, 0x0409);
    EXPECT_FALSE(boxes[0].caption.has_value());
    if (c.answer == ui::IDOK) {
      // The call is placed again with the same members: the first group is
      // closed, and the new answer's group becomes the partner.
      ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession() && dialog_->PeerId() == group; }));
      ++group;
      EXPECT_EQ(CommandOrder({1856, 1872}), (std::vector<uint32_t>{1872, 1856}));
      ptt::UserCloseGroupCallReq close;
      ASSERT_TRUE(close.ParseFromString(Received(1872)[0].body));
      EXPECT_EQ(close.gid(), first_group);
      ptt::CallGroupUserReq again;
      ASSERT_TRUE(again.ParseFromString(Received(1856)[0].body));
      EXPECT_EQ(again.type(), 6u);
      EXPECT_EQ(again.calleds().string(), kMembers);
      // The new call's timer asks again a period later.
      ui::headless::ScriptMessageBox({ui::IDCANCEL, 0, nullptr});
      ui::headless::AdvanceBy(33000);
      EXPECT_EQ(ui::headless::MessageBoxes().size(), 2u);
    } else {
      // Cancel stops the timer; the call stays as it is.
      ui::headless::AdvanceBy(2 * 33000);
      EXPECT_EQ(ui::headless::MessageBoxes().size(), 1u);
      ASSERT_TRUE(PttServerCaughtUp());
      EXPECT_TRUE(Received(1856).empty());
      EXPECT_TRUE(Received(1872).empty());
      EXPECT_EQ(dialog_->PeerId(), first_group);
      EXPECT_EQ(dialog_->CallMode(), pelmora::kCallTemporary);
    }
    Call("m_temp_group_close", {double(kUser)});
  }
}

// --- Refusal while a video conference runs --------------------------------------------

struct RefusalCase {
  const char* method;
  std::vector<JsValue> args;
  uint32_t request;  // the command the start would send
  int page_state;
  bool refused;
};

TEST_F(ConsolePaths, CallStartsAreRefusedWhileTheWallIsOpenAndTheConferenceRuns) {
  const std::vector<JsValue> join = {double(kUser), std::string("100")};
  const std::vector<JsValue> single = {double(kUser), 2002.0};
  const std::vector<JsValue> temp = {double(kUser), kMembers};
  const RefusalCase cases[] = {
      {"m_group_in", join, 20, 5, true},
      {"m_record_inone", single, 1024, 5, true},
      {"m_temp_group_call", temp, 1856, 5, true},
      // Another page state lets each of them through, wall or not.
      {"m_group_in", join, 20, 4, false},
      {"m_record_inone", single, 1024, 4, false},
      {"m_temp_group_call", temp, 1856, 4, false},
  };
  Open();
  Connect();
  ptt_->SetNextTemporaryGroupId(kVideoGroup);
  Call("m_video_call", {double(kUser), std::string("2001")});
  ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession() && dialog_->PeerId() == kVideoGroup; }));
  ASSERT_NE(dialog_->VideoWall(), nullptr);
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " in page state " + std::to_string(c.page_state));
    Call("m_CHeckVersion", {std::to_string(c.page_state)});
    ptt_->ClearReceived();
    page_->ClearCalls();
    ui::headless::ClearMessageBoxes();
    const uint32_t peer = dialog_->PeerId();
    const int32_t mode = dialog_->CallMode();
    const JsValue answer = Call(c.method, c.args);
    if (c.refused) {
      const auto boxes = ui::headless::MessageBoxes();
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, Text(pelmora::LanguageMessage::VideoConferenceBusy));
      if (std::string(c.method) == "m_group_in") {
        EXPECT_EQ(answer, JsValue(false));
      }
      ASSERT_TRUE(PttServerCaughtUp());
      // Nothing sent: neither the start nor the end of the video call.
      EXPECT_EQ(CommandOrder({20, 1024, 1040, 1856, 1872}), std::vector<uint32_t>{});
      EXPECT_EQ(dialog_->PeerId(), peer);
      EXPECT_EQ(dialog_->CallMode(), mode);
      EXPECT_TRUE(dialog_->HasMediaSession());
      EXPECT_TRUE(dialog_->VideoCallActive());
      EXPECT_TRUE(page_->Calls().empty());
    } else {
      EXPECT_TRUE(ui::headless::MessageBoxes().empty());
      EXPECT_TRUE(WaitForCommand(c.request));
    }
  }
}

// --- A second I_InitializeOcx ---------------------------------------------------------

struct ReinitCase {
  const char* name;
  uint32_t user;
};

TEST_F(ConsolePaths, ASecondInitializeConnectsNoMoreAndANewUserIsSignedInByTheRunningWorkers) {
  // The keep-alive pings often, so that the new user is signed in soon.
  pelmora::ConsoleSettings s = pelmora::CurrentConsoleSettings();
  s.keepalive_period = 100ms;
  pelmora::SetConsoleSettings(s);
  const ReinitCase cases[] = {{"same user", kUser}, {"new user", 2002}};
  for (const ReinitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    Connect();
    const int threads = ThreadCount();
    // No answer can sign anybody in meanwhile: the server keeps still, has
    // sent every answer it began before (it answers each packet before it
    // records the next, the marker), and the console handled them.
    ptt_->SetSilent(true);
    ASSERT_TRUE(PttServerCaughtUp());
    ASSERT_TRUE(ReceiveThreadCaughtUp());
    const int32_t key = proto::CurrentSessionKey.load();
    ASSERT_NE(key, 0);
    page_->ClearCalls();

    Call("I_InitializeOcx", {double(c.user), 0.0});
    EXPECT_EQ(dialog_->UserId(), c.user);
    EXPECT_TRUE(dialog_->IsConnected());
    EXPECT_EQ(ThreadCount(), threads);  // no second set of workers
    // A new user is not signed in until the server answers a ping for it.
    EXPECT_EQ(proto::CurrentSessionKey.load(), c.user == kUser ? key : 0);

    ptt_->ClearReceived();
    ptt_->SetSilent(false);
    // The running keep-alive pings for the user now, and is answered.
    const uint32_t ping = proto::ToCode(proto::PttCommand::PingRequest);
    ASSERT_TRUE(Pump([&] {
      for (const auto& p : Received(ping)) {
        ptt::PingRequest sent;
        if (sent.ParseFromString(p.body) && sent.baserequest().uin() == c.user) return true;
      }
      return false;
    }));
    ASSERT_TRUE(Pump([] { return proto::CurrentSessionKey.load() != 0; }));
    // The receive thread made the user's folders; a join goes out for the user.
    EXPECT_TRUE(Pump([&] {
      const auto user = data_root_ / std::to_string(c.user);
      return std::filesystem::is_directory(user / "p2p") && std::filesystem::is_directory(user / "tempcall");
    }));
    ASSERT_EQ(Call("m_group_in", {double(c.user), std::string("100")}), JsValue(true));
    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
    ptt::GroupUserActionReq join;
    ASSERT_TRUE(join.ParseFromString(Received(20).back().body));
    EXPECT_EQ(join.baserequest().uin(), c.user);
    EXPECT_TRUE(page_->Calls().empty());
    dialog_.reset();
  }
}

// --- Video pushes -----------------------------------------------------------------------

struct VideoPushCase {
  uint32_t push;
  std::string body;
  uint32_t reply;
};

TEST_F(ConsolePaths, VideoPushesAreAnsweredAsTheServerExpects) {
  ptt::PushVedioStatuReq status;
  status.set_uin(5);
  status.set_status(0);
  const VideoPushCase cases[] = {
      {1684, "\x08\x01 not read", 1684},
      {1686, "", 1684},
      {1685, status.SerializeAsString(), 1685},
  };
  Open();
  Connect();
  JoinGroup("100");
  page_->ClearCalls();
  for (const VideoPushCase& c : cases) {
    SCOPED_TRACE(c.push);
    ptt_->ClearReceived();
    ASSERT_TRUE(ptt_->Push(c.push, c.body));
    ASSERT_TRUE(WaitForCommand(c.reply));
    ASSERT_TRUE(PttServerCaughtUp());
    EXPECT_EQ(CommandOrder({1684, 1685, 1686}), std::vector<uint32_t>{c.reply});
    if (c.reply == 1684) {
      ptt::UserVedioRep rep;
      ASSERT_TRUE(rep.ParseFromString(Received(1684)[0].body));
      EXPECT_EQ(rep.baseresponse().ret(), 0);
      EXPECT_EQ(rep.baseresponse().errmsg().string(), "0");
      EXPECT_EQ(rep.srcuin(), 100u);  // the current group
    } else {
      ptt::PushVedioStatuReq rep;
      ASSERT_TRUE(rep.ParseFromString(Received(1685)[0].body));
      EXPECT_EQ(rep.uin(), 200049u);
      EXPECT_EQ(rep.status(), 1u);
    }
  }
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  EXPECT_TRUE(page_->Calls().empty());
  EXPECT_EQ(dialog_->CallMode(), pelmora::kCallGroup);
  EXPECT_TRUE(dialog_->HasMediaSession());
}

// --- The talk key -----------------------------------------------------------------------

struct TalkCase {
  const char* name;
  std::function<void()> start;
  uint32_t target;
  uint8_t group_flag;
  const char* folder;  // the user's folder the talk is recorded in; nullptr: not recorded
  const char* called;  // the called party its index entry names
};

TEST_F(ConsolePaths, TheTalkKeyTalksToTheCallsPartnerWithItsGroupFlagUntilReleased) {
  Open();
  Connect();
  const TalkCase cases[] = {
      {"group", [&] { JoinGroup("100"); }, 100, 1, nullptr, nullptr},
      {"single call", [&] { PlaceAnsweredSingleCall(2002); }, 2002, 0, "p2p", "2002"},
      {"temporary group",
       [&] {
         PlaceTempGroupCall(kTempGroup);
         MemberAnswers(kTempGroup, 3);
       },
       kTempGroup, 1, "tempcall", "1001;2001;2002"},
      {"incoming call", [&] { TakeIncomingCall(3003); }, 3003, 0, nullptr, nullptr},
      // Last: its wall stays open, and an open wall refuses incoming calls.
      {"video call",
       [&] {
         ptt_->SetNextTemporaryGroupId(kVideoGroup);
         Call("m_video_call", {double(kUser), std::string("2001")});
         ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession() && dialog_->PeerId() == kVideoGroup; }));
         MemberAnswers(kVideoGroup, 4);
       },
       kVideoGroup, 1, "tempcall", "1001;2001"},
  };
  for (const TalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.start());
    ui::headless::ClearMessageBoxes();
    page_->ClearCalls();
    media_->ClearReceived();
    Call("m_record_insome");
    EXPECT_TRUE(ui::headless::MessageBoxes().empty());
    const uint32_t ssrc = dialog_->OutgoingSsrc();
    ASSERT_NE(ssrc, 0u);
    ASSERT_TRUE(Pump([&] { return !TalkPackets(ssrc).empty(); }));
    const TalkPacket first = TalkPackets(ssrc).front();
    EXPECT_EQ(first.talker, kUser);
    EXPECT_EQ(first.peer, c.target);
    EXPECT_EQ(first.group_flag, c.group_flag);
    // A second press while talking is refused and the talk goes on: the
    // page is not told that the dispatcher stopped talking.
    Call("m_record_insome");
    ASSERT_EQ(ui::headless::MessageBoxes().size(), 1u);
    EXPECT_EQ(ui::headless::MessageBoxes()[0].text, Text(pelmora::LanguageMessage::InSpeaking));
    EXPECT_EQ(dialog_->OutgoingSsrc(), ssrc);
    for (const PageCall& shown : PageCalls("uschatStaus")) {
      EXPECT_NE(shown.args.at(0), browser::ScriptArg(int32_t(kUser))) << "the talk goes on";
    }

    // The release ends the talk with its end packets.
    Call("m_record_out");
    EXPECT_EQ(dialog_->OutgoingSsrc(), 0u);
    ASSERT_TRUE(Pump([&] {
      for (const TalkPacket& t : TalkPackets(ssrc)) {
        if (t.marker) return true;
      }
      return false;
    }));
    // What was sent is recorded in the call's folder, and the folder's index
    // names the talk and whom it was for.
    const std::string name = std::to_string(int32_t(ssrc));
    media::RecordWriter::Instance().Stop();  // writes the entries still queued
    for (const char* folder : {"p2p", "tempcall"}) {
      const auto dir = data_root_ / "1001" / folder;
      const bool recorded_here = c.folder != nullptr && std::string(c.folder) == folder;
      EXPECT_EQ(std::filesystem::exists(dir / (name + ".sil")), recorded_here) << folder;
      if (!recorded_here) continue;
      std::ifstream index(dir / "json.json");
      Json::Value entries;
      ASSERT_TRUE(Json::Reader().parse(index, entries)) << folder;
      bool found = false;
      for (const Json::Value& e : entries) {
        if (e["filename"].asString() != name) continue;
        found = true;
        EXPECT_EQ(e["uin"].asUInt(), kUser);
        EXPECT_EQ(e["called"][0].asString(), c.called);
      }
      EXPECT_TRUE(found) << folder;
    }
    // The next case's start ends this call.
  }
}

struct TalkRefusalCase {
  const char* name;
  std::function<void()> start;
  pelmora::LanguageMessage message;
  int32_t call_type;  // as the page is told it
};

TEST_F(ConsolePaths, TheTalkKeyIsRefusedUntilTheCallIsAnsweredAndThePageShowsNoTalk) {
  Open();
  Connect();
  const TalkRefusalCase cases[] = {
      {"single call not answered",
       [&] {
         Call("m_record_inone", {double(kUser), 2002.0});
         ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
       },
       pelmora::LanguageMessage::CallFailedOrRejected, 2},
      {"temporary group no member answered", [&] { PlaceTempGroupCall(kTempGroup); },
       pelmora::LanguageMessage::TempGroupNotStarted, 3},
      {"temporary group closed", [&] { Call("m_temp_group_close", {double(kUser)}); },
       pelmora::LanguageMessage::NotOnlineOrNotInGroup, 3},
      {"group join answered without media server",
       [&] {
         ptt_->SetGroupMedia({});
         ASSERT_EQ(Call("m_group_in", {double(kUser), std::string("100")}), JsValue(true));
         ASSERT_TRUE(WaitForCommand(20));
         ASSERT_TRUE(ReceiveThreadCaughtUp());  // the answer was handled
       },
       pelmora::LanguageMessage::GroupEntryFailed, 1},
  };
  for (const TalkRefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.start());
    page_->ClearCalls();
    ui::headless::ClearMessageBoxes();
    Call("m_record_insome");
    const auto boxes = ui::headless::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, Text(c.message));
    EXPECT_EQ(dialog_->OutgoingSsrc(), 0u);
    const auto shown = PageCalls("uschatStaus");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].args, StatusArgs(int32_t(kUser), c.call_type, 0));
  }
}

// --- A join ends the call before it ---------------------------------------------------

struct JoinAfterCase {
  const char* name;
  std::function<void()> start;
  uint32_t end_command;
  std::function<void(const std::string& body)> check_end;
};

TEST_F(ConsolePaths, AGroupJoinEndsTheCurrentCallBeforeItJoins) {
  Open();
  Connect();
  auto hang_up_of = [](uint32_t partner) {
    return [partner](const std::string& body) {
      ptt::UserCloseCallReq hang;
      ASSERT_TRUE(hang.ParseFromString(body));
      EXPECT_EQ(hang.baserequest().uin(), kUser);
      EXPECT_EQ(hang.uin(), partner);
    };
  };
  const JoinAfterCase cases[] = {
      {"single call", [&] { PlaceAnsweredSingleCall(2002); }, 1040, hang_up_of(2002)},
      {"incoming call", [&] { TakeIncomingCall(3003); }, 1040, hang_up_of(3003)},
      {"temporary group", [&] { PlaceTempGroupCall(kTempGroup); }, 1872,
       [](const std::string& body) {
         ptt::UserCloseGroupCallReq close;
         ASSERT_TRUE(close.ParseFromString(body));
         EXPECT_EQ(close.gid(), kTempGroup);
       }},
      {"another group", [&] { JoinGroup("200"); }, 20,
       [](const std::string& body) {
         ptt::GroupUserActionReq leave;
         ASSERT_TRUE(leave.ParseFromString(body));
         EXPECT_EQ(leave.cmd(), 4u);
         EXPECT_EQ(leave.groupid(), 200u);
       }},
  };
  for (const JoinAfterCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.start());
    ptt_->ClearReceived();
    page_->ClearCalls();
    JoinGroup("100,300");
    ASSERT_TRUE(PttServerCaughtUp());
    // The call's end went out first, then the one join of the list's first group.
    const auto sent = ptt_->Received();
    std::vector<size_t> joins, ends;
    for (size_t i = 0; i < sent.size(); ++i) {
      ptt::GroupUserActionReq action;
      if (sent[i].command == 20 && action.ParseFromString(sent[i].body) && action.cmd() == 3) {
        EXPECT_EQ(action.groupid(), 100u);
        joins.push_back(i);
      } else if (sent[i].command == c.end_command) {
        ends.push_back(i);
      }
    }
    ASSERT_EQ(ends.size(), 1u);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_LT(ends[0], joins[0]);
    c.check_end(sent[ends[0]].body);
    EXPECT_EQ(dialog_->PeerId(), 100u);
    EXPECT_EQ(dialog_->GroupList(), L"100,300");
    EXPECT_EQ(dialog_->CallMode(), pelmora::kCallGroup);
    EXPECT_EQ(pelmora::CallTypeGlobal.load(), pelmora::kCallGroup);
    Call("m_group_out", {double(kUser)});
  }
}

// A member who talks in a single call and hangs up before the talk played
// is shown talking, then stopped: the hang-up ends the talk.
TEST_F(ConsolePaths, AMembersTalkEndedByItsHangUpIsToldStopped) {
  Open();
  Connect();
  ASSERT_NO_FATAL_FAILURE(PlaceAnsweredSingleCall(2002));
  std::optional<sockaddr_in> session;
  ASSERT_TRUE(Pump([&] {
    for (const auto& d : media_->Received()) {
      if (sim::IsMediaHeartbeat(d.bytes.data(), d.bytes.size())) session = d.source;
    }
    return session.has_value();
  }));
  page_->ClearCalls();
  // The talk's first packet only: too little to start playing.
  sim::VoicePacket voice;
  voice.ssrc = 0x6161;
  voice.talker_id = 2002;
  voice.peer_id = kUser;
  voice.group_flag = 0;
  voice.sequence = 1;
  voice.timestamp = 5000;
  voice.payload.assign(40, 0);
  ASSERT_TRUE(media_->SendVoice(*session, voice));
  const PageCall talking{"uschatStaus", StatusArgs(2002, pelmora::kPageCallTypeSingle, 1)};
  const PageCall stopped{"uschatStaus", StatusArgs(2002, pelmora::kPageCallTypeSingle, 0)};
  ASSERT_TRUE(Pump([&] { return !PageCalls("uschatStaus").empty(); }));
  ASSERT_EQ(PageCalls("uschatStaus"), std::vector<PageCall>{talking});

  ASSERT_TRUE(ptt_->PushPartnerStatus(2002, 1, 2));
  ASSERT_TRUE(Pump([&] { return !dialog_->HasMediaSession(); }));
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  EXPECT_EQ(PageCalls("uschatStaus"), (std::vector<PageCall>{talking, stopped}));
}

// The server answers a call that is already set up once more (a repeated
// datagram), naming no usable media server (a port beyond 16 bits, no
// address) or another one: the answer is not for a call being placed, and
// the call goes on with its own media server.
TEST_F(ConsolePaths, AnotherAnswerToACallSetUpChangesNothing) {
  Open();
  Connect();
  const struct {
    const char* name;
    uint32_t ip;
    uint32_t port;
  } cases[] = {
      {"port beyond 65535", sim::MediaIpValue("127.0.0.1"), 70000},
      {"no address", 0, media_->Port()},
      {"another media server", sim::MediaIpValue("127.0.0.1"), 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(PlaceAnsweredSingleCall(2002));
    const int32_t session = dialog_->SessionKey();
    // The server answers the call once more, now naming that media server.
    ptt::CallUserRep answer;
    answer.mutable_baseresponse()->set_ret(0);
    answer.mutable_baseresponse()->mutable_errmsg()->set_string("0");
    answer.set_mediaip(c.ip);
    answer.set_mediaport(c.port);
    ASSERT_TRUE(ptt_->Push(static_cast<uint32_t>(proto::PttCommand::CallUserRep), answer.SerializeAsString()));
    ASSERT_TRUE(ReceiveThreadCaughtUp());
    EXPECT_TRUE(dialog_->HasMediaSession());
    EXPECT_EQ(dialog_->SessionKey(), session);  // the same session, not one opened anew
    EXPECT_EQ(dialog_->CallMode(), pelmora::kCallSingle);
    // The next call's answer names the same media server as this one's, so
    // it may be a repeat of this one's; its partner's answer confirms it.
    Call("m_hang", {double(kUser), 2002.0});
  }
}

// A call whose answer came from the media server of the call before it (one
// media server for every call) is in doubt until its partner answers. Once
// the partner answered and the dispatcher talks, a stray refusal is no
// answer of the call's: the session, the talk and the page's view stay, and
// no recall prompt follows.
TEST_F(ConsolePaths, AStrayRefusalAfterThePartnerAnsweredChangesNothing) {
  Open();
  Connect();
  ASSERT_NO_FATAL_FAILURE(PlaceAnsweredSingleCall(2002));
  Call("m_hang", {double(kUser), 2002.0});
  ASSERT_NO_FATAL_FAILURE(PlaceAnsweredSingleCall(2003));
  const int32_t session = dialog_->SessionKey();
  ASSERT_EQ(Call("m_record_insome"), JsValue(true));
  const uint32_t talk = dialog_->OutgoingSsrc();
  ASSERT_NE(talk, 0u);
  page_->ClearCalls();
  ui::headless::ClearMessageBoxes();

  ptt::CallUserRep refusal;
  refusal.mutable_baseresponse()->set_ret(0);
  refusal.mutable_baseresponse()->mutable_errmsg()->set_string("0");
  ASSERT_TRUE(ptt_->Push(static_cast<uint32_t>(proto::PttCommand::CallUserRep), refusal.SerializeAsString()));
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  EXPECT_TRUE(dialog_->HasMediaSession());
  EXPECT_EQ(dialog_->SessionKey(), session);
  EXPECT_EQ(dialog_->OutgoingSsrc(), talk);
  EXPECT_EQ(Call("m_canSpeak"), JsValue(1.0));
  EXPECT_TRUE(PageCalls("uschatStaus").empty());
  ui::headless::AdvanceBy(10000);  // the recall prompt's period
  EXPECT_TRUE(ui::headless::MessageBoxes().empty());
  Call("m_record_out");
}

// The talk key pressed again at once after its release starts a new talk:
// the released talk is still sending its last block and end packets then.
TEST_F(ConsolePaths, APressRightAfterAReleaseStartsANewTalk) {
  Open();
  Connect();
  JoinGroup("100");
  uint32_t released = 0;
  for (int press = 0; press < 3; ++press) {
    SCOPED_TRACE(press);
    ui::headless::ClearMessageBoxes();
    Call("m_record_insome");
    EXPECT_TRUE(ui::headless::MessageBoxes().empty());
    const uint32_t ssrc = dialog_->OutgoingSsrc();
    ASSERT_NE(ssrc, 0u);
    ASSERT_TRUE(Pump([&] { return !TalkPackets(ssrc).empty(); }));
    Call("m_record_out");
    released = ssrc;
  }
  // The talk released last ends with its end packets.
  ASSERT_TRUE(Pump([&] {
    for (const TalkPacket& t : TalkPackets(released)) {
      if (t.marker) return true;
    }
    return false;
  }));
}

// --- A talk the console stops --------------------------------------------------------

struct StoppedTalkCase {
  const char* name;
  std::function<void()> start;  // a call in which the key talks
  std::function<void()> end;    // what happens while the key is held
  bool told;                    // the page is told that the dispatcher no longer talks
};

// Whatever ends the talk while the page holds the key, other than the page's
// own release, is told to the page (uschatStaus of the dispatcher, 0), which
// would show the key held for ever: an incoming call or an SOS's video call
// that takes over the group, the partner's end, and the page's own end of
// the call. The engine holds no talk afterwards.
TEST_F(ConsolePaths, ATalkTheConsoleStopsIsToldToThePage) {
  Open();
  Connect();
  uint32_t seq = 10;
  const StoppedTalkCase cases[] = {
      {"released by the page", [&] { JoinGroup("3001"); }, [&] { Call("m_record_out"); }, false},
      {"an incoming call takes over the group", [&] { JoinGroup("3001"); }, [&] { TakeIncomingCall(2001); }, true},
      {"an SOS's video call takes over the group", [&] { JoinGroup("3001"); },
       [&] {
         ptt_->SetNextTemporaryGroupId(kVideoGroup);
         ui::headless::ScriptMessageBox({ui::IDOK, 0, nullptr});
         ASSERT_TRUE(ptt_->PushSos(5005, "member", 1, 2, 3));
         ASSERT_TRUE(Pump([&] { return dialog_->VideoWall() != nullptr && !Received(1856).empty(); }));
       },
       true},
      {"the partner ends the single call", [&] { PlaceAnsweredSingleCall(2002); },
       [&] {
         ASSERT_TRUE(ptt_->PushPartnerStatus(2002, pelmora::kPartnerHungUp, ++seq));
         ASSERT_TRUE(Pump([&] { return dialog_->OutgoingSsrc() == 0; }));
       },
       true},
      {"the page hangs up", [&] { PlaceAnsweredSingleCall(2002); },
       [&] { Call("m_hang", {double(kUser), 2002.0}); }, true},
      {"the page leaves the group", [&] { JoinGroup("3001"); }, [&] { Call("m_group_out", {double(kUser)}); }, true},
      {"the page closes the temporary group call",
       [&] {
         ptt_->SetNextTemporaryGroupId(kTempGroup);
         PlaceTempGroupCall(kTempGroup);
         MemberAnswers(kTempGroup, ++seq);
       },
       [&] { Call("m_temp_group_close", {double(kUser)}); }, true},
      {"the page joins another group", [&] { JoinGroup("3001"); }, [&] { JoinGroup("3002"); }, true},
  };
  for (const StoppedTalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.start());
    ui::headless::ClearMessageBoxes();
    Call("m_record_insome");
    ASSERT_TRUE(ui::headless::MessageBoxes().empty());
    const uint32_t ssrc = dialog_->OutgoingSsrc();
    ASSERT_NE(ssrc, 0u);
    ASSERT_TRUE(Pump([&] { return !TalkPackets(ssrc).empty(); }));
    page_->ClearCalls();

    ASSERT_NO_FATAL_FAILURE(c.end());
    EXPECT_EQ(dialog_->OutgoingSsrc(), 0u);
    ui::headless::RunUntilIdle();
    size_t told = 0;
    for (const PageCall& shown : PageCalls("uschatStaus")) {
      if (shown.args.at(0) == browser::ScriptArg(int32_t(kUser))) {
        EXPECT_EQ(shown.args.at(2), browser::ScriptArg(int32_t(0)));
        ++told;
      }
    }
    EXPECT_EQ(told, c.told ? 1u : 0u);
    // The talk is over at the engine too: released or cut, it is let go.
    EXPECT_TRUE(Pump([] {
      bool held = true;
      media::StreamScheduler::Instance().WithRecordSource([&held](media::StreamRecordSource* s) { held = s != nullptr; });
      return !held;
    }));

    // The next case starts from no call and no wall.
    if (dialog_->VideoWall() != nullptr) {
      Call("m_CloseVideoWin");
      Call("m_StopPlayWarn");
      ui::headless::AdvanceBy(2000);
      ASSERT_EQ(dialog_->VideoWall(), nullptr);
    }
    if (dialog_->HasMediaSession()) {
      if (dialog_->CallMode() == pelmora::kCallGroup) Call("m_group_out", {double(kUser)});
      if (dialog_->CallMode() == pelmora::kCallSingle) Call("m_hang", {double(kUser), double(dialog_->PeerId())});
    }
    ASSERT_FALSE(dialog_->HasMediaSession());
  }
}

}  // namespace
