// What the console does with the PTT server's pushes: parsers of the partner
// status, the group member statuses (posted to a window as WM_MEMBER_STATUS),
// the video status, and the acknowledgements and replies sent back.
//
// Everything here runs on the shell's receive thread, but the partner-status
// acknowledgement, which the UI thread sends once it acted. Replies go to
// SignallingServerIp on the settings' server port and answer 0 whatever
// becomes of the datagram.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/post/poster.h"

namespace ptt {
class PushGroupUserStatusReq;
class PushUserStatusReq;
}  // namespace ptt

namespace proto {

// Fixed values of the console's replies.
inline constexpr uint32_t kNotifyUserStatusRepSeq = 10001;
inline constexpr uint32_t kPushVedioStatuUin = 200049;
inline constexpr uint32_t kPushVedioStatuStatus = 1;

// 1030: a member's status, or -1 when the body does not parse; uin is the
// member the status is about (0 when the body does not parse).
int ParseNotifyUserStatusReq(std::string_view body, uint32_t& uin);
// 1031: acknowledges a partner-status push: uin = own uin, ret 0, seq 10001
// (the push's seq is not echoed; the two further arguments are not used).
int SendNotifyUserStatusRep(uint32_t own_uin, uint32_t unused_seq, uint32_t unused_ret);

// One member's status from a group-status push.
struct MemberStatus {
  uint32_t uin = 0;
  int32_t status = 0;
  bool operator==(const MemberStatus&) const = default;
};
// The member status that tells a member answered the group call.
inline constexpr int32_t kMemberAnswered = 2;

// One member's status from a group-status push, with the group it names.
struct GroupMemberStatus {
  uint32_t group = 0;
  MemberStatus member;
  bool operator==(const GroupMemberStatus&) const = default;
};
// 1862: the member items with a uin other than 0, each with its group, in
// order, visiting the first min(Count, list size) items; items that do not
// parse are skipped.
std::vector<GroupMemberStatus> AllGroupMemberStatuses(const ptt::PushGroupUserStatusReq& push);
// The members of those that name group current_id, in order.
std::vector<MemberStatus> MembersOfGroup(const std::vector<GroupMemberStatus>& statuses, uint32_t current_id);
// Both: the member items of group current_id.
std::vector<MemberStatus> GroupMemberStatuses(const ptt::PushGroupUserStatusReq& push, uint32_t current_id);
// Posts WM_MEMBER_STATUS (uin, status) to `target`, preceded and followed by
// the settings' member_status_pause.
void PostMemberStatus(post::WindowId target, const MemberStatus& member);
// Both for one push: every member of GroupMemberStatuses posted in order.
// Answers true when a posted member had status kMemberAnswered.
bool DispatchGroupUserStatus(post::WindowId target, const ptt::PushGroupUserStatusReq& push, uint32_t current_id);
// 1863: acknowledges a group-status push with its seq.
int SendPushGroupUserStatusRep(uint32_t own_uin, uint32_t seq);

// 625: taken and ignored; answers true.
bool HandlePushUserStatusReq(const ptt::PushUserStatusReq& push, uint32_t current_id);

// 1684: the reply to an incoming 1684 or 1686, srcuin = partner_id (the
// current call partner or temporary group).
int SendUserVedioRep(uint32_t unused, uint32_t own_uin, uint32_t partner_id);
// 1685: the reply to an incoming 1685 (always uin 200049 and status 1).
int SendPushVedioStatuReq(uint32_t uin, uint32_t status);
// 1687 from the server: parsed as a PushVedioStatuReq; nothing is written to
// the out-parameters (the values are not used).
void ParsePushVedioStatuReq(std::string_view body, uint32_t& unused_a, uint32_t& unused_b, uint32_t& unused_c);
// 2083: acknowledges an SOS alarm.
int SendSosRecvResponse(uint32_t own_uin);

// No caller in the console:
// 1683 with srcuin, dstuin, action and ssrc all `value`.
int SendUserVedioReq(uint32_t unused, uint32_t value);
// -1 when the body is not a UserVedioReq; else writes srcuin, action, ssrc, 0.
int ParseUserVedioReq(std::string_view body, uint32_t& srcuin, uint32_t& action, uint32_t& ssrc);
// 1687 with the three fields.
int SendUserVedioActionReq(uint32_t srcuin, uint32_t uin, uint32_t action);
// 1859 with gid, uid, seq and the console's usual BaseResponse.
int SendUserCalledGroupNotifyRep(uint32_t group_id, uint32_t uid, uint32_t seq);

}  // namespace proto
