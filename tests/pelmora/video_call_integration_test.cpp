// Video calls as the page places them: window.external through the headless
// page, the local PTT server answering the call request, the local media
// server receiving the stream's heartbeat and sending H.264 that ffmpeg made
// (libx264) to the address the heartbeat came from.
#include <arpa/inet.h>

#include <memory>
#include <set>
#include <vector>

#include "media/session.h"
#include "media/transport/endpointpool.h"
#include "media/video/send_video_transaction.h"
#include "media/video/video_display.h"
#include "media/video/video_stream.h"
#include "media/video/video_stream_helper.h"
#include "pelmora/video_wall.h"
#include "platform/sys/text_convert.h"
#include "tests/media/video/h264_reference.h"
#include "tests/media/video/video_test_util.h"
#include "tests/pelmora/console_dialog_fixture.h"

namespace {

using namespace console_test;

constexpr uint32_t kVideoGroup = 7000;
constexpr uint32_t kMember = 2001;

class VideoCall : public ConsoleDialog {
 protected:
  void SetUp() override {
    ConsoleDialog::SetUp();
    ptt_->SetNextTemporaryGroupId(kVideoGroup);
  }

  pelmora::CPanel* Wall() { return dialog_->VideoWall(); }

  // Places the call and waits until the server's answer opened the session.
  void PlaceCall(const std::string& members) {
    Call("m_video_call", {double(kUser), members});
    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession() && dialog_->PeerId() >= kVideoGroup; }));
  }

  // A member of the call in group answers (a group status push with status
  // 2, numbered seq: a later call's answer needs a later number).
  void MemberAnswers(uint32_t seq = 5, uint32_t group = kVideoGroup) {
    ASSERT_TRUE(ptt_->PushGroupStatus(seq, {{kMember, 2, group, 1}}));
    ASSERT_TRUE(Pump([&] { return std::get<double>(Call("m_canSpeak")) == 1; }));
  }

  // Sends frames as kMember's video in group to the wall's stream port,
  // each once pane drew the one before.
  void SendVideoToPane(uint16_t stream_port, uint32_t group, const std::vector<std::vector<uint8_t>>& frames,
                       gfx::PaneBuffer& pane) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(stream_port);
    uint8_t extension[12];
    media::BuildVideoExtension(kMember, group, 0, extension);
    media::SendVideoTransaction sender(INADDR_LOOPBACK, 1, nullptr, &media::VideoPacketPool, 99, extension, 12, 0);
    ASSERT_NO_FATAL_FAILURE(video_test::SendFramesAndAwaitEach(
        sender, frames, [&](const video_test::Datagram& d) { media_->SendRaw(to, d.data(), d.size()); },
        [&](const std::function<bool()>& done) { return Pump(done); }, [&] { return pane.Pictures(); }));
  }

  // Sources of the media heartbeats the server received.
  std::set<uint16_t> HeartbeatPorts() {
    std::set<uint16_t> ports;
    for (const auto& d : media_->Received()) {
      if (sim::IsMediaHeartbeat(d.bytes.data(), d.bytes.size())) ports.insert(ntohs(d.source.sin_port));
    }
    return ports;
  }

  // Heartbeats the media server received from port.
  size_t HeartbeatsFrom(uint16_t port) {
    size_t n = 0;
    for (const auto& d : media_->Received()) {
      n += sim::IsMediaHeartbeat(d.bytes.data(), d.bytes.size()) && ntohs(d.source.sin_port) == port ? 1 : 0;
    }
    return n;
  }

  // The endpoints of the open voice sessions.
  std::vector<media::UdpEndPoint*> SessionEndpoints() {
    std::lock_guard<std::mutex> lock(media::MediaRegistryLock());
    std::vector<media::UdpEndPoint*> out;
    for (const auto& [key, session] : media::SessionRegistry()) out.push_back(session->Endpoint());
    return out;
  }

  // The member answers; once the start timer has opened the stream, answers
  // the port it listens on when the media server has had a heartbeat from
  // that port (0 when not).
  uint16_t OpenAfterAnswer(uint32_t seq = 5, uint32_t group = kVideoGroup) {
    MemberAnswers(seq, group);
    ui::headless::AdvanceBy(1000);
    const int key = dialog_->VideoStreamKey();
    EXPECT_NE(key, 0);
    media::VideoStreamHelper* stream = media::FindVideoStream(key);
    if (stream == nullptr) return 0;
    const uint16_t port = stream->LocalPort();
    if (port == 0 || !Pump([&] { return HeartbeatPorts().count(port) != 0; })) return 0;
    return port;
  }
};

TEST_F(VideoCall, TheWallOpensInThePagesLayoutAndTheCallIsPlaced) {
  Open();
  Connect();
  EXPECT_EQ(dialog_->PaneCount(), 4);
  PlaceCall("2001;2002");
  pelmora::CPanel* wall = Wall();
  ASSERT_NE(wall, nullptr);
  EXPECT_EQ(std::get<double>(Call("m_CHeckVideoStatus")), 1);
  EXPECT_EQ(std::get<double>(Call("m_CHeckSingelVideo")), 0);
  EXPECT_TRUE(dialog_->VideoCallActive());
  EXPECT_TRUE(media::VideoCallFlag.load());
  EXPECT_TRUE(media::SuppressTalkerReports.load());
  EXPECT_EQ(dialog_->CallMode(), pelmora::kCallTemporary);

  auto requests = Received(1856);
  ASSERT_EQ(requests.size(), 1u);
  ptt::CallGroupUserReq req;
  ASSERT_TRUE(req.ParseFromString(requests[0].body));
  EXPECT_EQ(req.type(), 1u);
  EXPECT_EQ(req.calleds().string(), "2001;2002");

  // A child of the main window covering it, with four tiles right of the
  // screen page and below the header.
  auto state = ui::headless::StateOf(wall->Id());
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->top_level);
  EXPECT_TRUE(state->shown);
  EXPECT_EQ(state->rect, (ui::Rect{0, 0, 1920, 1080}));
  ASSERT_EQ(wall->TileCount(), 4);
  EXPECT_EQ(ui::FirstChildOfMainWindow(), wall->Id());
  const ui::Rect expected[] = {{383, 99, 1151, 589}, {1150, 99, 1918, 589}, {383, 586, 1151, 1076},
                               {1150, 586, 1918, 1076}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ui::headless::StateOf(wall->Tile(i)->Id())->rect, expected[i]) << i;
    EXPECT_EQ(wall->Tile(i)->MainWindow(), dialog_->Id());
  }

  auto* screen = browser::headless::PageOf(wall->ScreenView().View());
  auto* header = browser::headless::PageOf(wall->HeaderView().View());
  ASSERT_TRUE(screen && header);
  const std::string base = "http://127.0.0.1:" + std::to_string(web_->port());
  EXPECT_EQ(screen->Navigations(),
            std::vector<std::string>{base + "/home/screen?idforadmin=1001&clientid=2001%3B2002"});
  EXPECT_EQ(header->Navigations(), std::vector<std::string>{base + "/Home/Screen/header.html"});
  EXPECT_EQ(screen->Placement(), (ui::Rect{0, 98, 384, 1079}));
  EXPECT_EQ(header->Placement(), (ui::Rect{0, 0, 1920, 98}));

  // A second call while the wall exists is refused.
  ui::headless::ClearMessageBoxes();
  Call("m_video_call", {double(kUser), std::string("2003")});
  ASSERT_EQ(ui::headless::MessageBoxes().size(), 1u);
  EXPECT_EQ(ui::headless::MessageBoxes()[0].text,
            pelmora::LanguageTexts::Lookup(pelmora::LanguageMessage::VideoConferenceBusy, L""));
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Received(1856).size(), 1u);
  EXPECT_EQ(std::get<double>(Call("m_CHeckSingelVideo")), 1);  // the split is taken all the same
}

TEST_F(VideoCall, PaneCountsTakeEffectOnlyForTheCountsOfALayout) {
  Open();
  Connect();
  const struct {
    int setting;
    int panes;
  } cases[] = {{6, 6}, {5, 6}, {16, 16}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Call("m_SetVideoNum", {double(c.setting)});
    PlaceCall("2001");
    ASSERT_NE(Wall(), nullptr);
    EXPECT_EQ(Wall()->TileCount(), c.panes);
    EXPECT_EQ(std::get<double>(Call("m_CHeckSingelVideo")), 1);
    Call("m_CloseVideoWin");
    ui::headless::AdvanceBy(2000);
    ASSERT_EQ(Wall(), nullptr);
  }
}

TEST_F(VideoCall, AnUnansweredCallOpensNoStreamEvenWhenAnAnswerComesAfterItsClose) {
  Open();
  Connect();
  PlaceCall("2001");
  ui::headless::AdvanceBy(3000);  // ticks without an answer
  EXPECT_EQ(dialog_->VideoStreamKey(), 0);
  Call("m_CloseVideoWin");
  EXPECT_FALSE(dialog_->VideoCallActive());
  EXPECT_EQ(std::get<double>(Call("m_CHeckSingelVideo")), 0);
  ASSERT_NE(Wall(), nullptr);  // until the disposal timer
  EXPECT_FALSE(ui::headless::StateOf(Wall()->Id())->shown);
  ui::headless::AdvanceBy(2000);
  EXPECT_EQ(Wall(), nullptr);
  EXPECT_FALSE(media::SuppressTalkerReports.load());

  // A late answer to the closed call finds no video start running, and lets
  // nothing speak: its call is gone. A member's status behind it shows that
  // the answer was handed over.
  ASSERT_EQ(std::get<double>(Call("m_canSpeak")), 0);
  ASSERT_TRUE(ptt_->PushGroupStatus(5, {{kMember, 2, kVideoGroup, 1}}));
  constexpr uint32_t kSentinel = 2009;
  ASSERT_TRUE(ptt_->PushGroupStatus(6, {{kSentinel, 1, kVideoGroup, 1}}));
  ASSERT_TRUE(Pump([&] {
    for (const PageCall& c : PageCalls("usingroupStaus")) {
      if (!c.args.empty() && c.args[0] == browser::ScriptArg(int32_t(kSentinel))) return true;
    }
    return false;
  }));
  ui::headless::RunUntilIdle();
  EXPECT_EQ(std::get<double>(Call("m_canSpeak")), 0);
  ui::headless::AdvanceBy(3000);
  EXPECT_EQ(dialog_->VideoStreamKey(), 0);
  EXPECT_EQ(media::VideoStreamRegistry().size(), 0u);
}

TEST_F(VideoCall, TheAnsweredCallShowsTheMembersVideoWithCaptionsUntilTheWallGoes) {
  Open();
  Connect();
  const std::string dir = video_test::MakeTempDir();
  // ffmpeg's pictures at the size the four-tile wall of a 1920 x 1080 main
  // window shows them.
  const auto streams = video_test::MakeReferenceStreams(dir, 1, 176, 144, 3, 3, 1920 * 2 / 5 - 4, 1080 * 10 / 22 - 8);
  ASSERT_EQ(streams[0].frames.size(), 3u);
  Call("m_video_member_name", {std::string("2001;x"), std::string("A;B")});  // refused: no number
  Call("m_video_member_name", {std::string("2001"), std::string("Alice")});
  PlaceCall("2001");
  const uint16_t stream_port = OpenAfterAnswer();
  ASSERT_NE(stream_port, 0) << "a heartbeat tells the media server where the stream listens";
  const int key = dialog_->VideoStreamKey();
  ui::headless::AdvanceBy(3000);
  EXPECT_EQ(dialog_->VideoStreamKey(), key) << "one stream, and the start timer is gone";

  gfx::PaneBuffer& pane = Wall()->Tile(0)->Pane();
  ASSERT_NO_FATAL_FAILURE(SendVideoToPane(stream_port, kVideoGroup, streams[0].frames, pane));
  const gfx::PaneSnapshot snap = pane.Snapshot();
  EXPECT_GT(video_test::Psnr(snap.Bgr24(), streams[0].pictures.back()), 35.0);
  EXPECT_EQ(snap.draw_width, 1920 * 2 / 5 - 4);
  EXPECT_EQ(snap.draw_height, 1080 * 10 / 22 - 8);
  ASSERT_TRUE(Pump([&] { return pane.Snapshot().has_caption; }));
  const gfx::PaneSnapshot captioned = pane.Snapshot();
  EXPECT_EQ(captioned.caption.text.rfind(L"Alice  20", 0), 0u) << sys::WideToUtf8(captioned.caption.text);
  EXPECT_EQ(captioned.caption.x, 0);
  EXPECT_EQ(captioned.caption.y, 0);
  EXPECT_TRUE(ui::headless::StateOf(Wall()->Id())->shown);

  // Closing: the call ends, captions stop and the maps are emptied; the
  // wall can still be shown until it is disposed of with its stream.
  Call("m_CloseVideoWin");
  EXPECT_TRUE(media::VideoSlots().CaptionSources().empty());
  EXPECT_EQ(pelmora::MemberNames().Find(kMember), std::nullopt);
  Call("m_ShowVideoWin");
  EXPECT_TRUE(ui::headless::StateOf(Wall()->Id())->shown);
  ui::headless::AdvanceBy(2000);
  EXPECT_EQ(Wall(), nullptr);
  EXPECT_EQ(media::FindVideoStream(key), nullptr);
  ui::headless::ClearMessageBoxes();
  Call("m_ShowVideoWin");
  ASSERT_EQ(ui::headless::MessageBoxes().size(), 1u);
  EXPECT_EQ(ui::headless::MessageBoxes()[0].text,
            pelmora::LanguageTexts::Lookup(pelmora::LanguageMessage::VideoCallClosed, L""));
  std::system(("rm -rf " + dir).c_str());
}

// A user who makes the main window smaller (or larger again) while members'
// video runs sees each picture inside its tile: the wall lays its tiles out
// for the new inside, and the pictures after that are made at the size of
// the tiles they are drawn in.
TEST_F(VideoCall, EachPictureFollowsItsTileWhenTheWindowIsSized) {
  Open();
  Connect();
  const std::string dir = video_test::MakeTempDir();
  // The pane makes every picture at its own size, whatever the sender's.
  const auto streams = video_test::MakeReferenceStreams(dir, 1, 176, 144, 3, 3);
  ASSERT_EQ(streams[0].frames.size(), 3u);
  PlaceCall("2001;2002");
  const uint16_t stream_port = OpenAfterAnswer();
  ASSERT_NE(stream_port, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(stream_port);
  const uint32_t members[] = {kMember, kMember + 1};
  std::vector<std::unique_ptr<media::SendVideoTransaction>> senders;
  for (uint32_t member : members) {
    uint8_t extension[12];
    media::BuildVideoExtension(member, kVideoGroup, 0, extension);
    senders.push_back(std::make_unique<media::SendVideoTransaction>(INADDR_LOOPBACK, 1, nullptr,
                                                                    &media::VideoPacketPool, 99, extension, 12, 0));
  }
  const auto pictures_drawn = [&] {
    uint64_t n = 0;
    for (int i = 0; i < Wall()->TileCount(); ++i) n += Wall()->Tile(i)->Pane().Pictures();
    return n;
  };

  const struct {
    int width;
    int height;
  } insides[] = {{1920, 1080}, {1280, 1005}, {1000, 700}, {1920, 1050}};
  for (const auto& inside : insides) {
    SCOPED_TRACE(testing::Message() << inside.width << "x" << inside.height);
    ASSERT_TRUE(ui::headless::SetInside(dialog_->Id(), inside.width, inside.height));
    ui::headless::RunUntilIdle();
    for (auto& sender : senders) {
      const uint64_t before = pictures_drawn();
      ASSERT_NO_FATAL_FAILURE(video_test::SendFramesAndAwaitEach(
          *sender, streams[0].frames, [&](const video_test::Datagram& d) { media_->SendRaw(to, d.data(), d.size()); },
          [&](const std::function<bool()>& done) { return Pump(done); }, [&] { return pictures_drawn() - before; }));
    }
    int tiles_with_pictures = 0;
    for (int i = 0; i < Wall()->TileCount(); ++i) {
      const gfx::PaneSnapshot pane = Wall()->Tile(i)->Pane().Snapshot();
      if (pane.picture == nullptr) continue;
      ++tiles_with_pictures;
      const ui::Rect tile = ui::headless::StateOf(Wall()->Tile(i)->Id())->rect;
      // Painted from the tile's corner at its draw size.
      EXPECT_LE(pane.draw_width, tile.Width()) << i;
      EXPECT_LE(pane.draw_height, tile.Height()) << i;
      EXPECT_EQ(pane.draw_width, media::VideoDisplay::DrawWidth(tile.Width())) << i;
      EXPECT_EQ(pane.draw_height, media::VideoDisplay::DrawHeight(tile.Height())) << i;
    }
    EXPECT_EQ(tiles_with_pictures, 2);
  }
  std::system(("rm -rf " + dir).c_str());
}

// A pane count the page sets that has no layout leaves the wall in the last
// layout it had; the members' pictures are then made at the size of the
// tiles that wall has, and shown, as after any other setting.
TEST_F(VideoCall, APaneCountWithoutALayoutShowsThePicturesInTheTilesTheWallHas) {
  Open();
  Connect();
  const std::string dir = video_test::MakeTempDir();
  const auto streams = video_test::MakeReferenceStreams(dir, 1, 176, 144, 3, 3);
  ASSERT_EQ(streams[0].frames.size(), 3u);
  const struct {
    const char* name;
    int laid_out;  // the count of a wall placed and closed first; 0: none
    int refused;   // the count set then, which no layout has
    int tiles;
  } cases[] = {{"before any wall", 0, 5, 4}, {"after a wall of six", 6, 0, 6}, {"after a wall of one", 1, -2, 1}};
  uint32_t seq = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.laid_out != 0) {
      Call("m_SetVideoNum", {double(c.laid_out)});
      PlaceCall("2001");
      Call("m_CloseVideoWin");
      ui::headless::AdvanceBy(2000);
      ASSERT_EQ(Wall(), nullptr);
    }
    Call("m_SetVideoNum", {double(c.refused)});
    PlaceCall("2001");
    ASSERT_NE(Wall(), nullptr);
    ASSERT_EQ(Wall()->TileCount(), c.tiles);
    const uint32_t group = dialog_->PeerId();
    const uint16_t stream_port = OpenAfterAnswer(++seq, group);
    ASSERT_NE(stream_port, 0);
    gfx::PaneBuffer& pane = Wall()->Tile(0)->Pane();
    ASSERT_NO_FATAL_FAILURE(SendVideoToPane(stream_port, group, streams[0].frames, pane));
    // Made at the size of its tile, and painted from the tile's corner.
    const ui::Rect tile = ui::headless::StateOf(Wall()->Tile(0)->Id())->rect;
    const gfx::PaneSnapshot snap = pane.Snapshot();
    EXPECT_EQ(snap.draw_width, media::VideoDisplay::DrawWidth(tile.Width()));
    EXPECT_EQ(snap.draw_height, media::VideoDisplay::DrawHeight(tile.Height()));
    Call("m_CloseVideoWin");
    ui::headless::AdvanceBy(2000);
    ASSERT_EQ(Wall(), nullptr);
  }
  std::system(("rm -rf " + dir).c_str());
}

// The stream opened beside the call's voice session tells the media server
// at once, from a port of its own, where its video goes; the keep-alive does
// not have to come round first. The session's endpoint stays the session's.
TEST_F(VideoCall, TheStreamHeartbeatsAtOnceFromAnEndpointOfItsOwn) {
  pelmora::ConsoleSettings settings = pelmora::CurrentConsoleSettings();
  // The keep-alive's one round comes as the console connects, before the
  // stream exists: what the server hears from the stream is sent at its open.
  settings.keepalive_period = std::chrono::hours(1);
  pelmora::SetConsoleSettings(settings);
  Open();
  Connect();
  PlaceCall("2001");
  const std::vector<media::UdpEndPoint*> sessions = SessionEndpoints();
  ASSERT_EQ(sessions.size(), 1u);
  media::UdpEndPoint* session_endpoint = sessions[0];
  const uint16_t session_port = session_endpoint->BoundPort();
  ASSERT_TRUE(Pump([&] { return HeartbeatsFrom(session_port) >= 1; }));
  const size_t endpoints = media::EndPointPool::Instance().Size();

  MemberAnswers();
  ui::headless::AdvanceBy(1000);
  const int key = dialog_->VideoStreamKey();
  media::VideoStreamHelper* stream = media::FindVideoStream(key);
  ASSERT_NE(stream, nullptr);
  const media::UdpEndPoint* stream_endpoint = stream->Endpoint();
  const uint16_t stream_port = stream->LocalPort();
  ASSERT_NE(stream_port, 0);
  EXPECT_NE(stream_port, session_port);
  EXPECT_NE(stream_endpoint, session_endpoint);
  EXPECT_EQ(media::EndPointPool::Instance().References(session_endpoint), 1) << "the session's alone";
  EXPECT_EQ(media::EndPointPool::Instance().Size(), endpoints + 1);
  ASSERT_TRUE(Pump([&] { return HeartbeatsFrom(stream_port) >= 1; }));

  // Each keep-alive round sends it again from there.
  const size_t before = HeartbeatsFrom(stream_port);
  media::ResetHeartbeats();
  EXPECT_TRUE(Pump([&] { return HeartbeatsFrom(stream_port) > before; }));

  // Closing the wall closes the stream and gives its endpoint back.
  Call("m_CloseVideoWin");
  ui::headless::AdvanceBy(2000);
  EXPECT_EQ(Wall(), nullptr);
  EXPECT_EQ(media::FindVideoStream(key), nullptr);
  EXPECT_EQ(media::EndPointPool::Instance().References(stream_endpoint), 0);
}

TEST_F(VideoCall, AnAcceptedSosGetsTheSosWallAndADeclinedOneLeavesNoneBehind) {
  Open();
  Connect();
  ui::headless::ScriptMessageBox({ui::IDCANCEL, 0, nullptr});
  ASSERT_TRUE(ptt_->PushSos(5005, "member", 1, 2, 3));
  ASSERT_TRUE(Pump([&] { return ui::headless::MessageBoxes().size() >= 1; }));
  ui::headless::RunUntilIdle();
  EXPECT_FALSE(dialog_->SosVideoPending());
  PlaceCall("2001");
  ASSERT_NE(Wall(), nullptr);
  EXPECT_FALSE(ui::headless::StateOf(Wall()->Id())->top_level);
  Call("m_CloseVideoWin");
  ui::headless::AdvanceBy(2000);

  ui::headless::ClearMessageBoxes();
  ui::headless::ScriptMessageBox({ui::IDOK, 0, nullptr});
  ASSERT_TRUE(ptt_->PushSos(5005, "member", 1, 2, 3));
  ASSERT_TRUE(Pump([&] { return Wall() != nullptr; }));
  auto state = ui::headless::StateOf(Wall()->Id());
  EXPECT_TRUE(state->top_level);
  EXPECT_EQ(state->title, L"sos alarm video");
  EXPECT_EQ(state->rect, (ui::Rect{576, 270, 1536, 810}));
  ASSERT_EQ(Wall()->TileCount(), 1);
  EXPECT_EQ(ui::headless::StateOf(Wall()->Tile(0)->Id())->rect, (ui::Rect{191, 0, 959, 540}));
  auto* screen = browser::headless::PageOf(Wall()->ScreenView().View());
  ASSERT_EQ(screen->Navigations().size(), 1u);
  EXPECT_NE(screen->Navigations()[0].find("/Home/SosVideo/index.html?idforadmin=1001&clientid=5005"),
            std::string::npos);
  EXPECT_EQ(screen->Placement(), (ui::Rect{0, 0, 192, 540}));
  EXPECT_FALSE(Wall()->HeaderView().IsCreated());

  // The SOS wall's own close ends the call and disposes of it.
  Wall()->SendMessage(ui::WM_CLOSE);
  EXPECT_FALSE(dialog_->SosVideoPending());
  EXPECT_FALSE(dialog_->HasMediaSession());
  ui::headless::AdvanceBy(2000);
  EXPECT_EQ(Wall(), nullptr);
}

TEST_F(VideoCall, AMemberListLongerThanTheRequestCarriesIsRefusedWithAMessage) {
  Open();
  Connect();
  std::string members;
  while (members.size() < 200) members += "2001;";
  Call("m_video_call", {double(kUser), members});
  EXPECT_EQ(Wall(), nullptr);
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_TRUE(Received(1856).empty());
  ASSERT_EQ(ui::headless::MessageBoxes().size(), 1u);
  EXPECT_NE(ui::headless::MessageBoxes()[0].text.find(L"199"), std::wstring::npos);
}

TEST_F(VideoCall, AVideoCallHangsUpTheIncomingSingleCallOnce) {
  Open();
  Connect();
  ASSERT_TRUE(ptt_->PushIncomingCall(3003, media_address_));
  ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession() && pelmora::IncomingCallActive.load(); }));
  ptt_->ClearReceived();
  PlaceCall("2001");
  ASSERT_TRUE(WaitForCommand(1040));
  ptt::UserCloseCallReq hang;
  ASSERT_TRUE(hang.ParseFromString(Received(1040)[0].body));
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Received(1040).size(), 1u);
  EXPECT_FALSE(pelmora::IncomingCallActive.load());
}

// The page's close of the video while no video call was placed (no wall):
// the call the dispatcher is in goes on as it was, and nothing goes to the
// server, neither at once nor when the wall's disposal would have come.
enum class CurrentCall { Group, SingleCall, TemporaryGroupCall };

std::string CurrentCallName(CurrentCall call) {
  switch (call) {
    case CurrentCall::Group:
      return "InAGroup";
    case CurrentCall::SingleCall:
      return "InASingleCall";
    case CurrentCall::TemporaryGroupCall:
      return "InATemporaryGroupCall";
  }
  return "?";
}
void PrintTo(CurrentCall call, std::ostream* os) { *os << CurrentCallName(call); }

class CloseVideoWithoutAVideoCall : public VideoCall, public ::testing::WithParamInterface<CurrentCall> {};

TEST_P(CloseVideoWithoutAVideoCall, TheCurrentCallGoesOnAndNothingIsSent) {
  Open();
  Connect();
  switch (GetParam()) {
    case CurrentCall::Group:
      ASSERT_EQ(Call("m_group_in", {double(kUser), std::string("3001")}), JsValue(true));
      break;
    case CurrentCall::SingleCall:
      Call("m_record_inone", {double(kUser), double(kMember)});
      break;
    case CurrentCall::TemporaryGroupCall:
      ASSERT_EQ(Call("m_temp_group_call", {double(kUser), std::string("2001;2002")}), JsValue(true));
      break;
  }
  ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
  if (GetParam() == CurrentCall::SingleCall) {
    ASSERT_TRUE(ptt_->PushPartnerStatus(kMember, 2, 1));
    ASSERT_TRUE(WaitForCommand(1031));
  }
  ASSERT_EQ(Wall(), nullptr);
  const int32_t phase = dialog_->CallMode();
  const uint32_t peer = dialog_->PeerId();
  const JsValue can_speak = Call("m_canSpeak");
  ASSERT_TRUE(PttServerCaughtUp());
  ptt_->ClearReceived();

  Call("m_CloseVideoWin");
  ui::headless::AdvanceBy(2000);
  ASSERT_TRUE(PttServerCaughtUp());
  for (const sim::ReceivedPacket& p : ptt_->Received()) {
    EXPECT_TRUE(p.command == kMarkerCommand || p.command == 17) << "sent: " << p.command;
  }
  EXPECT_TRUE(dialog_->HasMediaSession());
  EXPECT_EQ(dialog_->CallMode(), phase);
  EXPECT_EQ(dialog_->PeerId(), peer);
  EXPECT_EQ(Call("m_canSpeak"), can_speak);
  EXPECT_EQ(Wall(), nullptr);
  EXPECT_EQ(SessionEndpoints().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Calls, CloseVideoWithoutAVideoCall,
                         ::testing::Values(CurrentCall::Group, CurrentCall::SingleCall,
                                           CurrentCall::TemporaryGroupCall),
                         [](const ::testing::TestParamInfo<CurrentCall>& info) { return CurrentCallName(info.param); });

}  // namespace
