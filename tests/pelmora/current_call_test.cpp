// What arrived during which call: a status stamped with the call current as
// it came belongs only to that call, or to the caller's call taken after it.
#include "pelmora/current_call.h"

#include <gtest/gtest.h>

namespace {

using pelmora::CallState;

TEST(CameDuring, OnlyTheCallCurrentAtArrivalOrTheCallerTakenAfterItOwnsWhatCame) {
  CallState placed;
  placed.id = 7;
  CallState taken;
  taken.id = 9;
  taken.incoming = true;
  taken.arrived_under = 7;
  const struct {
    const char* name;
    const CallState& call;
    uint64_t stamp;
    bool during;
  } cases[] = {
      {"came during the call", placed, 7, true},
      {"came during an earlier call", placed, 6, false},
      {"came during the caller's call taken", taken, 9, true},
      {"came after the caller's push, before the call was taken", taken, 7, true},
      {"came before an earlier call", taken, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pelmora::CameDuring(c.call, c.stamp), c.during);
  }
  // A call placed (not taken) keeps no stamp of its own.
  CallState placed_after = placed;
  placed_after.arrived_under = 6;
  EXPECT_FALSE(pelmora::CameDuring(placed_after, 6));
}

}  // namespace
