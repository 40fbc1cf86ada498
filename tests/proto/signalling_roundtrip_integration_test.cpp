// The client against the local PTT server: requests go out, the server's
// answers and pushes come back through the receive path and the parsers, as
// the receive thread will read them.
#include <gtest/gtest.h>

#include <string>

#include "proto/byte_buffer.h"
#include "proto/call_signalling.h"
#include "proto/protocal_msg.pb.h"
#include "proto/ptt_header.h"
#include "proto/push_signalling.h"
#include "proto/signalling_client.h"
#include "tests/proto/signalling_test_env.h"
#include "tests/support/recording_poster.h"

namespace {

// RoundTripTest adds only Next to the fixture: the client sends through its real socket, and each
// answer or push is read back with the same receive call and header parser the client uses, so a
// test hands its parser exactly the body the receive path would.
class RoundTripTest : public signalling_test::SignallingWithServer {
 protected:
  // The next datagram from the server: its command, body in *body.
  uint32_t Next(std::string* body) {
    proto::ByteBuffer datagram;
    // Waits up to kPatience; a timeout or any result other than a datagram gives 0, which no
    // expected command equals, so the ASSERT_EQ after the send stops the test before a stale body
    // is parsed.
    if (proto::ReceiveFromPttServer(testing_support::kPatience, datagram) != proto::PttReceiveResult::kDatagram) {
      return 0;
    }
    proto::PttHeader header;
    // After Parse, the bytes still readable are taken as the body; a header that fails to parse
    // also gives 0.
    if (!header.Parse(datagram)) return 0;
    // An empty buffer becomes "" without touching ReadPtr, so a header-only datagram leaves an
    // empty body.
    body->assign(datagram.IsEmpty() ? "" : reinterpret_cast<const char*>(datagram.ReadPtr()), datagram.Readable());
    return header.Command;
  }
};

// One ping learns the key the server chose; a second ping, after the server flags another login,
// must not disturb it.
TEST_F(RoundTripTest, PingLearnsTheSessionKeyOrHearsOfTheOtherLogin) {
  std::string body;
  server_->SetSessionKey(735);
  proto::SendPing(1001);
  ASSERT_EQ(Next(&body), 18u);
  EXPECT_EQ(proto::ParsePingResponse(body), 0);
  // ResetClient left the key at 0, so 735 here can only come from ParsePingResponse storing what
  // the server sent.
  EXPECT_EQ(proto::CurrentSessionKey.load(), 735);

  server_->SetLoggedElsewhere(true);
  proto::SendPing(1001);
  ASSERT_EQ(Next(&body), 18u);
  // With the other login flagged, the parser returns -4 and leaves the key learned by the first
  // ping in place.
  EXPECT_EQ(proto::ParsePingResponse(body), -4);
  EXPECT_EQ(proto::CurrentSessionKey.load(), 735);
}

TEST_F(RoundTripTest, AnswersNameTheMediaServer) {
  const sim::MediaAddress group{sim::MediaIpValue("127.0.0.1"), 5000};
  const sim::MediaAddress call{sim::MediaIpValue("10.1.2.3"), 6000};
  EXPECT_EQ(group.ip, 0x0100007Fu);  // first octet in the low byte
  server_->SetGroupMedia(group);
  server_->SetCallMedia(call);
  server_->SetNextTemporaryGroupId(900001);
  // Group requests are refused while the key is 0 (the wire test shows -1 and nothing sent), so
  // the key is set by hand rather than through a ping.
  proto::CurrentSessionKey = 735;
  std::string body;
  uint32_t ip = 0, port = 0, gid = 0;

  proto::SendGroupUserActionReq(1001, proto::kGroupJoin, 7);
  ASSERT_EQ(Next(&body), 21u);
  // The parser returns the action the answer names and fills ip and port from the group media set
  // above.
  EXPECT_EQ(proto::ParseGroupUserActionRep(body, ip, port), proto::kGroupJoin);
  EXPECT_EQ(ip, group.ip);
  EXPECT_EQ(port, 5000u);

  proto::SendGroupUserActionReq(1001, proto::kGroupLeave, 7);
  ASSERT_EQ(Next(&body), 21u);
  EXPECT_EQ(proto::ParseGroupUserActionRep(body, ip, port), proto::kGroupLeave);
  // A leave answer carries port 0; ip is not checked after a leave.
  EXPECT_EQ(port, 0u);

  proto::SendCallUserReq(1001, 2002);
  ASSERT_EQ(Next(&body), 1025u);
  // The call parsers' return values go unchecked; their results are read only through the
  // out-parameters.
  proto::ParseCallUserRep(body, ip, port);
  EXPECT_EQ(ip, call.ip);
  EXPECT_EQ(port, 6000u);

  // The called users travel as one comma-separated string, and the answer carries the temporary
  // group id set on the server, 900001.
  proto::SendCallGroupUserReq(proto::kTemporaryGroupCall, 1001, "2002,2003");
  ASSERT_EQ(Next(&body), 1857u);
  proto::ParseCallGroupUserRep(body, gid, ip, port);
  EXPECT_EQ(gid, 900001u);
  // Port 6000 is the call media, not the group media, so a group call is answered with the call
  // server.
  EXPECT_EQ(port, 6000u);
}

TEST_F(RoundTripTest, EveryEndIsAnsweredAndNamesWhatItEnded) {
  proto::CurrentSessionKey = 735;
  std::string body;
  uint32_t ip = 0, port = 0, gid = 0;

  proto::SendGroupUserActionReq(1001, proto::kGroupLeave, 3001);
  ASSERT_EQ(Next(&body), 21u);
  // This overload also fills gid, so a leave can be matched to the group it ended, 3001 here.
  EXPECT_EQ(proto::ParseGroupUserActionRep(body, gid, ip, port), proto::kGroupLeave);
  EXPECT_EQ(gid, 3001u);

  proto::SendUserCloseCallReq(1001, 2002);
  ASSERT_EQ(Next(&body), 1041u);
  EXPECT_TRUE(proto::ParseUserCloseCallRep(body));

  proto::SendUserCloseGroupCallReq(1001, 900007);
  ASSERT_EQ(Next(&body), 1873u);
  // Resetting gid from 3001 makes the next check prove that ParseUserCloseGroupCallRep wrote
  // 900007 itself.
  gid = 0;
  EXPECT_TRUE(proto::ParseUserCloseGroupCallRep(body, gid));
  EXPECT_EQ(gid, 900007u);
}

TEST_F(RoundTripTest, TheServerLosesTheNextDatagramsOrAnswersOfOneKindOnly) {
  proto::CurrentSessionKey = 735;
  std::string body;
  // The first hang-up never arrives; the second arrives but its answer is lost.
  server_->LoseNextReceived(1040, 1);
  server_->LoseNextAnswers(1041, 1);
  proto::SendUserCloseCallReq(1001, 2002);
  proto::SendUserCloseCallReq(1001, 2002);
  proto::SendUserCloseCallReq(1001, 2002);
  // Other kinds pass meanwhile.
  proto::SendUserCloseGroupCallReq(1001, 900007);
  // Exactly one hang-up answer arrives, so the datagram after it must be the group-close answer;
  // any other command here means a loss count went wrong.
  ASSERT_EQ(Next(&body), 1041u);
  ASSERT_EQ(Next(&body), 1873u);
  EXPECT_EQ(server_->Dropped().size(), 1u);
  size_t hang_ups = 0;
  // Two of the three hang-ups were recorded; the one dropped on arrival never appears in Received.
  for (const auto& p : server_->Received()) hang_ups += p.command == 1040 ? 1 : 0;
  EXPECT_EQ(hang_ups, 2u);
}

TEST_F(RoundTripTest, PushesReachTheParsersAndAreAcknowledged) {
  testing_support::RecordingPoster poster;
  proto::SendPing(1001);  // the server learns where the console is
  std::string body;
  ASSERT_EQ(Next(&body), 18u);
  server_->ClearReceived();

  ASSERT_TRUE(server_->PushPartnerStatus(2002, 3, 77));
  ASSERT_EQ(Next(&body), 1030u);
  uint32_t member = 0;
  EXPECT_EQ(proto::ParseNotifyUserStatusReq(body, member), 3);
  EXPECT_EQ(member, 2002u);
  proto::SendNotifyUserStatusRep(1001, 10001, 0);
  // The record was cleared after the ping, so the status ack is packet 1, the group status ack
  // packet 2 and the call accept packet 3.
  EXPECT_EQ(Nth(1).command, 1031u);

  ASSERT_TRUE(server_->PushGroupStatus(42, {{5, 2, 9, 1}, {6, 1, 8, 1}}));
  ASSERT_EQ(Next(&body), 1862u);
  ptt::PushGroupUserStatusReq push;
  ASSERT_TRUE(push.ParseFromString(body));
  // The ack echoes the seq read from the parsed push, so the 42 the server pushed must come back
  // in Nth(2).
  proto::SendPushGroupUserStatusRep(1001, push.seq());
  // The two-entry push yields a single posted message to the recording poster.
  EXPECT_TRUE(proto::DispatchGroupUserStatus(testing_support::RecordingPoster::kMainWindow, push, 9));
  EXPECT_EQ(poster.Messages().size(), 1u);
  ptt::PushGroupUserStatusRep ack;
  ASSERT_TRUE(ack.ParseFromString(Nth(2).body));
  EXPECT_EQ(ack.seq(), 42u);

  ASSERT_TRUE(server_->PushSos(2002, "patrol 7", 31, 121, 1700000000));
  ASSERT_EQ(Next(&body), 2082u);
  ptt::SosRecvRequest sos;
  ASSERT_TRUE(sos.ParseFromString(body));
  EXPECT_EQ(sos.senduin(), 2002u);
  // sendname is a nested message; the text sits in its string field.
  EXPECT_EQ(sos.sendname().string(), "patrol 7");

  ASSERT_TRUE(server_->PushIncomingCall(2002, {sim::MediaIpValue("127.0.0.1"), 5002}));
  ASSERT_EQ(Next(&body), 1026u);
  uint32_t ip = 0, port = 0, caller = 0;
  proto::ParseUserCalledNotifyReq(body, ip, port, caller);
  EXPECT_EQ(caller, 2002u);
  EXPECT_EQ(port, 5002u);
  // Accepting goes out as 1028, the command the wire test shows for a refusal, with the action as
  // the only difference.
  proto::SendCalledUserActionReq(caller, 1001, proto::kCallAccept);
  EXPECT_EQ(Nth(3).command, 1028u);
}

}  // namespace
