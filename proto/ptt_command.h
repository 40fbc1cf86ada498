// Command codes of the signalling header: each names the ptt message carried
// in the datagram's body. Values are the PTT server's and never change.
#pragma once

#include <cstdint>

namespace proto {

enum class PttCommand : uint32_t {
  PingRequest = 17,
  PingResponse = 18,
  GroupUserActionReq = 20,
  GroupUserActionRep = 21,
  PushUserStatusReq = 625,
  CallUserReq = 1024,
  CallUserRep = 1025,
  UserCalledNotifyReq = 1026,
  CalledUserActionReq = 1028,
  NotifyUserStatusReq = 1030,
  NotifyUserStatusRep = 1031,
  UserSpeakReq = 1032,
  UserCloseCallReq = 1040,
  UserCloseCallRep = 1041,
  UserVedioReq = 1683,
  UserVedioRep = 1684,
  PushVedioStatuReq = 1685,
  // Arrives from the server; answered like 1684 without reading its body.
  PushVedioStatuRep = 1686,
  // Sent with a UserVedioActionReq; a 1687 from the server is parsed as a
  // PushVedioStatuReq.
  UserVedioActionReq = 1687,
  CallGroupUserReq = 1856,
  CallGroupUserRep = 1857,
  UserCalledGroupNotifyRep = 1859,
  CalledGroupUserActionReq = 1860,
  PushGroupUserStatusReq = 1862,
  PushGroupUserStatusRep = 1863,
  UserCloseGroupCallReq = 1872,
  UserCloseGroupCallRep = 1873,
  SosRecvRequest = 2082,
  SosRecvResponse = 2083,
};

constexpr uint32_t ToCode(PttCommand c) { return static_cast<uint32_t>(c); }

}  // namespace proto
