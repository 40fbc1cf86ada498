// The numbers of the call protocol and of the page that the main dialog and
// its helpers compare or pass on: the call partner's statuses, the page's
// state word, and the fixed words of a media session's heartbeat and of the
// dispatcher's talk. Each is named here once; nothing else spells them.
// Plain constants, usable from any thread.
#pragma once

#include <cstdint>

namespace pelmora {

// --- The call partner's status (NotifyUserStatusReq) -------------------------------
// The partner answered the call.
inline constexpr int32_t kPartnerAnswered = 2;
// The partner hung up.
inline constexpr int32_t kPartnerHungUp = 1;
// The other statuses that end the call. The protocol tells the console no
// more of them than that: 7 reaches the page as a hang-up, 3, 4 and 9 as
// they are, and the page words them. Any status not named here changes
// nothing and is only acknowledged.
inline constexpr int32_t kPartnerEnded3 = 3;
inline constexpr int32_t kPartnerEnded4 = 4;
inline constexpr int32_t kPartnerEnded7 = 7;
inline constexpr int32_t kPartnerEnded9 = 9;

constexpr bool PartnerStatusEndsTheCall(int32_t status) {
  return status == kPartnerHungUp || status == kPartnerEnded3 || status == kPartnerEnded4 ||
         status == kPartnerEnded7 || status == kPartnerEnded9;
}

// The status the page is told of a partner status that ends the call.
constexpr int32_t PartnerEndShownToPage(int32_t status) {
  return status == kPartnerEnded7 ? kPartnerHungUp : status;
}

// --- The page's state word (m_CHeckVersion) ----------------------------------------
// A video conference runs: while the video wall is open no other call starts.
inline constexpr int32_t kPageStateVideoConference = 5;

// The page's number for a single call in its talk status calls (the
// console's own number for it is 0, kCallSingle).
inline constexpr int32_t kPageCallTypeSingle = 2;

// --- A media session's heartbeat ---------------------------------------------------
// The heartbeat value the datagram carries, the word kept beside it (the
// engine reads it nowhere) and the flag word (0: the plain heartbeat).
inline constexpr int32_t kSessionHeartbeatValue = 20;
inline constexpr int32_t kSessionHeartbeatKeptWord = 10;
inline constexpr int32_t kSessionHeartbeatFlag = 0;

// --- The dispatcher's own talk -----------------------------------------------------
// The talk type and the quality every talk of the console is started with.
inline constexpr int32_t kDispatcherTalkType = 3;
inline constexpr int32_t kDispatcherTalkQuality = 10;

}  // namespace pelmora
