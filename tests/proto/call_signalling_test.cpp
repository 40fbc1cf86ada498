// Parsers of call and group answers and of the incoming-call notice.
#include <gtest/gtest.h>

#include <string>

#include "proto/call_signalling.h"
#include "proto/protocal_msg.pb.h"

namespace {

// Sentinel loaded into every out-parameter before a parse; a case that expects it afterwards shows
// the parser left that output unwritten.
constexpr uint32_t kUntouched = 0xAAAAAAAA;

// Marks a reply as successful (ret 0, errmsg "0"), so the cases that must parse carry their
// required BaseResponse.
void Ok(ptt::BaseResponse* base) {
  base->set_ret(0);
  base->mutable_errmsg()->set_string("0");
}

// Builds a GroupUserActionRep with ssrc 99. with_group_id false drops groupid, and port 0 drops
// both mediaip and mediaport. SerializePartialAsString still yields bytes when a required field is
// missing.
std::string GroupRep(uint32_t cmd, uint32_t ip, uint32_t port, bool with_group_id = true) {
  ptt::GroupUserActionRep rep;
  Ok(rep.mutable_baseresponse());
  rep.set_cmd(cmd);
  if (with_group_id) rep.set_groupid(7);
  rep.set_ssrc(99);
  if (port != 0) {
    rep.set_mediaip(ip);
    rep.set_mediaport(port);
  }
  return rep.SerializePartialAsString();
}

TEST(CallSignallingTest, GroupActionReplyWritesMediaOnlyWhenItParses) {
  struct Case {
    const char* name;
    std::string body;
    uint32_t answer;
    uint32_t ip;
    uint32_t port;
  };
  // Every failing case expects answer 0 with ip and port left at kUntouched. The "leave" case has
  // no media fields yet expects 0 for both, so a successful parse writes them even when they are
  // absent.
  const Case cases[] = {
      {"join with media server", GroupRep(3, 0x0100007F, 5000), 3, 0x0100007F, 5000},
      {"leave without media", GroupRep(4, 0, 0), 4, 0, 0},
      {"garbage", "\xff\xff\xff\xff garbage", 0, kUntouched, kUntouched},
      {"empty body", "", 0, kUntouched, kUntouched},
      {"required GroupId missing", GroupRep(3, 0x0100007F, 5000, false), 0, kUntouched, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t ip = kUntouched, port = kUntouched;
    EXPECT_EQ(proto::ParseGroupUserActionRep(c.body, ip, port), c.answer);
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(port, c.port);
  }
}

TEST(CallSignallingTest, EndRepliesAnswerOnlyWhenTheyParse) {
  ptt::UserCloseCallRep hang_up;
  Ok(hang_up.mutable_baseresponse());
  ptt::UserCloseGroupCallRep close;
  Ok(close.mutable_baseresponse());
  close.set_gid(900001);
  ptt::UserCloseGroupCallRep close_without_gid;
  Ok(close_without_gid.mutable_baseresponse());
  struct Case {
    const char* name;
    std::string body;
    bool hang_up;       // ParseUserCloseCallRep
    bool close;         // ParseUserCloseGroupCallRep
    uint32_t group;
  };
  // The group-close body also passes ParseUserCloseCallRep. The body without gid passes it too,
  // yet ParseUserCloseGroupCallRep rejects it and leaves group untouched.
  const Case cases[] = {
      {"hang-up reply", hang_up.SerializeAsString(), true, false, kUntouched},
      {"group close reply", close.SerializeAsString(), true, true, 900001},
      {"group close reply without gid", close_without_gid.SerializePartialAsString(), true, false, kUntouched},
      {"garbage", "\xff\xff\xff\xff garbage", false, false, kUntouched},
      {"empty body", "", false, false, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proto::ParseUserCloseCallRep(c.body), c.hang_up);
    uint32_t group = kUntouched;
    EXPECT_EQ(proto::ParseUserCloseGroupCallRep(c.body, group), c.close);
    EXPECT_EQ(group, c.group);
  }
}

TEST(CallSignallingTest, CallRepliesCopyWhatWasDecodedParsedOrNot) {
  ptt::CallUserRep full;
  Ok(full.mutable_baseresponse());
  full.set_mediaip(0x0200000A);
  full.set_mediaport(6000);
  full.set_calltype(6);
  // Serialized with SerializePartialAsString below, since SerializeAsString needs every required
  // field set.
  ptt::CallUserRep no_base;  // lacks its required BaseResponse
  no_base.set_mediaip(0x0300000A);
  no_base.set_mediaport(6001);
  struct Case {
    const char* name;
    std::string body;
    uint32_t ip;
    uint32_t port;
  };
  // Unlike the group-action parser, this one overwrites ip and port even when BaseResponse is
  // missing. An empty body writes 0 to both rather than leaving the sentinel.
  const Case cases[] = {
      {"complete reply", full.SerializeAsString(), 0x0200000A, 6000},
      {"reply without BaseResponse", no_base.SerializePartialAsString(), 0x0300000A, 6001},
      {"empty body reads 0", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t ip = kUntouched, port = kUntouched;
    proto::ParseCallUserRep(c.body, ip, port);
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(port, c.port);
  }
}

TEST(CallSignallingTest, IncomingCallYieldsMediaAddressThenCaller) {
  ptt::UserCalledNotifyReq req;
  req.set_uin(2002);
  req.set_mediaip(0x0100007F);
  req.set_mediaport(5000);
  req.set_samplerate(16000);
  uint32_t a = 0, b = 0, c = 0;
  // The outputs come in the order media ip, media port, caller uin. The sample rate that was set
  // is not returned.
  proto::ParseUserCalledNotifyReq(req.SerializeAsString(), a, b, c);
  EXPECT_EQ(a, 0x0100007Fu);
  EXPECT_EQ(b, 5000u);
  EXPECT_EQ(c, 2002u);

  // Reloading the sentinel first proves that an empty body actively writes 0 to all three outputs.
  a = b = c = kUntouched;
  proto::ParseUserCalledNotifyReq("", a, b, c);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(c, 0u);
}

TEST(CallSignallingTest, GroupCallReplyYieldsGroupIdAndMediaAddress) {
  ptt::CallGroupUserRep rep;
  Ok(rep.mutable_baseresponse());
  rep.set_mediaip(0x0100007F);
  rep.set_mediaport(7000);
  rep.set_gid(900001);
  rep.mutable_calleds()->set_string("2002,2003");
  uint32_t gid = kUntouched, ip = kUntouched, port = kUntouched;
  proto::ParseCallGroupUserRep(rep.SerializeAsString(), gid, ip, port);
  EXPECT_EQ(gid, 900001u);
  EXPECT_EQ(ip, 0x0100007Fu);
  EXPECT_EQ(port, 7000u);

  // The empty body reuses the outputs from the call above, so 0 here means they were overwritten;
  // ip is not checked.
  proto::ParseCallGroupUserRep("", gid, ip, port);
  EXPECT_EQ(gid, 0u);
  EXPECT_EQ(port, 0u);
}

}  // namespace
