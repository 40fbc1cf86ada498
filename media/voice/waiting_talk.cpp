#include "media/voice/waiting_talk.h"

namespace media {

WaitingTalkVerdict DecideWaitingTalk(const WaitingTalkSnapshot& talk) {
  if (!talk.waiting) return WaitingTalkVerdict::kWait;
  // Stale first: a talk heard this late is no use, however ready it is now.
  if (talk.now_ms - talk.waiting_since_ms > kIncomingStaleWaitMs) return WaitingTalkVerdict::kDrop;
  if (talk.estimate_ms > kIncomingReadyWaitMs) return WaitingTalkVerdict::kStart;
  // The estimate follows the RTP timestamps. A sender that never advances
  // them would keep its talk waiting for seconds; for such a talk only, the
  // jitter buffer's hold count bounds the wait. A talk whose timestamps
  // advance keeps the estimate's cushion, however early its buffer released.
  if (!talk.timestamps_advance && talk.hold_reached) return WaitingTalkVerdict::kStart;
  return WaitingTalkVerdict::kWait;
}

}  // namespace media
