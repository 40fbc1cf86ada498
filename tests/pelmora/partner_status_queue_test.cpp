// The member statuses waiting for the UI thread: each member's fold into its
// last status (after the ending that came before an answer), never into
// another member's, and every push counted for its acknowledgement.
#include "pelmora/partner_status_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using pelmora::PartnerStatusQueue;
using proto::MemberStatus;

struct FoldCase {
  const char* name;
  std::vector<MemberStatus> pushed;    // in order
  std::vector<MemberStatus> to_act;    // what one take acts on, in order
};

TEST(PartnerStatusQueue, EachMembersStatusesFoldApart) {
  const FoldCase cases[] = {
      {"one member answers over and over", {{2002, 2}, {2002, 2}, {2002, 2}}, {{2002, 2}}},
      {"one member answers, then hangs up", {{2002, 2}, {2002, 1}}, {{2002, 1}}},
      {"one member hangs up, then answers", {{2002, 1}, {2002, 2}}, {{2002, 1}, {2002, 2}}},
      {"statuses that change nothing only count", {{2002, 5}, {2002, 8}}, {}},
      // Another member's hang-up is not the partner's: the partner's answer
      // stays its last status, and the other's end stays the other's.
      {"another member hangs up between the partner's answers",
       {{2002, 2}, {2001, 1}, {2002, 2}},
       {{2001, 1}, {2002, 2}}},
      {"a former partner's late answer beside the partner's hang-up",
       {{2002, 7}, {2001, 2}},
       {{2001, 2}, {2002, 7}}},
      {"two members each hang up and answer",
       {{2001, 1}, {2002, 3}, {2001, 2}, {2002, 2}},
       {{2001, 1}, {2001, 2}, {2002, 3}, {2002, 2}}},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    PartnerStatusQueue q;
    bool first = true;
    for (const MemberStatus& m : c.pushed) {
      // Only the first push of a take asks for one.
      EXPECT_EQ(q.Add(m.uin, m.status), first);
      first = false;
    }
    EXPECT_EQ(q.Pending(), c.to_act.size());
    const PartnerStatusQueue::Batch batch = q.Take();
    EXPECT_EQ(batch.statuses, c.to_act);
    EXPECT_EQ(batch.pushes, c.pushed.size());
    EXPECT_EQ(q.Pending(), 0u);
    // The next push asks for a new take.
    EXPECT_TRUE(q.Add(2002, 2));
  }
}

}  // namespace
