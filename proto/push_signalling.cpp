/*
 * Turns the PTT server's pushes into values and window posts, and builds the console's replies.
 * Each Send function fills one ptt protobuf message and hands it to SendToServer, which serializes
 * it and frames it under its command for the server's address and port. Parsers go through
 * ParseBody, which accepts a body only when it decodes and every required field is present. A
 * group-status push flows from AllGroupMemberStatuses through MembersOfGroup to
 * DispatchGroupUserStatus, which posts each member with pauses around it. The server address and
 * port are read afresh on every send.
 */
#include "proto/push_signalling.h"

#include <algorithm>

#include "platform/post/window_messages.h"
#include "proto/protocal_msg.pb.h"
#include "proto/ptt_command.h"
#include "proto/signalling_client.h"
#include "proto/signalling_settings.h"

namespace proto {
namespace {

// Answers whatever SendPttPacket answers, which is 0 in every case, so callers cannot tell whether
// the datagram left.
int SendToServer(const google::protobuf::MessageLite& message, PttCommand command) {
  std::string body;
  message.SerializeToString(&body);
  return SendPttPacket(body, ToCode(command), SignallingServerIp(), CurrentSignallingSettings().server_port, 0);
}

template <typename Message>
bool ParseBody(std::string_view body, Message& message) {
  // Partial parsing followed by IsInitialized separates two failures: a malformed body fails the
  // parse, and a well-formed one lacking a required field fails the second check. Either way the
  // caller treats the body as unreadable.
  return message.ParsePartialFromArray(body.data(), static_cast<int>(body.size())) && message.IsInitialized();
}

}  // namespace

int ParseNotifyUserStatusReq(std::string_view body, uint32_t& uin) {
  // Cleared first, so a caller reading uin after a -1 sees 0 and never a stale member.
  uin = 0;
  ptt::NotifyUserStatusReq req;
  if (!ParseBody(body, req)) return -1;
  uin = req.uin();
  return static_cast<int>(req.status());
}

int SendNotifyUserStatusRep(uint32_t own_uin, uint32_t unused_seq, uint32_t unused_ret) {
  ptt::NotifyUserStatusRep rep;
  rep.set_uin(own_uin);
  rep.set_ret(0);
  rep.set_seq(kNotifyUserStatusRepSeq);
  return SendToServer(rep, PttCommand::NotifyUserStatusRep);
}

std::vector<GroupMemberStatus> AllGroupMemberStatuses(const ptt::PushGroupUserStatusReq& push) {
  const ptt::CmdList& list = push.userstatus();
  // Count and the list's length are separate values: never take more items
  // than the list holds.
  const int count = static_cast<int>(std::min<uint64_t>(list.count(), static_cast<uint64_t>(list.list_size())));
  std::vector<GroupMemberStatus> statuses;
  for (int i = 0; i < count; ++i) {
    ptt::NotifyGroupUserStatusReq member;
    const std::string& buffer = list.list(i).cmdbuf().buffer();
    // A member item that does not decode is skipped rather than ending the loop, so later members
    // of the same push still get through.
    if (!ParseBody(buffer, member)) continue;
    // Example: items with uins 7, 0 and 9 yield two entries, for 7 and 9.
    if (member.uin() == 0) continue;
    statuses.push_back({member.gid(), {member.uin(), static_cast<int32_t>(member.status())}});
  }
  return statuses;
}

std::vector<MemberStatus> MembersOfGroup(const std::vector<GroupMemberStatus>& statuses, uint32_t current_id) {
  std::vector<MemberStatus> members;
  for (const GroupMemberStatus& s : statuses) {
    if (s.group == current_id) members.push_back(s.member);
  }
  return members;
}

std::vector<MemberStatus> GroupMemberStatuses(const ptt::PushGroupUserStatusReq& push, uint32_t current_id) {
  return MembersOfGroup(AllGroupMemberStatuses(push), current_id);
}

void PostMemberStatus(post::WindowId target, const MemberStatus& member) {
  const std::chrono::milliseconds pause = CurrentSignallingSettings().member_status_pause;
  // Spaces the member updates apart; posting keeps this thread from waiting
  // for the window.
  SignallingPause(pause);
  post::PostTo(target, post::WM_MEMBER_STATUS, static_cast<intptr_t>(member.uin), static_cast<intptr_t>(member.status));
  SignallingPause(pause);
}

bool DispatchGroupUserStatus(post::WindowId target, const ptt::PushGroupUserStatusReq& push, uint32_t current_id) {
  bool answered = false;
  for (const MemberStatus& member : GroupMemberStatuses(push, current_id)) {
    // Every member is posted even after one has answered; the flag only records whether any did.
    // Example: statuses 1, 2 and 3 post three messages and answer true.
    answered |= member.status == kMemberAnswered;
    PostMemberStatus(target, member);
  }
  return answered;
}

int SendPushGroupUserStatusRep(uint32_t own_uin, uint32_t seq) {
  ptt::PushGroupUserStatusRep rep;
  FillBaseResponse(own_uin, *rep.mutable_baseresponse());
  rep.set_seq(seq);
  rep.set_uin(own_uin);
  return SendToServer(rep, PttCommand::PushGroupUserStatusRep);
}

bool HandlePushUserStatusReq(const ptt::PushUserStatusReq& push, uint32_t current_id) { return true; }

int SendUserVedioRep(uint32_t unused, uint32_t own_uin, uint32_t partner_id) {
  ptt::UserVedioRep rep;
  FillBaseResponse(own_uin, *rep.mutable_baseresponse());
  // own_uin goes only to FillBaseResponse, which does not use it, so partner_id is the one uin the
  // reply carries.
  rep.set_srcuin(partner_id);
  return SendToServer(rep, PttCommand::UserVedioRep);
}

int SendPushVedioStatuReq(uint32_t uin, uint32_t status) {
  ptt::PushVedioStatuReq req;
  req.set_uin(uin);
  req.set_status(status);
  return SendToServer(req, PttCommand::PushVedioStatuReq);
}

void ParsePushVedioStatuReq(std::string_view body, uint32_t& unused_a, uint32_t& unused_b, uint32_t& unused_c) {
  ptt::PushVedioStatuReq req;
  ParseBody(body, req);
}

int SendSosRecvResponse(uint32_t own_uin) {
  ptt::SosRecvResponse rep;
  FillBaseResponse(own_uin, *rep.mutable_baseresponse());
  rep.set_recvuin(own_uin);
  return SendToServer(rep, PttCommand::SosRecvResponse);
}

int SendUserVedioReq(uint32_t unused, uint32_t value) {
  ptt::UserVedioReq req;
  req.set_srcuin(value);
  req.set_dstuin(value);
  req.set_action(value);
  req.set_ssrc(value);
  return SendToServer(req, PttCommand::UserVedioReq);
}

// On -1 the out-parameters are left untouched, unlike ParseNotifyUserStatusReq, which zeroes its
// uin.
int ParseUserVedioReq(std::string_view body, uint32_t& srcuin, uint32_t& action, uint32_t& ssrc) {
  ptt::UserVedioReq req;
  if (!ParseBody(body, req)) return -1;
  srcuin = req.srcuin();
  action = req.action();
  ssrc = req.ssrc();
  return 0;
}

int SendUserVedioActionReq(uint32_t srcuin, uint32_t uin, uint32_t action) {
  ptt::UserVedioActionReq req;
  req.set_uin(uin);
  req.set_srcuin(srcuin);
  req.set_action(action);
  return SendToServer(req, PttCommand::UserVedioActionReq);
}

int SendUserCalledGroupNotifyRep(uint32_t group_id, uint32_t uid, uint32_t seq) {
  ptt::UserCalledGroupNotifyRep rep;
  // The reply's BaseResponse is required; without it the message could not
  // be serialized at all.
  FillBaseResponse(uid, *rep.mutable_baseresponse());
  rep.set_gid(group_id);
  rep.set_uid(uid);
  rep.set_seq(seq);
  return SendToServer(rep, PttCommand::UserCalledGroupNotifyRep);
}

}  // namespace proto
