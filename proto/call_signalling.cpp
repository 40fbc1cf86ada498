/*
 * Each sender fills a ptt protobuf request with the base request for the own uin plus its own
 * fields, then hands it to SendToServer, which serializes it and passes the bytes, the command's
 * code and the server address from the signalling settings to SendPttPacket. Each parser decodes a
 * body through ParseBody and copies fields out to the caller's references. Only the group
 * join/leave and the group call accept check CurrentSessionKey before building anything; the other
 * senders go out without that check.
 */
#include "proto/call_signalling.h"

#include "proto/protocal_msg.pb.h"
#include "proto/ptt_command.h"
#include "proto/signalling_client.h"
#include "proto/signalling_settings.h"

namespace proto {
namespace {

// The flag reaches SendPttPacket unchanged: the group join/leave and the single call pass 1, every
// other sender passes 0. The answer is SendPttPacket's result, which the senders return except
// SendCalledGroupUserActionReq.
int SendToServer(const google::protobuf::MessageLite& message, PttCommand command, int flag) {
  std::string body;
  message.SerializeToString(&body);
  return SendPttPacket(body, ToCode(command), SignallingServerIp(), CurrentSignallingSettings().server_port, flag);
}

template <typename Message>
bool ParseBody(std::string_view body, Message& message) {
  // Partial parse plus the required-field check: the same verdict as a full
  // parse, without the runtime's log line for a missing field.
  return message.ParsePartialFromArray(body.data(), static_cast<int>(body.size())) && message.IsInitialized();
}

// Shared body of the begin (action 1) and end (action 2) wrappers below; uin fills only the base
// request.
int SendUserSpeak(uint32_t uin, uint32_t action) {
  ptt::UserSpeakReq req;
  FillBaseRequest(uin, *req.mutable_baserequest());
  req.set_action(action);
  return SendToServer(req, PttCommand::UserSpeakReq, 0);
}

}  // namespace

int SendGroupUserActionReq(uint32_t own_uin, uint32_t cmd, uint32_t group_id) {
  // Answers -1 before any message is built when no session key is known, so nothing is sent.
  if (CurrentSessionKey.load() == 0) return -1;
  ptt::GroupUserActionReq req;
  FillBaseRequest(own_uin, *req.mutable_baserequest());
  req.set_cmd(cmd);
  req.set_groupid(group_id);
  return SendToServer(req, PttCommand::GroupUserActionReq, 1);
}

int SendCallUserReq(uint32_t own_uin, uint32_t callee_uin) {
  ptt::CallUserReq req;
  FillBaseRequest(own_uin, *req.mutable_baserequest());
  req.set_uin(callee_uin);
  req.set_calltype(6);
  return SendToServer(req, PttCommand::CallUserReq, 1);
}

int SendCalledUserActionReq(uint32_t caller_uin, uint32_t own_uin, uint32_t action) {
  ptt::CalledUserActionReq req;
  FillBaseRequest(own_uin, *req.mutable_baserequest());
  req.set_uin(caller_uin);
  req.set_action(action);
  return SendToServer(req, PttCommand::CalledUserActionReq, 0);
}

int SendUserCloseCallReq(uint32_t own_uin, uint32_t partner_uin) {
  ptt::UserCloseCallReq req;
  FillBaseRequest(own_uin, *req.mutable_baserequest());
  req.set_uin(partner_uin);
  return SendToServer(req, PttCommand::UserCloseCallReq, 0);
}

int SendCallGroupUserReq(uint32_t type, uint32_t own_uin, const std::string& called_users) {
  ptt::CallGroupUserReq req;
  FillBaseRequest(own_uin, *req.mutable_baserequest());
  req.mutable_calleds()->set_string(called_users);
  req.set_type(type);
  return SendToServer(req, PttCommand::CallGroupUserReq, 0);
}

int SendUserCloseGroupCallReq(uint32_t own_uin, uint32_t group_id) {
  ptt::UserCloseGroupCallReq req;
  FillBaseRequest(own_uin, *req.mutable_baserequest());
  req.set_gid(group_id);
  return SendToServer(req, PttCommand::UserCloseGroupCallReq, 0);
}

// The first argument is never read; only uin reaches the message.
int SendUserSpeakBegin(uint32_t unused, uint32_t uin) { return SendUserSpeak(uin, 1); }
int SendUserSpeakEnd(uint32_t unused, uint32_t uin) { return SendUserSpeak(uin, 2); }

int SendCalledGroupUserActionReq(uint32_t own_uin, uint32_t group_id) {
  if (CurrentSessionKey.load() == 0) return -1;
  ptt::CalledGroupUserActionReq req;
  FillBaseRequest(own_uin, *req.mutable_baserequest());
  // The called uin is always kBuiltInCalledUin; own_uin only fills the base request.
  req.set_uin(kBuiltInCalledUin);
  req.set_action(1);
  req.set_gid(group_id);
  // The send's result is dropped, so once a session key exists this function answers 0 whatever
  // the send returned.
  SendToServer(req, PttCommand::CalledGroupUserActionReq, 0);
  return 0;
}

// On a failed parse the three outputs keep the caller's values and 0 is answered, so a reply whose
// cmd is 0 looks the same as no reply.
uint32_t ParseGroupUserActionRep(std::string_view body, uint32_t& group_id, uint32_t& mediaip, uint32_t& mediaport) {
  ptt::GroupUserActionRep rep;
  if (!ParseBody(body, rep)) return 0;
  group_id = rep.groupid();
  mediaip = rep.mediaip();
  mediaport = rep.mediaport();
  return rep.cmd();
}

// The group id goes into a local that is thrown away; the verdict and media outputs match the
// four-argument form.
uint32_t ParseGroupUserActionRep(std::string_view body, uint32_t& mediaip, uint32_t& mediaport) {
  uint32_t group_id = 0;
  return ParseGroupUserActionRep(body, group_id, mediaip, mediaport);
}

bool ParseUserCloseCallRep(std::string_view body) {
  ptt::UserCloseCallRep rep;
  return ParseBody(body, rep);
}

bool ParseUserCloseGroupCallRep(std::string_view body, uint32_t& group_id) {
  ptt::UserCloseGroupCallRep rep;
  if (!ParseBody(body, rep)) return false;
  group_id = rep.gid();
  return true;
}

void ParseCallUserRep(std::string_view body, uint32_t& mediaip, uint32_t& mediaport) {
  ptt::CallUserRep rep;
  // The parse verdict is ignored, so the outputs below take whatever the partial parse left in the
  // message.
  ParseBody(body, rep);
  mediaip = rep.mediaip();
  mediaport = rep.mediaport();
}

void ParseUserCalledNotifyReq(std::string_view body, uint32_t& mediaip, uint32_t& mediaport,
                              uint32_t& caller_uin) {
  ptt::UserCalledNotifyReq req;
  ParseBody(body, req);
  mediaip = req.mediaip();
  mediaport = req.mediaport();
  caller_uin = req.uin();
}

void ParseCallGroupUserRep(std::string_view body, uint32_t& group_id, uint32_t& mediaip, uint32_t& mediaport,
                           std::string& calleds) {
  ptt::CallGroupUserRep rep;
  ParseBody(body, rep);
  group_id = rep.gid();
  mediaip = rep.mediaip();
  mediaport = rep.mediaport();
  // calleds is the text of the nested string message, copied whole.
  calleds = rep.calleds().string();
}

// The member text goes into a local and is discarded.
void ParseCallGroupUserRep(std::string_view body, uint32_t& group_id, uint32_t& mediaip, uint32_t& mediaport) {
  std::string calleds;
  ParseCallGroupUserRep(body, group_id, mediaip, mediaport, calleds);
}

}  // namespace proto
