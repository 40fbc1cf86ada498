// Bytes on the wire: every sender's datagram, sent on loopback to the local
// PTT server, stripped of its 16-byte header and decoded by protoc.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "proto/call_signalling.h"
#include "proto/push_signalling.h"
#include "proto/signalling_client.h"
#include "tests/proto/signalling_test_env.h"

namespace {

using signalling_test::ProtocDecode;

// The BaseRequest of every request from 1001 under key 735, in protoc's text form with its exact
// indentation and trailing newline, since each case compares whole strings.
const char* const kBase1001 = R"(BaseRequest {
  SessionKey: "735"
  Uin: 1001
  DeviceID: 1001
  ClientVersion {
    String: "test"
  }
  DeviceType: "5"
}
)";

// The opening block of every reply body that carries a success BaseResponse.
const char* const kOkResponse = R"(BaseResponse {
  Ret: 0
  ErrMsg {
    String: "0"
  }
}
)";

class WireTest : public signalling_test::SignallingWithServer {};

// Each case must put exactly one datagram out: Nth(++n) pairs the n-th case with the n-th recorded
// packet, so a sender that sent none or two would shift every later comparison.
TEST_F(WireTest, EverySenderPutsItsMessageOnTheWireAsProtocReadsIt) {
  struct Case {
    const char* name;
    std::function<int()> send;
    uint32_t command;
    const char* type;
    std::string decoded;
  };
  const std::string base = kBase1001;
  const std::string ok = kOkResponse;
  // The expected text shows what each sender writes, not what it is given: the partner-status ack
  // writes seq 10001 though passed 77 and 5, and the video request repeats its one argument 9 in
  // all four fields.
  const Case cases[] = {
      {"ping", [] { proto::SendPing(1001); return 0; }, 17, "ptt.PingRequest",
       base + "UserName: \"monitor test\"\nCurrentSynckey {\n  iLen: 3\n  Buffer: \"735\"\n}\nLanguage: \"zh_cn\"\n"},
      {"group join", [] { return proto::SendGroupUserActionReq(1001, 3, 7); }, 20, "ptt.GroupUserActionReq",
       base + "cmd: 3\nGroupId: 7\n"},
      {"group leave", [] { return proto::SendGroupUserActionReq(1001, 4, 7); }, 20, "ptt.GroupUserActionReq",
       base + "cmd: 4\nGroupId: 7\n"},
      {"single call", [] { return proto::SendCallUserReq(1001, 2002); }, 1024, "ptt.CallUserReq",
       base + "uin: 2002\ncalltype: 6\n"},
      {"refuse incoming call", [] { return proto::SendCalledUserActionReq(2002, 1001, 2); }, 1028,
       "ptt.CalledUserActionReq", base + "uin: 2002\naction: 2\n"},
      {"hang up", [] { return proto::SendUserCloseCallReq(1001, 2002); }, 1040, "ptt.UserCloseCallReq",
       base + "uin: 2002\n"},
      {"temporary group call, text as given", [] { return proto::SendCallGroupUserReq(6, 1001, "2002,2003,,"); },
       1856, "ptt.CallGroupUserReq", base + "calleds {\n  String: \"2002,2003,,\"\n}\ntype: 6\n"},
      {"video call", [] { return proto::SendCallGroupUserReq(1, 1001, "2002"); }, 1856, "ptt.CallGroupUserReq",
       base + "calleds {\n  String: \"2002\"\n}\ntype: 1\n"},
      {"close group call", [] { return proto::SendUserCloseGroupCallReq(1001, 900001); }, 1872,
       "ptt.UserCloseGroupCallReq", base + "gid: 900001\n"},
      {"talk begin", [] { return proto::SendUserSpeakBegin(0, 1001); }, 1032, "ptt.UserSpeakReq",
       base + "action: 1\n"},
      {"talk end", [] { return proto::SendUserSpeakEnd(0, 1001); }, 1032, "ptt.UserSpeakReq", base + "action: 2\n"},
      {"accept group call", [] { return proto::SendCalledGroupUserActionReq(1001, 55); }, 1860,
       "ptt.CalledGroupUserActionReq",
       base + "uin: " + std::to_string(proto::kBuiltInCalledUin) + "\naction: 1\ngid: 55\n"},
      {"partner status ack ignores the push's seq", [] { return proto::SendNotifyUserStatusRep(1001, 77, 5); },
       1031, "ptt.NotifyUserStatusRep", "uin: 1001\nret: 0\nseq: 10001\n"},
      {"group status ack echoes seq", [] { return proto::SendPushGroupUserStatusRep(1001, 77); }, 1863,
       "ptt.PushGroupUserStatusRep", ok + "seq: 77\nuin: 1001\n"},
      {"video reply", [] { return proto::SendUserVedioRep(0, 1001, 4242); }, 1684, "ptt.UserVedioRep",
       ok + "srcuin: 4242\n"},
      {"video status reply", [] { return proto::SendPushVedioStatuReq(200049, 1); }, 1685, "ptt.PushVedioStatuReq",
       "uin: 200049\nstatus: 1\n"},
      {"SOS ack", [] { return proto::SendSosRecvResponse(1001); }, 2083, "ptt.SosRecvResponse",
       ok + "recvuin: 1001\n"},
      {"video request", [] { return proto::SendUserVedioReq(0, 9); }, 1683, "ptt.UserVedioReq",
       "srcuin: 9\ndstuin: 9\naction: 9\nssrc: 9\n"},
      {"video action", [] { return proto::SendUserVedioActionReq(1, 2, 3); }, 1687, "ptt.UserVedioActionReq",
       "uin: 2\nsrcuin: 1\naction: 3\n"},
      {"group call notify reply has its BaseResponse", [] { return proto::SendUserCalledGroupNotifyRep(55, 1001, 3); },
       1859, "ptt.UserCalledGroupNotifyRep", ok + "uid: 1001\nseq: 3\ngid: 55\n"},
  };
  // The key must be 735 before the first send, to match the SessionKey written into kBase1001 and
  // the ping's CurrentSynckey.
  proto::CurrentSessionKey = 735;
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(), 0);
    sim::ReceivedPacket p = Nth(++n);
    EXPECT_EQ(p.command, c.command);
    // Both the datagram size and the header's own length field count the 16-byte header plus the
    // body, and every sender leaves the sequence field at 0.
    EXPECT_EQ(p.datagram_size, 16 + p.body.size());
    EXPECT_EQ(p.total_length, 16 + p.body.size());
    EXPECT_EQ(p.sequence, 0u);
    EXPECT_EQ(ProtocDecode(c.type, p.body), c.decoded);
  }
}

// With key 0, field 3 holds length 1 and "0", where key 735 gave length 3 and "735": the sync key
// is the session key as text, with its length.
TEST_F(WireTest, RawDecodeShowsFieldNumbersOfThePing) {
  proto::CurrentSessionKey = 0;
  proto::SendPing(1001);
  sim::ReceivedPacket p = Nth(1);
  EXPECT_EQ(ProtocDecode("", p.body),
            "1 {\n  1: \"0\"\n  2: 1001\n  3: 1001\n  4 {\n    1: \"test\"\n  }\n  5: \"5\"\n}\n"
            "2: \"monitor test\"\n3 {\n  1: 1\n  2: \"0\"\n}\n4: \"zh_cn\"\n");
}

// A key of 0 stops both group requests with -1 before anything is sent, while a single call still
// goes out carrying SessionKey "0".
TEST_F(WireTest, GroupActionsNeedASessionOtherRequestsGoWithKey0) {
  proto::CurrentSessionKey = 0;
  EXPECT_EQ(proto::SendGroupUserActionReq(1001, 3, 7), -1);
  EXPECT_EQ(proto::SendCalledGroupUserActionReq(1001, 55), -1);
  EXPECT_EQ(proto::SendCallUserReq(1001, 2002), 0);
  sim::ReceivedPacket p = Nth(1);
  EXPECT_EQ(p.command, 1024u);  // the join and the group answer never went out
  EXPECT_NE(ProtocDecode("ptt.CallUserReq", p.body).find("SessionKey: \"0\""), std::string::npos);
  // The end mark proves that nothing else arrived before it, so the refused group requests did not
  // just arrive late.
  EXPECT_EQ(signalling_test::ReceivedBeforeEndMark(*server_, "127.0.0.1").size(), 1u);
}

TEST_F(WireTest, GroupCallTooLongForTheSendBufferIsNotSent) {
  proto::CurrentSessionKey = 735;
  // A 9000-digit called list does not fit the send buffer; the sender still returns 0, but nothing
  // goes out.
  EXPECT_EQ(proto::SendCallGroupUserReq(6, 1001, std::string(9000, '7')), 0);
  EXPECT_EQ(proto::SendCallGroupUserReq(6, 1001, "2002"), 0);
  sim::ReceivedPacket p = Nth(1);
  EXPECT_EQ(p.command, 1856u);
  // A body under 100 bytes can only be the short "2002" request, so the long one never reached the
  // server.
  EXPECT_LT(p.body.size(), 100u);
  EXPECT_EQ(signalling_test::ReceivedBeforeEndMark(*server_, "127.0.0.1").size(), 1u);
}

}  // namespace
