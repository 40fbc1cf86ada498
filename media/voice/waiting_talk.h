// What becomes of an incoming talk that waits to play: it starts, waits on,
// or is dropped. A plain function of a snapshot of the talk (its state, what
// its buffer holds, how long it has waited) taken by the talk itself on the
// stream scheduler's thread, so that each rule stands alone; the talk carries
// the verdict out. No state, any thread.
#pragma once

#include <cstdint>

namespace media {

// Playback starts once more than this much audio (ms) is estimated buffered
// (or, for a talk whose RTP timestamps never advance, once the jitter
// buffer's hold count was reached).
inline constexpr uint32_t kIncomingReadyWaitMs = 20000;
// A talk that has waited this long (monotonic ms since its first packet
// arrived, or since it was opened when none has come) without playing is
// stale: it is still recorded but never played, and its talker is shown
// stopped. Longer than a talk waits behind one ordinary talk of a few
// seconds, so normal queuing is untouched; beyond it, a dispatcher would
// hear it long after it was said. Counted from the first packet because a
// talk may have waited before it was opened (its first packets in the
// endpoint's backlog, its listen behind others). Checked at least every 2 s
// while it waits (a full pass of the scheduler), so no talk waits more than
// 12 s, whatever waits with it. For the same reason a talk's player holds
// no more audio than plays in this time: its feeder drops what would wait
// behind more.
inline constexpr int64_t kIncomingStaleWaitMs = 10000;
// Talks of one session that may wait to play at once. One more is made room
// for by dropping the one that has waited longest: a storm of talks that
// never become ready (one packet each) would otherwise pile up listens
// faster than the stale bound clears them.
inline constexpr int kMaxWaitingTalks = 16;

enum class WaitingTalkVerdict { kWait, kStart, kDrop };

struct WaitingTalkSnapshot {
  bool waiting = false;             // opened and never played
  uint32_t estimate_ms = 0;         // playable audio estimated as buffered
  bool timestamps_advance = false;  // some packet's timestamp was later than the one before
  bool hold_reached = false;        // the jitter buffer held as many as its hold count asked for
  int64_t waiting_since_ms = 0;     // monotonic: first packet, or the open
  int64_t now_ms = 0;               // monotonic
};

// kWait for a talk that is not waiting (playing, paused, drained, closed):
// nothing is decided for it here.
WaitingTalkVerdict DecideWaitingTalk(const WaitingTalkSnapshot& talk);

}  // namespace media
