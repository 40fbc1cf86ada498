// The rules for a talk that waits to play, each alone: it starts once enough
// is buffered (or, with timestamps that never advance, once its jitter
// buffer's hold was reached), waits otherwise, and is dropped once it has
// waited past the stale bound since its first packet, ready or not.
#include "media/voice/waiting_talk.h"

#include <gtest/gtest.h>

namespace {

using media::DecideWaitingTalk;
using media::kIncomingReadyWaitMs;
using media::kIncomingStaleWaitMs;
using media::WaitingTalkSnapshot;
using media::WaitingTalkVerdict;

TEST(WaitingTalk, EachRuleAlone) {
  constexpr int64_t kNow = 1000000;
  struct Case {
    const char* name;
    WaitingTalkSnapshot talk;
    WaitingTalkVerdict verdict;
  };
  const Case cases[] = {
      {"nothing buffered yet", {true, 0, true, false, kNow, kNow}, WaitingTalkVerdict::kWait},
      {"enough buffered", {true, kIncomingReadyWaitMs + 1, true, true, kNow, kNow}, WaitingTalkVerdict::kStart},
      {"just not enough", {true, kIncomingReadyWaitMs, true, true, kNow, kNow}, WaitingTalkVerdict::kWait},
      {"timestamps never advance, hold reached", {true, 0, false, true, kNow, kNow}, WaitingTalkVerdict::kStart},
      {"timestamps advance, hold reached", {true, 0, true, true, kNow, kNow}, WaitingTalkVerdict::kWait},
      {"waited up to the bound", {true, 0, true, false, kNow - kIncomingStaleWaitMs, kNow}, WaitingTalkVerdict::kWait},
      {"waited past the bound", {true, 0, true, false, kNow - kIncomingStaleWaitMs - 1, kNow},
       WaitingTalkVerdict::kDrop},
      {"ready, but past the bound", {true, kIncomingReadyWaitMs + 1, true, true, kNow - kIncomingStaleWaitMs - 1, kNow},
       WaitingTalkVerdict::kDrop},
      {"playing (not waiting), long since its first packet",
       {false, kIncomingReadyWaitMs + 1, true, true, kNow - 10 * kIncomingStaleWaitMs, kNow},
       WaitingTalkVerdict::kWait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecideWaitingTalk(c.talk), c.verdict);
  }
}

}  // namespace
