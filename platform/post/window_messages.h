// Private window messages that the signalling client, the media engine and the
// console shell exchange. Values are the console's own (WM_USER based) and are
// part of how its pieces talk to each other, so they never change.
#pragma once

#include <cstdint>

namespace post {

inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_TIMER = 0x0113;

inline constexpr uint32_t WM_TALK_STATUS = WM_USER + 101;        // 1125
// WM_TALK_STATUS's status (lparam) for a talker (wparam) of a talk: it talks
// now, or it stopped. Any other status is a call partner's, passed on as it is.
inline constexpr intptr_t kTalkerTalking = -1;
inline constexpr intptr_t kTalkerStopped = 0;
inline constexpr uint32_t WM_TILE_SHOW_ONE = WM_USER + 102;      // 1126
inline constexpr uint32_t WM_VIDEO_REFRESH = WM_USER + 103;      // 1127
inline constexpr uint32_t WM_SOS_RECEIVED = WM_USER + 104;       // 1128
inline constexpr uint32_t WM_LOGGED_ELSEWHERE = WM_USER + 105;   // 1129
inline constexpr uint32_t WM_PEER_TO_PC = WM_USER + 106;         // 1130
inline constexpr uint32_t WM_SOS_VIDEO_REQUEST = WM_USER + 107;  // 1131
// A member status from the PTT server's group-status push: the same
// parameters as WM_TALK_STATUS, but every one is shown, where the engine's
// repeated talk reports are not.
inline constexpr uint32_t WM_MEMBER_STATUS = WM_USER + 108;      // 1132

}  // namespace post
