// The main dialog beside its video wall, on a link that fails, and under the
// keyboard: driven as the page drives it (window.external through the
// headless page into CImpIDispatch::Invoke) against the local PTT, web and
// media servers. Each test checks what the servers received and what the
// main page and the wall's page were called with.
#include <arpa/inet.h>

#include <atomic>
#include <set>

#include "pelmora/video_wall.h"
#include "proto/ptt_header.h"
#include "platform/audio/backend.h"
#include "platform/audio/paced_backends.h"
#include "platform/audio/sound_player.h"
#include "platform/sys/text_convert.h"
#include "tests/pelmora/console_dialog_fixture.h"

namespace {

using namespace console_test;
using browser::ScriptArg;

constexpr uint32_t kVideoGroup = 7000;
constexpr uint32_t kMember = 2001;

// The null sound card, counting the sounds started on it: the alarm siren
// is the only sound these tests play. One for the process, never freed: it
// must outlive every device opened through it.
class CountingAudio : public audio::NullBackend {
 public:
  int OpenPlayback(const audio::BlockFormat& format, audio::PlaybackDone done,
                   std::unique_ptr<audio::PlaybackDevice>* out) override {
    opened_.fetch_add(1);
    return NullBackend::OpenPlayback(format, std::move(done), out);
  }
  int Opened() const { return opened_.load(); }

 private:
  std::atomic<int> opened_{0};
};

CountingAudio& Audio() {
  static CountingAudio* const audio = new CountingAudio;
  return *audio;
}

// A short 8 kHz mono 16-bit PCM file of silence.
void WriteSilentWav(const std::filesystem::path& path) {
  const uint32_t data_bytes = 1600 * 2;
  auto le32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto le16 = [](std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  };
  std::string wav = "RIFF";
  le32(wav, 36 + data_bytes);
  wav += "WAVEfmt ";
  le32(wav, 16);
  le16(wav, 1);  // PCM
  le16(wav, 1);  // mono
  le32(wav, 8000);
  le32(wav, 8000 * 2);
  le16(wav, 2);
  le16(wav, 16);
  wav += "data";
  le32(wav, data_bytes);
  wav.append(data_bytes, '\0');
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << wav;
}

// "function[a,b,c]" for page calls whose arguments are numbers, so that the
// calls a page got compare as one list.
std::string Shown(const PageCall& call) {
  std::string out = call.function + "[";
  for (size_t i = 0; i < call.args.size(); ++i) {
    if (i != 0) out += ",";
    if (const auto* n = std::get_if<int32_t>(&call.args[i])) {
      out += std::to_string(*n);
    } else {
      out += "text";
    }
  }
  return out + "]";
}

// The first voice packet of kMember's talk ssrc in kVideoGroup.
sim::VoicePacket MemberVoice(uint32_t ssrc) {
  sim::VoicePacket voice;
  voice.ssrc = ssrc;
  voice.talker_id = kMember;
  voice.peer_id = kVideoGroup;
  voice.sequence = 1;
  voice.timestamp = 5000;
  voice.payload.assign(40, 0);
  return voice;
}

std::vector<std::string> StatusCalls(const browser::headless::Page& page) {
  static const std::set<std::string> kStatusFunctions = {"uschatStaus", "usingroupStaus", "uschatvedioStaus",
                                                         "usingroupvedioStaus"};
  std::vector<std::string> out;
  for (const auto& c : page.Calls()) {
    if (kStatusFunctions.count(c.function) != 0) out.push_back(Shown(c));
  }
  return out;
}

// --- The video wall's states ------------------------------------------------------------

// Where the console is when a push comes: in a temporary group call without
// video, or in a video call whose wall is shown, hidden, closed by the page
// (the wall stays two seconds before it goes), or gone again.
enum class WallState { None, Shown, Hidden, Closing, Disposed };

const char* Name(WallState s) {
  switch (s) {
    case WallState::None: return "NoWall";
    case WallState::Shown: return "WallShown";
    case WallState::Hidden: return "WallHidden";
    case WallState::Closing: return "WallClosing";
    case WallState::Disposed: return "WallDisposed";
  }
  return "?";
}

void PrintTo(WallState s, std::ostream* os) { *os << Name(s); }

bool WallExists(WallState s) { return s == WallState::Shown || s == WallState::Hidden || s == WallState::Closing; }
// A wall the page closed only waits for its disposal: it keeps nothing busy.
bool WallOpen(WallState s) { return s == WallState::Shown || s == WallState::Hidden; }
bool VideoCallRuns(WallState s) { return s == WallState::Shown || s == WallState::Hidden; }
// The console is in the temporary group call with its media session.
bool InTheCall(WallState s) { return s == WallState::None || VideoCallRuns(s); }

class WallAndLink : public ConsoleDialog {
 protected:
  void SetUp() override {
    ConsoleDialog::SetUp();
    if (HasFatalFailure()) return;
    ptt_->SetNextTemporaryGroupId(kVideoGroup);
    pelmora::ConsoleSettings s = pelmora::CurrentConsoleSettings();
    s.siren_path = data_root_ / "siren.wav";
    WriteSilentWav(s.siren_path);
    pelmora::SetConsoleSettings(s);
    audio::InstallBackend(&Audio());
  }

  void TearDown() override {
    ConsoleDialog::TearDown();
    audio::StopSound();
    audio::InstallBackend(nullptr);
  }

  pelmora::CPanel* Wall() { return dialog_->VideoWall(); }

  browser::headless::Page* WallPage() {
    return Wall() == nullptr ? nullptr : browser::headless::PageOf(Wall()->ScreenView().View());
  }

  // Brings the connected console into the state. In None, Shown and Hidden
  // it is in the temporary group kVideoGroup with a media session; Closing
  // and Disposed have ended that call.
  void Reach(WallState state) {
    if (state == WallState::None) {
      ASSERT_EQ(Call("m_temp_group_call", {double(kUser), std::string("2001;2002")}), JsValue(true));
      ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession() && dialog_->PeerId() == kVideoGroup; }));
      return;
    }
    Call("m_video_call", {double(kUser), std::string("2001;2002")});
    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession() && dialog_->PeerId() == kVideoGroup; }));
    ASSERT_NE(WallPage(), nullptr);
    WallPage()->CompleteDocument(WallPage()->Navigations().back());
    switch (state) {
      case WallState::Hidden:
        Call("m_HideVideoWin");
        ASSERT_FALSE(ui::headless::StateOf(Wall()->Id())->shown);
        break;
      case WallState::Closing:
        Call("m_CloseVideoWin");
        ASSERT_NE(Wall(), nullptr);
        break;
      case WallState::Disposed:
        Call("m_CloseVideoWin");
        ui::headless::AdvanceBy(2000);
        ASSERT_EQ(Wall(), nullptr);
        break;
      default:
        break;
    }
    ASSERT_EQ(Wall() != nullptr, WallExists(state));
    ASSERT_EQ(dialog_->VideoCallActive(), VideoCallRuns(state));
  }

  // Where the media server heard the console's call session from.
  std::optional<sockaddr_in> SessionAddress() {
    std::optional<sockaddr_in> from;
    if (!Pump([&] {
          for (const auto& d : media_->Received()) {
            if (sim::IsMediaHeartbeat(d.bytes.data(), d.bytes.size())) from = d.source;
          }
          return from.has_value();
        })) {
      return std::nullopt;
    }
    return from;
  }
};

// A member who answers the video call at once (a terminal that takes a
// dispatcher's video by itself): the member's status reaches the receive
// thread before the UI thread took the call's answer. It is judged when the
// UI thread gets to it, after the answer: the wall's page is told the
// member's status, and the call is answered.
TEST_F(WallAndLink, AMemberWhoAnswersTheVideoCallAtOnceIsShownOnTheWall) {
  Open();
  Connect();
  ptt_->HoldAnswers();
  Call("m_video_call", {double(kUser), std::string("2001")});
  ASSERT_NE(WallPage(), nullptr);
  WallPage()->CompleteDocument(WallPage()->Navigations().back());
  ASSERT_TRUE(Pump([&] { return ptt_->HeldAnswers() == 1; }));
  ASSERT_EQ(ptt_->ReleaseAnswers(), 1u);
  ASSERT_TRUE(ptt_->PushGroupStatus(5, {{kMember, 2, kVideoGroup, 1}}));
  ASSERT_TRUE(ReceiveThreadPassed());
  ASSERT_TRUE(Pump([&] { return Call("m_canSpeak") == JsValue(1.0); }));
  ASSERT_TRUE(Pump([&] { return !StatusCalls(*WallPage()).empty(); }));
  EXPECT_EQ(StatusCalls(*WallPage()), std::vector<std::string>{"usingroupvedioStaus[2001,3,2]"});
  EXPECT_TRUE(StatusCalls(*page_).empty());
  EXPECT_EQ(dialog_->PeerId(), kVideoGroup);
}

// A caller's call reaches the receive thread while no wall is open; before
// the UI thread gets to it, the page places a video call. The caller is
// judged when the UI thread gets to it: the wall is open, so the caller is
// refused and the video call goes on with its wall.
TEST_F(WallAndLink, AnIncomingCallThatMeetsAVideoCallPlacedMeanwhileIsRefused) {
  Open();
  Connect();
  ASSERT_TRUE(ptt_->PushIncomingCall(3003, media_address_));
  ASSERT_TRUE(ReceiveThreadPassed());
  Call("m_video_call", {double(kUser), std::string("2001")});
  const auto answered_caller = [&] {
    for (const std::string& r : Requests()) {
      if (r.find("call of 3003") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(Pump(answered_caller));
  ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession() && dialog_->PeerId() == kVideoGroup; }));
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Requests(), (std::vector<std::string>{"group call 2001", "refuse call of 3003"}));
  EXPECT_TRUE(dialog_->VideoCallActive());
  EXPECT_EQ(dialog_->VideoWallState(), pelmora::WallState::Open);
  EXPECT_TRUE(PageCalls("client2PC").empty());
}

// The wall an SOS meets is the one the UI thread sees when it takes the
// SOS, not the one the receive thread saw: the page may open or close a wall
// between the two.
struct SosMeetsWall {
  const char* name;
  bool wall_open_at_push;  // a video call's wall is open when the SOS comes
  bool asked;              // the question is asked
};
void PrintTo(const SosMeetsWall& c, std::ostream* os) { *os << c.name; }
class SosBesideAWallChangedMeanwhile : public WallAndLink, public ::testing::WithParamInterface<SosMeetsWall> {};
INSTANTIATE_TEST_SUITE_P(Walls, SosBesideAWallChangedMeanwhile,
                         ::testing::Values(SosMeetsWall{"PageOpensAWall", false, false},
                                           SosMeetsWall{"PageClosesItsWall", true, true}),
                         [](const ::testing::TestParamInfo<SosMeetsWall>& info) { return info.param.name; });

TEST_P(SosBesideAWallChangedMeanwhile, TheQuestionFollowsTheWallAsItIsWhenTheConsoleTakesTheSos) {
  const SosMeetsWall& c = GetParam();
  Open();
  Connect();
  if (c.wall_open_at_push) {
    ASSERT_NO_FATAL_FAILURE(Reach(WallState::Shown));
  }
  ui::headless::ClearMessageBoxes();
  ui::headless::ScriptMessageBox({ui::IDCANCEL, 0, nullptr});
  ASSERT_TRUE(ptt_->PushSos(5005, "member", 111, 222, 333));
  ASSERT_TRUE(ReceiveThreadPassed());
  if (c.wall_open_at_push) {
    Call("m_CloseVideoWin");
  } else {
    Call("m_video_call", {double(kUser), std::string("2001;2002")});
  }
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  ASSERT_EQ(PageCalls("Open_SOS").size(), 1u) << "the alarm reaches the page either way";
  size_t questions = 0;
  for (const auto& box : ui::headless::MessageBoxes()) {
    questions += box.text == pelmora::LanguageTexts::Lookup(pelmora::LanguageMessage::SosCallRequest, L"");
  }
  EXPECT_EQ(questions, c.asked ? 1u : 0u);
  EXPECT_EQ(dialog_->VideoWallState(), c.wall_open_at_push ? pelmora::WallState::Closed : pelmora::WallState::Open);
}

class ConsoleBesideItsWall : public WallAndLink, public ::testing::WithParamInterface<WallState> {};
// The states in which the call's media session still hears its members.
class ConsoleInTheCall : public ConsoleBesideItsWall {};

std::string ParamName(const ::testing::TestParamInfo<WallState>& info) { return Name(info.param); }

INSTANTIATE_TEST_SUITE_P(States, ConsoleBesideItsWall,
                         ::testing::Values(WallState::None, WallState::Shown, WallState::Hidden, WallState::Closing,
                                           WallState::Disposed),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(States, ConsoleInTheCall,
                         ::testing::Values(WallState::None, WallState::Shown, WallState::Hidden), ParamName);

// An SOS always raises the alarm and opens the page's SOS panel; only
// without an open wall does the console offer to see the sender's video.
TEST_P(ConsoleBesideItsWall, AnSosAsksForVideoOnlyWhenNoWallIsOpen) {
  const WallState state = GetParam();
  Open();
  Connect();
  ASSERT_NO_FATAL_FAILURE(Reach(state));
  ui::headless::ClearMessageBoxes();
  page_->ClearCalls();
  ptt_->ClearReceived();
  const int sounds = Audio().Opened();
  ui::headless::ScriptMessageBox({ui::IDCANCEL, 0, nullptr});

  ASSERT_TRUE(ptt_->PushSos(5005, "member", 111, 222, 333));
  ASSERT_TRUE(WaitForCommand(2083));
  ptt::SosRecvResponse ack;
  ASSERT_TRUE(ack.ParseFromString(Received(2083)[0].body));
  EXPECT_EQ(ack.recvuin(), kUser);
  // Whatever the receive thread posted for the SOS has run on the UI thread.
  ASSERT_TRUE(ReceiveThreadCaughtUp());

  const auto sos = PageCalls("Open_SOS");
  ASSERT_EQ(sos.size(), 1u);
  EXPECT_EQ(sos[0].args, (std::vector<ScriptArg>{std::wstring(L"abcdefg"), int32_t(333), int32_t(5005), int32_t(111),
                                                 int32_t(222)}));
  if (WallPage() != nullptr) {
    for (const auto& c : WallPage()->Calls()) EXPECT_NE(c.function, "Open_SOS");
  }
  EXPECT_TRUE(Pump([&] { return Audio().Opened() > sounds; })) << "the alarm sounds";

  const auto boxes = ui::headless::MessageBoxes();
  if (WallOpen(state)) {
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(dialog_->SosVideoPending());
    EXPECT_NE(Wall(), nullptr);
  } else {
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"The have sos calling");
    EXPECT_EQ(boxes[0].caption, std::optional<std::wstring>(L"Warn"));
    EXPECT_EQ(boxes[0].type & ui::MB_TYPEMASK, ui::MB_OKCANCEL);
    EXPECT_FALSE(dialog_->SosVideoPending()) << "declined: the next wall is an ordinary one";
    EXPECT_EQ(Wall() != nullptr, WallExists(state)) << "a closed wall still waits for its disposal";
  }
  // No video call was placed either way.
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_TRUE(Received(1856).empty());
  Call("m_StopPlayWarn");
}

// While a wall is open the console is busy for incoming calls: the call is
// refused and nothing of the console's own call changes. A wall the page
// closed keeps no call out.
TEST_P(ConsoleBesideItsWall, AnIncomingCallIsRefusedWhileAWallIsOpen) {
  const WallState state = GetParam();
  Open();
  Connect();
  ASSERT_NO_FATAL_FAILURE(Reach(state));
  const int32_t mode = dialog_->CallMode();
  const uint32_t peer = dialog_->PeerId();
  const int32_t key = dialog_->SessionKey();
  page_->ClearCalls();
  ptt_->ClearReceived();

  ASSERT_TRUE(ptt_->PushIncomingCall(3003, media_address_));
  ASSERT_TRUE(WaitForCommand(1028));
  ptt::CalledUserActionReq answer;
  ASSERT_TRUE(answer.ParseFromString(Received(1028)[0].body));
  EXPECT_EQ(answer.uin(), 3003u);
  if (WallOpen(state)) {
    EXPECT_EQ(answer.action(), 2u);
    ASSERT_TRUE(ReceiveThreadCaughtUp());
    EXPECT_TRUE(PageCalls("client2PC").empty());
    EXPECT_FALSE(pelmora::IncomingCallActive.load());
    EXPECT_EQ(dialog_->CallMode(), mode);
    EXPECT_EQ(dialog_->PeerId(), peer);
    EXPECT_EQ(dialog_->SessionKey(), key);
    ASSERT_TRUE(PttServerCaughtUp());
    EXPECT_TRUE(Received(1858).empty()) << "the current call was not ended";
  } else {
    EXPECT_EQ(answer.action(), 1u);
    ASSERT_TRUE(Pump([&] { return !PageCalls("client2PC").empty(); }));
    EXPECT_EQ(PageCalls("client2PC")[0].args, (std::vector<ScriptArg>{int32_t(3003)}));
    EXPECT_EQ(dialog_->CallMode(), pelmora::kCallSingle);
    EXPECT_EQ(dialog_->PeerId(), 3003u);
    EXPECT_TRUE(dialog_->HasMediaSession());
  }
}

// A group-status push goes to the wall's page while a video call runs with
// its wall, else to the main page; each member becomes one status call.
TEST_P(ConsoleBesideItsWall, GroupStatusesGoToTheWallWhileItsVideoCallRuns) {
  const WallState state = GetParam();
  Open();
  Connect();
  ASSERT_NO_FATAL_FAILURE(Reach(state));
  page_->ClearCalls();
  if (WallPage() != nullptr) WallPage()->ClearCalls();
  ptt_->ClearReceived();

  ASSERT_TRUE(ptt_->PushGroupStatus(41, {{kMember, 2, kVideoGroup, 1}, {2002, 0, kVideoGroup, 2}, {2003, 2, 555, 3}}));
  ASSERT_TRUE(WaitForCommand(1863));
  ptt::PushGroupUserStatusRep ack;
  ASSERT_TRUE(ack.ParseFromString(Received(1863)[0].body));
  EXPECT_EQ(ack.seq(), 41u);
  EXPECT_EQ(ack.uin(), kUser);

  browser::headless::Page* target = VideoCallRuns(state) ? WallPage() : page_;
  browser::headless::Page* other = VideoCallRuns(state) ? page_ : WallPage();
  ASSERT_NE(target, nullptr);
  ASSERT_TRUE(Pump([&] { return StatusCalls(*target).size() >= 2; }));
  // The pacer posts each member in turn: once the last member of the current
  // group shows, nothing more of this push is on its way.
  if (VideoCallRuns(state)) {
    EXPECT_EQ(StatusCalls(*target),
              (std::vector<std::string>{"usingroupvedioStaus[2001,3,2]", "uschatvedioStaus[2002,3,0]"}));
  } else {
    EXPECT_EQ(StatusCalls(*target), (std::vector<std::string>{"usingroupStaus[2001,3,2]", "uschatStaus[2002,3,0]"}));
  }
  if (other != nullptr) {
    EXPECT_TRUE(StatusCalls(*other).empty());
  }
  // A member who answered lets the console speak in the call.
  if (InTheCall(state)) {
    EXPECT_TRUE(Pump([&] { return std::get<double>(Call("m_canSpeak")) == 1; }));
  }
}

// The first voice of a talker the console does not listen to yet is told to
// the wall's page while a video call runs with its wall, else to the main page.
TEST_P(ConsoleInTheCall, ANewTalkerIsToldWhereTheGroupStatusesGo) {
  const WallState state = GetParam();
  Open();
  Connect();
  ASSERT_NO_FATAL_FAILURE(Reach(state));
  const auto session = SessionAddress();
  ASSERT_TRUE(session.has_value());
  page_->ClearCalls();
  if (WallPage() != nullptr) WallPage()->ClearCalls();

  ASSERT_TRUE(media_->SendVoice(*session, MemberVoice(0x5150)));

  browser::headless::Page* target = VideoCallRuns(state) ? WallPage() : page_;
  browser::headless::Page* other = VideoCallRuns(state) ? page_ : WallPage();
  ASSERT_NE(target, nullptr);
  ASSERT_TRUE(Pump([&] { return !StatusCalls(*target).empty(); }));
  EXPECT_EQ(StatusCalls(*target)[0],
            VideoCallRuns(state) ? "uschatvedioStaus[2001,3,1]" : "uschatStaus[2001,3,1]");
  ui::headless::RunUntilIdle();
  if (other != nullptr) {
    for (const std::string& c : StatusCalls(*other)) EXPECT_EQ(c.find("[2001,"), std::string::npos) << c;
  }
}

// A talker shown talking whose talk has not played yet is told it stopped
// when the console ends the call: the temporary group closed, or the video
// call closed by the page (its wall still there for two seconds).
TEST_P(ConsoleInTheCall, ATalkerShownTalkingIsToldStoppedWhenTheCallEnds) {
  const WallState state = GetParam();
  Open();
  Connect();
  ASSERT_NO_FATAL_FAILURE(Reach(state));
  const auto session = SessionAddress();
  ASSERT_TRUE(session.has_value());
  browser::headless::Page* target = VideoCallRuns(state) ? WallPage() : page_;
  ASSERT_NE(target, nullptr);
  target->ClearCalls();

  // One voice packet: too little to start playing.
  ASSERT_TRUE(media_->SendVoice(*session, MemberVoice(0x5151)));
  const std::string talking = VideoCallRuns(state) ? "uschatvedioStaus[2001,3,1]" : "uschatStaus[2001,3,1]";
  const std::string stopped = VideoCallRuns(state) ? "uschatvedioStaus[2001,3,0]" : "uschatStaus[2001,3,0]";
  ASSERT_TRUE(Pump([&] { return !StatusCalls(*target).empty(); }));
  ASSERT_EQ(StatusCalls(*target)[0], talking);

  if (VideoCallRuns(state)) {
    Call("m_CloseVideoWin");
  } else {
    Call("m_temp_group_close", {double(kUser)});
  }
  ASSERT_FALSE(dialog_->HasMediaSession());
  auto talker_calls = [&] {
    std::vector<std::string> calls;
    for (const std::string& c : StatusCalls(*target)) {
      if (c.find("[2001,") != std::string::npos) calls.push_back(c);
    }
    return calls;
  };
  // The status thread shows the talker talking, then hands the listen over
  // to the UI thread: that hand-over may come only after the call ended,
  // and then tells the stop itself.
  ASSERT_TRUE(Pump([&] { return talker_calls().size() >= 2; }));
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  EXPECT_EQ(talker_calls(), (std::vector<std::string>{talking, stopped}));
}

// --- The signalling link --------------------------------------------------------------

// A datagram of the given size with an accepted header (the console's own
// framing stops at its send buffer, far below what a server may send).
std::string Framed(uint32_t command, size_t bytes) {
  std::string out;
  auto be32 = [&out](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  be32(static_cast<uint32_t>(bytes));                               // total length
  be32((proto::kPttHeaderSize << 16) | 1u);                         // header length, version
  be32(command);
  be32(1);                                                          // sequence
  out.append(bytes - proto::kPttHeaderSize, '\x7f');
  return out;
}

struct DatagramCase {
  size_t bytes;     // the whole datagram, header included
  bool link_error;  // the receive fails: longer than the receive buffer
};

// A datagram longer than the console's 1024-byte receive buffer is a failed
// receive: it is lost and the link counts as down until the next datagram
// whose header is accepted; a group join then answers 0, sent all the same.
TEST_F(WallAndLink, ADatagramOverTheReceiveBufferIsAFailedReceive) {
  const DatagramCase cases[] = {{16, false}, {1024, false}, {1025, true}, {1500, true}, {60000, true}};
  pelmora::ConsoleSettings s = pelmora::CurrentConsoleSettings();
  s.answer_wait = 50ms;  // the server stays silent: no answer ends the wait
  pelmora::SetConsoleSettings(s);
  Open();
  Connect();
  ptt_->SetSilent(true);
  for (const DatagramCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A pushed partner status is a datagram whose header is accepted.
    ASSERT_TRUE(ReceiveThreadCaughtUp());
    ASSERT_FALSE(dialog_->LinkError());
    ptt_->ClearReceived();

    // A video status push: the console answers it whatever its body holds.
    ASSERT_TRUE(ptt_->PushDatagram(Framed(1685, c.bytes)));
    if (c.link_error) {
      ASSERT_TRUE(Pump([&] { return dialog_->LinkError(); }));
    } else {
      ASSERT_TRUE(WaitForCommand(1685));
      ptt::PushVedioStatuReq reply;
      ASSERT_TRUE(reply.ParseFromString(Received(1685)[0].body));
      EXPECT_EQ(reply.uin(), 200049u);
      EXPECT_EQ(reply.status(), 1u);
    }

    EXPECT_EQ(std::get<bool>(Call("m_group_in", {double(kUser), std::string("100")})), !c.link_error);
    ASSERT_TRUE(PttServerCaughtUp());
    // The join before it, still unanswered, is left first.
    size_t joins = 0;
    for (const auto& p : Received(20)) {
      ptt::GroupUserActionReq action;
      if (action.ParseFromString(p.body) && action.cmd() == 3) ++joins;
    }
    EXPECT_EQ(joins, 1u) << "the join is sent either way";
    if (c.link_error) {
      EXPECT_TRUE(Received(1685).empty()) << "the datagram was lost";
    }
  }
  // The next accepted datagram ends the failure.
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  EXPECT_FALSE(dialog_->LinkError());
  EXPECT_EQ(std::get<bool>(Call("m_group_in", {double(kUser), std::string("100")})), true);
}

// Only the PTT server itself is heard: pushes from another port of its host
// and from another local address, sent before the server's own, are never
// acted on (a video status push would be answered to the server).
TEST_F(WallAndLink, PushesFromOtherSendersAreNeverActedOn) {
  Open();
  Connect();
  const std::optional<sockaddr_in> console = ptt_->LastClient();
  ASSERT_TRUE(console.has_value());
  const std::string push = Framed(1685, 16);
  for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(ip);
    const int fd = sys::OpenUdpSocket();
    ASSERT_TRUE(sys::BindUdpSocket(fd, ip, 0));
    EXPECT_EQ(sys::SendDatagram(fd, push.data(), push.size(), *console), static_cast<long>(push.size()));
    sys::CloseSocket(fd);
  }
  // The server's own push comes behind them, and what the console sends
  // for it behind anything it would have sent for theirs.
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_TRUE(Received(1685).empty());
  EXPECT_FALSE(dialog_->LinkError());
}

struct ServerIpCase {
  const wchar_t* language;
  const wchar_t* text;
};

// Without a PTT server address the console tells so in the page's language
// and starts nothing; a later start with another user tries again.
TEST_F(WallAndLink, AFailedServerLookupIsToldInThePagesLanguageAndStartsNothing) {
  const ServerIpCase cases[] = {
      {L"zh", L"获取服务器IP失败"},
      {L"en", L"Failed To Get Server IP"},
      {L"fr", L"Impossible d'obtenir le serveur IP"},
      {L"ru", L"Не удалось получить IP-адрес сервера"},
      {L"jp", L"サーバIPの取得に失敗しました"},
      {L"EN", L"Failed To Get Server IP"},  // codes compare exactly
      {L"", L"Failed To Get Server IP"},
  };
  Open();
  lookup_->SetReply("");
  uint32_t user = 5000;
  for (const ServerIpCase& c : cases) {
    SCOPED_TRACE(sys::WideToUtf8(c.language));
    ui::headless::ClearMessageBoxes();
    Call("m_select_language", {sys::WideToUtf8(c.language)});
    Call("I_InitializeOcx", {double(++user), 0.0});
    const auto boxes = ui::headless::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].owner, dialog_->Id());
    EXPECT_EQ(boxes[0].type & ui::MB_TYPEMASK, ui::MB_OK);
    ASSERT_TRUE(boxes[0].caption.has_value());
    EXPECT_FALSE(boxes[0].caption->empty());
    EXPECT_FALSE(dialog_->IsConnected());
    EXPECT_EQ(dialog_->UserId(), user);
  }
  // Nothing reached the PTT server: no ping, no probe.
  ASSERT_TRUE(PttServerCaughtUp());
  for (const auto& p : ptt_->Received()) EXPECT_EQ(p.command, kMarkerCommand);

  lookup_->SetReply("127.0.0.1;127.0.0.1");
  ui::headless::ClearMessageBoxes();
  Call("I_InitializeOcx", {double(kUser), 0.0});
  EXPECT_TRUE(ui::headless::MessageBoxes().empty());
  ASSERT_TRUE(dialog_->IsConnected());
  ASSERT_TRUE(Pump([] { return proto::CurrentSessionKey.load() != 0; }));
  JoinGroup("100");
}

// --- Keys -----------------------------------------------------------------------------

struct KeyCase {
  bool after_initialize;  // the page has called I_InitializeOcx
  bool in_page;           // pressed in the page (else on the dialog itself)
  int vk;
  bool swallowed;
};

// Enter and Esc never reach the dialog's default handling once the page has
// named the user, whether pressed in the page or on the dialog; every other
// key goes on to the page, the page's talk key included.
TEST_F(WallAndLink, TheDialogSwallowsEnterAndEscOnceThePageNamedTheUser) {
  constexpr int kSpace = 0x20;  // the page's talk key
  const KeyCase cases[] = {
      {false, false, ui::VK_RETURN, false}, {false, false, ui::VK_ESCAPE, false},
      {false, true, ui::VK_ESCAPE, false},  {true, false, ui::VK_RETURN, true},
      {true, false, ui::VK_ESCAPE, true},   {true, true, ui::VK_RETURN, true},
      {true, true, ui::VK_ESCAPE, true},    {true, true, kSpace, false},
      {true, true, ui::VK_F1 + 1, false},   {true, false, 'A', false},
  };
  Open();
  bool initialized = false;
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.vk) + (c.in_page ? " in the page" : " on the dialog") +
                 (c.after_initialize ? ", after I_InitializeOcx" : ""));
    if (c.after_initialize && !initialized) {
      Connect();
      initialized = true;
    }
    if (c.in_page) {
      EXPECT_EQ(page_->Key(c.vk, true), c.swallowed);
      EXPECT_EQ(page_->Key(c.vk, false), c.swallowed);
    } else {
      EXPECT_EQ(ui::headless::KeyDown(dialog_->Id(), c.vk), c.swallowed);
      EXPECT_EQ(ui::headless::KeyUp(dialog_->Id(), c.vk), c.swallowed);
    }
  }
  // The caption's double click never restores or maximises the window.
  EXPECT_TRUE(ui::headless::PreTranslate({dialog_->Id(), ui::WM_NCLBUTTONDBLCLK, 2, 0}));
  EXPECT_TRUE(dialog_->PreTranslateMessage({dialog_->Id(), ui::WM_NCLBUTTONDBLCLK, 2, 0}));

  // Messages of the console whose first parameter is 13 or 27 (a user id)
  // are no keys: they reach their handlers and the page.
  page_->ClearCalls();
  dialog_->PostMessage(post::WM_TALK_STATUS, 13, -1);
  dialog_->PostMessage(post::WM_PEER_TO_PC, 27, 0);
  ui::headless::RunUntilIdle();
  EXPECT_EQ(StatusCalls(*page_), (std::vector<std::string>{"uschatStaus[13,-1,1]"}));
  ASSERT_EQ(PageCalls("client2PC").size(), 1u);
  EXPECT_EQ(PageCalls("client2PC")[0].args, (std::vector<ScriptArg>{int32_t(27)}));
}

}  // namespace
