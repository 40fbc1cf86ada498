// The main dialog under a flood of partner statuses from the PTT server
// while its UI thread is busy, against the local peers on loopback. What is
// counted is work (page calls made, acknowledgements and hang-ups sent,
// page calls waiting), never time; every wait has the fixture's patience and
// "nothing more" is proven by a sentinel push.
#include "tests/pelmora/console_dialog_fixture.h"

namespace {

using namespace console_test;

// --- Partner-status burst ----------------------------------------------------------------

struct StatusBurstCase {
  const char* name;
  std::vector<uint32_t> statuses;  // pushed in this order, each repeated `repeat` times
  uint32_t repeat;
  std::vector<int32_t> shown;  // the states the page is given, in order
  bool hangs_up;
};

TEST_F(ConsoleDialog, APartnerStatusBurstWhileTheUiIsBusyGivesThePageTheLastStatus) {
  const StatusBurstCase cases[] = {
      {"answered, over and over", {2}, 1000, {2}, false},
      {"answered, then hung up", {2, 1}, 500, {1}, true},
      {"hung up, then answered again", {1, 2}, 500, {1, 2}, true},
      {"answered, then statuses that change nothing", {2, 5, 8}, 300, {2}, false},
      {"answered, hung up, answered", {2, 1, 2}, 300, {1, 2}, true},
      {"refused, then hung up", {3, 7}, 300, {1}, true},
      {"hung up, then refused", {7, 4}, 300, {4}, true},
  };
  Open();
  Connect();
  for (const StatusBurstCase& c : cases) {
    SCOPED_TRACE(c.name);
    Call("m_hang", {double(kUser), 2002.0});
    Call("m_record_inone", {double(kUser), 2002.0});
    ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
    ui::headless::RunUntilIdle();
    ptt_->ClearReceived();
    page_->ClearCalls();

    // The UI thread (this test's) does not run while the burst comes in.
    size_t pushed = 0;
    for (uint32_t status : c.statuses) {
      for (uint32_t i = 0; i < c.repeat; ++i) {
        ASSERT_TRUE(ptt_->PushPartnerStatus(2002, status, ++pushed));
        // Paced by what the receive thread acknowledges itself, so that the
        // socket's buffer never overflows: a group-status push after a
        // window of statuses.
        if (pushed % 50 == 0) {
          const size_t group_acks = Received(1863).size();
          ASSERT_TRUE(ptt_->PushGroupStatus(static_cast<uint32_t>(pushed), {}));
          const auto deadline = std::chrono::steady_clock::now() + kPatience;
          while (Received(1863).size() <= group_acks) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            ptt_->WaitForReceived(ptt_->Received().size() + 1, 10ms);
          }
        }
      }
    }
    {
      const size_t group_acks = Received(1863).size();
      ASSERT_TRUE(ptt_->PushGroupStatus(90000, {}));
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (Received(1863).size() <= group_acks) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        ptt_->WaitForReceived(ptt_->Received().size() + 1, 10ms);
      }
    }
    // Every push is in; what waits for the UI thread is bounded.
    EXPECT_LE(dialog_->PendingPartnerStatusCalls(), pelmora::kMaxPendingPartnerStatusCalls);

    // Released: every push is acknowledged, and the page is told the last
    // status (with a hang-up between, when one came).
    ASSERT_TRUE(Pump([&] { return Received(1031).size() >= pushed; })) << Received(1031).size();
    ASSERT_TRUE(ReceiveThreadCaughtUp());
    ASSERT_TRUE(PttServerCaughtUp());
    EXPECT_EQ(Received(1031).size(), pushed + 1);  // and the sentinel's
    std::vector<int32_t> shown;
    for (const auto& call : PageCalls("usingroupStaus")) {
      ASSERT_EQ(call.args.size(), 3u);
      EXPECT_EQ(std::get<int32_t>(call.args[0]), 2002);
      shown.push_back(std::get<int32_t>(call.args[2]));
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(Received(1040).size(), c.hangs_up ? 1u : 0u);
    EXPECT_EQ(dialog_->HasMediaSession(), !c.hangs_up);
    EXPECT_EQ(dialog_->PendingPartnerStatusCalls(), 0u);
  }
}

}  // namespace
