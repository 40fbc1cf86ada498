// What the page made lasts as long as the page has it, whatever happens to
// the servers or to the page's document:
// - a group the page joined is joined again, at the keep-alive's pace, while
//   the console is out of it (the PTT and media servers unreachable for a
//   while, a join made while they were, a server restarted with a new
//   session key), and the console is back in it within one keep-alive
//   interval of the server answering, without a leave;
// - a talk the page held is released when a new document takes the page's
//   place (its commit), however long the new one's load goes on.
// Time runs on the console's clock, the UI's virtual clock (its timers),
// moved by the test; the keep-alive worker's round (a ping and a heartbeat
// reset) is run by the test at the keep-alive's pace, as the worker runs it,
// and the engine's report of a lost media link comes where the engine gives
// it (its own timing is the heartbeat tests').
#include <mutex>
#include <string_view>

#include "media/engine_talk.h"
#include "media/session.h"
#include "media/transport/udpendpoint.h"
#include "platform/sys/log.h"
#include "platform/sys/text_convert.h"
#include "tests/pelmora/console_dialog_fixture.h"

// A namespace of its own: the unity build joins this file with others that
// name their groups and members alike.
namespace rejoin {

using namespace console_test;

constexpr uint32_t kGroup = 100;
constexpr uint32_t kMember = 2001;
constexpr uint32_t kGroupAction = 20;
constexpr uint32_t kGroupJoin = 3;

// The console's lines about its group, as it logs them.
class GroupLog {
 public:
  GroupLog() {
    previous_ = sys::SetLogSink([this](sys::LogLevel, std::string_view component, std::string_view message) {
      if (component != "console") return;
      std::lock_guard<std::mutex> hold(mu_);
      if (message.find("out of group") != std::string_view::npos) ++lost_;
      if (message.find("back in group") != std::string_view::npos) ++back_;
    });
  }
  ~GroupLog() { sys::SetLogSink(previous_); }
  int Lost() const {
    std::lock_guard<std::mutex> hold(mu_);
    return lost_;
  }
  int Back() const {
    std::lock_guard<std::mutex> hold(mu_);
    return back_;
  }

 private:
  sys::LogSink previous_;
  mutable std::mutex mu_;
  int lost_ = 0;
  int back_ = 0;
};

bool EndPacketOf(const std::vector<uint8_t>& b, uint32_t ssrc) {
  if (b.size() < 12 || (b[0] >> 6) != 2) return false;
  const uint32_t packet_ssrc = uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | uint32_t(b[11]);
  return packet_ssrc == ssrc && (b[1] & 0x80) != 0;
}

enum class Outage {
  Unreachable,              // the servers drop everything for a while
  JoinWhileUnreachable,     // the page joins while they do
  RestartWithANewKey,       // the PTT server restarts and hands out a new session key
};

struct RejoinCase {
  const char* name;
  Outage outage;
  std::chrono::milliseconds length;  // of the outage
};

void PrintTo(const RejoinCase& c, std::ostream* os) { *os << c.name; }

const RejoinCase kRejoinCases[] = {
    {"UnreachableFor90s", Outage::Unreachable, std::chrono::seconds(90)},
    {"UnreachableFor3min", Outage::Unreachable, std::chrono::minutes(3)},
    {"AJoinWhileUnreachableFor90s", Outage::JoinWhileUnreachable, std::chrono::seconds(90)},
    {"RestartedWithANewSessionKey", Outage::RestartWithANewKey, std::chrono::milliseconds(0)},
};

class ConsoleRejoin : public ConsoleDialog {
 protected:
  std::chrono::milliseconds KeepAlive() const { return pelmora::CurrentConsoleSettings().keepalive_period; }

  // Lets time pass up to `to` (from the test's origin), with a keep-alive
  // round at each multiple of the keep-alive period on the way.
  void PassTo(std::chrono::milliseconds to) {
    while (elapsed_ < to) {
      const std::chrono::milliseconds round = (elapsed_ / KeepAlive() + 1) * KeepAlive();
      const std::chrono::milliseconds step = std::min(round, to) - elapsed_;
      ui::headless::AdvanceBy(step.count());
      elapsed_ += step;
      if (elapsed_ == round) KeepAliveRound();
    }
  }

  // What the keep-alive worker does each period.
  void KeepAliveRound() {
    proto::SendPing(kUser);
    media::ResetHeartbeats();
  }

  void SetServersReachable(bool reachable) {
    ptt_->SetUnreachable(!reachable);
    media_->SetAnswerHeartbeats(reachable);
  }

  // The group actions the console sent, answered or dropped.
  std::vector<ptt::GroupUserActionReq> GroupActions() {
    std::vector<ptt::GroupUserActionReq> out;
    std::vector<sim::ReceivedPacket> all = ptt_->Dropped();
    for (auto& p : ptt_->Received()) all.push_back(p);
    for (const auto& p : all) {
      if (p.command != kGroupAction) continue;
      ptt::GroupUserActionReq req;
      EXPECT_TRUE(req.ParseFromString(p.body));
      out.push_back(req);
    }
    return out;
  }

  size_t DroppedJoins() {
    size_t joins = 0;
    for (const auto& p : ptt_->Dropped()) joins += p.command == kGroupAction ? 1 : 0;
    return joins;
  }

  // Once true, every datagram the console sent to the PTT server before the
  // call is in Dropped, while the server is unreachable: a marker goes out
  // after them through the console's socket.
  bool DropsCaughtUp() {
    auto markers = [&] {
      size_t n = 0;
      for (const auto& p : ptt_->Dropped()) n += p.command == kMarkerCommand ? 1 : 0;
      return n;
    };
    const size_t before = markers();
    proto::ByteBuffer marker;
    if (!proto::FramePttDatagram("marker", kMarkerCommand, marker)) return false;
    if (proto::SendPttDatagram(marker.Data(), "127.0.0.1", ptt_->port(), static_cast<int>(marker.Size()), 0) != 0)
      return false;
    return testing_support::WaitUntil([&] { return markers() > before; });
  }

  // Releases the talk key and waits until the talk's end packets reached the
  // media server: the engine sends one talk at a time, and the next test's
  // talk must not wait for this one.
  void ReleaseTalk() {
    const uint32_t ssrc = dialog_->OutgoingSsrc();
    Call("m_record_out");
    ASSERT_TRUE(Pump([&] {
      for (const auto& d : media_->Received()) {
        if (EndPacketOf(d.bytes, ssrc)) return true;
      }
      return false;
    }));
  }

  // In the group the page joined, with its media.
  bool InTheGroup() {
    return dialog_->HasMediaSession() && dialog_->CallMode() == pelmora::kCallGroup && !dialog_->GroupJoinAwaited();
  }

  std::chrono::milliseconds elapsed_{0};
};

class ConsoleRejoinsItsGroup : public ConsoleRejoin, public ::testing::WithParamInterface<RejoinCase> {};

TEST_P(ConsoleRejoinsItsGroup, BackInTheGroupWithinAKeepAliveOfTheServerAnswering) {
  const RejoinCase& c = GetParam();
  GroupLog log;
  Open();
  Connect();
  std::chrono::milliseconds answering_again{0};  // when the server answers again, from the origin
  switch (c.outage) {
    case Outage::Unreachable: {
      JoinGroup(std::to_string(kGroup));
      ptt_->ClearReceived();
      // A keep-alive round the media server answers: its reply is the media
      // link's last one. The origin of time is here.
      const size_t replies = media_->RepliesSent();
      KeepAliveRound();
      ASSERT_TRUE(Pump([&] { return media_->RepliesSent() > replies; }));
      PassTo(std::chrono::seconds(15));
      SetServersReachable(false);
      // The first keep-alive round more than 80 s after the last heartbeat
      // reply: the engine reports the media link lost.
      PassTo(std::chrono::seconds(100));
      media::SignalLinkLost({media::LinkKind::Session, dialog_->SessionKey(), 0, 0});
      ASSERT_TRUE(Pump([&] { return dialog_->GroupJoinAwaited(); }));
      EXPECT_FALSE(dialog_->HasMediaSession());
      answering_again = std::chrono::seconds(15) + c.length;
      PassTo(answering_again);
      break;
    }
    case Outage::JoinWhileUnreachable:
      SetServersReachable(false);
      // The page is told it joined, as ever.
      ASSERT_EQ(Call("m_group_in", {double(kUser), std::to_string(kGroup)}), JsValue(true));
      EXPECT_TRUE(dialog_->GroupJoinAwaited());
      answering_again = c.length;
      PassTo(answering_again);
      break;
    case Outage::RestartWithANewKey:
      JoinGroup(std::to_string(kGroup));
      ptt_->ClearReceived();
      ASSERT_NE(proto::CurrentSessionKey.load(), 777);
      PassTo(std::chrono::seconds(5));
      ptt_->Restart(777);
      answering_again = elapsed_;
      break;
  }
  // Joins went out at the keep-alive's pace while nothing answered.
  if (c.outage != Outage::RestartWithANewKey) {
    ASSERT_TRUE(DropsCaughtUp());
  }
  const size_t joins_dropped = DroppedJoins();
  if (c.outage != Outage::RestartWithANewKey) {
    EXPECT_GE(joins_dropped, 1u);
    EXPECT_LE(joins_dropped, static_cast<size_t>(c.length / KeepAlive()) + 1);
  }
  SetServersReachable(true);

  // One keep-alive interval later the console is back in its group.
  PassTo(answering_again + KeepAlive());
  ASSERT_TRUE(Pump([&] { return InTheGroup() && GroupActions().size() > joins_dropped; }));
  EXPECT_EQ(proto::CurrentSessionKey.load(), c.outage == Outage::RestartWithANewKey ? 777 : 1);
  ASSERT_TRUE(PttServerCaughtUp());
  const auto actions = GroupActions();
  ASSERT_GE(actions.size(), joins_dropped + 1);
  for (const auto& a : actions) {
    EXPECT_EQ(a.cmd(), kGroupJoin) << "only joins, never a leave";
    EXPECT_EQ(a.groupid(), kGroup);
  }
  EXPECT_EQ(log.Lost(), 1);
  EXPECT_EQ(log.Back(), 1);

  // A member's talk reaches the page, and the dispatcher's talk key talks.
  media::Session* group_media = media::FindSession(dialog_->SessionKey());
  ASSERT_NE(group_media, nullptr);
  sockaddr_in session{};
  ASSERT_TRUE(sys::MakeIpv4Address("127.0.0.1", group_media->Endpoint()->BoundPort(), &session));
  page_->ClearCalls();
  sim::VoicePacket voice;
  voice.ssrc = 0x7171;
  voice.talker_id = kMember;
  voice.peer_id = kGroup;
  voice.sequence = 1;
  voice.timestamp = 5000;
  voice.payload.assign(40, 0);
  ASSERT_TRUE(media_->SendVoice(session, voice));
  const std::vector<browser::ScriptArg> talking{int32_t(kMember), pelmora::kCallGroup, 1};
  ASSERT_TRUE(Pump([&] {
    for (const PageCall& shown : PageCalls("uschatStaus")) {
      if (shown.args == talking) return true;
    }
    return false;
  }));
  ui::headless::ClearMessageBoxes();
  Call("m_record_insome");
  for (const auto& box : ui::headless::MessageBoxes()) ADD_FAILURE() << sys::WideToUtf8(box.text);
  ASSERT_NE(dialog_->OutgoingSsrc(), 0u);
  ReleaseTalk();
}

INSTANTIATE_TEST_SUITE_P(Outages, ConsoleRejoinsItsGroup, ::testing::ValuesIn(kRejoinCases),
                         [](const ::testing::TestParamInfo<RejoinCase>& info) { return info.param.name; });

// --- The first key of a connection ------------------------------------------------

// The first session key a connection gets (at sign-in, or for a new user the
// page names) is no new session: a join the console made before it came is
// not made again, and nothing says the console lost its group.
TEST_F(ConsoleRejoin, TheFirstSessionKeyOfAConnectionIsNoNewSession) {
  GroupLog log;
  Open();
  Connect();
  JoinGroup(std::to_string(kGroup));
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  ptt_->ClearReceived();
  // As before the first ping's answer: no key yet.
  proto::CurrentSessionKey.store(0);
  KeepAliveRound();
  ASSERT_TRUE(Pump([] { return proto::CurrentSessionKey.load() != 0; }));
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  EXPECT_TRUE(GroupActions().empty());
  EXPECT_EQ(log.Lost(), 0);
  EXPECT_TRUE(dialog_->HasMediaSession());
}

// --- A talk the console stops ----------------------------------------------------------

// The console is out of its group while the key is held: it stops the talk
// and tells the page that the dispatcher no longer talks, as of a talk that
// could not start. Back in the group, the page's next press talks.
TEST_F(ConsoleRejoin, ATalkStoppedByTheGroupsLossIsToldToThePage) {
  Open();
  Connect();
  JoinGroup(std::to_string(kGroup));
  Call("m_record_insome");
  const uint32_t ssrc = dialog_->OutgoingSsrc();
  ASSERT_NE(ssrc, 0u);
  page_->ClearCalls();

  ptt_->Restart(777);
  KeepAliveRound();
  ASSERT_TRUE(Pump([&] { return dialog_->OutgoingSsrc() == 0; }));
  const std::vector<browser::ScriptArg> not_talking{int32_t(kUser), pelmora::kCallGroup, 0};
  bool told = false;
  for (const PageCall& shown : PageCalls("uschatStaus")) told |= shown.args == not_talking;
  EXPECT_TRUE(told);

  ASSERT_TRUE(Pump([&] { return InTheGroup(); }));
  Call("m_record_out");
  ui::headless::ClearMessageBoxes();
  Call("m_record_insome");
  EXPECT_TRUE(ui::headless::MessageBoxes().empty());
  ASSERT_NE(dialog_->OutgoingSsrc(), 0u);
  ReleaseTalk();
}

// --- A reloaded page ---------------------------------------------------------------

TEST_F(ConsoleRejoin, AReloadedPageFindsTheTalkKeyFree) {
  Open();
  Connect();
  JoinGroup(std::to_string(kGroup));
  Call("m_record_insome");
  const uint32_t ssrc = dialog_->OutgoingSsrc();
  ASSERT_NE(ssrc, 0u);

  // The page reloads: it never releases the key it pressed.
  page_->CompleteDocument(page_->Navigations().back());
  EXPECT_EQ(dialog_->OutgoingSsrc(), 0u);
  // The talk ends as a release ends it: with its end packets.
  ASSERT_TRUE(Pump([&] {
    for (const auto& d : media_->Received()) {
      if (EndPacketOf(d.bytes, ssrc)) return true;
    }
    return false;
  }));

  // The new page's press talks.
  ui::headless::ClearMessageBoxes();
  Call("m_record_insome");
  EXPECT_TRUE(ui::headless::MessageBoxes().empty());
  ASSERT_NE(dialog_->OutgoingSsrc(), 0u);
  ReleaseTalk();
}

}  // namespace rejoin
