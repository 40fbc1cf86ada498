// Senders and parsers of group talk, single calls and temporary group / video
// calls.
//
// Senders build one message, frame it under its command and send it to the
// PTT server (SignallingServerIp, the settings' server port); they answer 0
// whatever becomes of the datagram, except the group join and leave, which
// answer -1 and send nothing while no session key is known. Senders run on
// the UI thread; SendCalledUserActionReq runs on the receive thread.
//
// Parsers take the body behind the PttHeader and run on the receive thread.
// mediaip is a network-order IPv4 address as the server sends it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace proto {

// Group actions of GroupUserActionReq.
inline constexpr uint32_t kGroupJoin = 3;
inline constexpr uint32_t kGroupLeave = 4;
// Answers to an incoming call.
inline constexpr uint32_t kCallAccept = 1;
inline constexpr uint32_t kCallRefuse = 2;
// The type of a CallGroupUserReq.
inline constexpr uint32_t kTemporaryGroupCall = 6;
inline constexpr uint32_t kVideoCall = 1;

// 20: join (cmd 3) or leave (cmd 4) a group.
int SendGroupUserActionReq(uint32_t own_uin, uint32_t cmd, uint32_t group_id);
// 1024: single call to callee, calltype 6.
int SendCallUserReq(uint32_t own_uin, uint32_t callee_uin);
// 1028: accept (1) or refuse (2) the incoming call of caller_uin.
int SendCalledUserActionReq(uint32_t caller_uin, uint32_t own_uin, uint32_t action);
// 1040: hang up the single call with partner_uin.
int SendUserCloseCallReq(uint32_t own_uin, uint32_t partner_uin);
// 1856: temporary group call (type 6) or video call (type 1) with the called
// users' text exactly as given.
int SendCallGroupUserReq(uint32_t type, uint32_t own_uin, const std::string& called_users);
// 1872: close the temporary group or video call group_id.
int SendUserCloseGroupCallReq(uint32_t own_uin, uint32_t group_id);

// 1032 with action 1 (begin talking) or 2 (stop). No caller in the console.
int SendUserSpeakBegin(uint32_t unused, uint32_t uin);
int SendUserSpeakEnd(uint32_t unused, uint32_t uin);
// 1860: accept group call group_id for the built-in user kBuiltInCalledUin;
// -1 without a session. No caller in the console.
inline constexpr uint32_t kBuiltInCalledUin = 10000;
int SendCalledGroupUserActionReq(uint32_t own_uin, uint32_t group_id);

// 21: when the body parses, writes mediaip and mediaport (0 when absent) and
// answers cmd; otherwise answers 0 and writes nothing.
uint32_t ParseGroupUserActionRep(std::string_view body, uint32_t& mediaip, uint32_t& mediaport);
// The same, writing the group the answer is for too.
uint32_t ParseGroupUserActionRep(std::string_view body, uint32_t& group_id, uint32_t& mediaip, uint32_t& mediaport);
// 1025: writes what was decoded, parsed or not (0 for what is missing).
void ParseCallUserRep(std::string_view body, uint32_t& mediaip, uint32_t& mediaport);
// 1026: writes mediaip, mediaport and the caller's uin, parsed or not.
void ParseUserCalledNotifyReq(std::string_view body, uint32_t& mediaip, uint32_t& mediaport,
                              uint32_t& caller_uin);
// 1041: whether the body is a UserCloseCallRep (it names nothing more).
bool ParseUserCloseCallRep(std::string_view body);
// 1873: when the body parses, writes the gid closed and answers true;
// otherwise answers false and writes nothing.
bool ParseUserCloseGroupCallRep(std::string_view body, uint32_t& group_id);
// 1857: writes gid, mediaip and mediaport, parsed or not.
void ParseCallGroupUserRep(std::string_view body, uint32_t& group_id, uint32_t& mediaip, uint32_t& mediaport);
// The same, writing the members the answer names (calleds) too.
void ParseCallGroupUserRep(std::string_view body, uint32_t& group_id, uint32_t& mediaip, uint32_t& mediaport,
                           std::string& calleds);

}  // namespace proto
