// The main dialog under a flood of partner statuses from the PTT server
// while its UI thread is busy, against the local peers on loopback. What is
// counted is work (page calls made, acknowledgements and hang-ups sent,
// page calls waiting), never time; every wait has the fixture's patience and
// "nothing more" is proven by a sentinel push.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "pelmora/member_status_queue.h"
#include "proto/signalling_settings.h"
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
      // An answer after the hang-up is for a call that is gone: dropped.
      {"hung up, then answered again", {1, 2}, 500, {1}, true},
      {"answered, then statuses that change nothing", {2, 5, 8}, 300, {2}, false},
      {"answered, hung up, answered", {2, 1, 2}, 300, {1}, true},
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

// --- Group-status burst ------------------------------------------------------------------

// Holds the member-status pacer in its pause while a burst comes in, as a
// long pacing would (the fixture's pause is 0).
class PacerGate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++parked_;
    cv_.notify_all();
    cv_.wait_for(lock, kPatience, [this] { return open_; });
    --parked_;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Parked() {
    std::lock_guard<std::mutex> lock(mu_);
    return parked_ > 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int parked_ = 0;
};

struct GroupBurstCase {
  const char* name;
  uint32_t pushes;   // one member each: member first_uin + k % members
  uint32_t members;  // distinct members
};

// The page gets every member's last status, in order, however many pushes
// wait for the pacing; below the bound every status is shown as it came,
// beyond it each member's repeats fold. A sentinel member pushed last shows
// that nothing more follows.
TEST_F(ConsoleDialog, AGroupStatusBurstGivesThePageEveryMembersLastStatus) {
  const GroupBurstCase cases[] = {
      {"a large group comes online", 300, 300},
      {"a few members flap, far beyond the bound", 3000, 10},
  };
  auto gate = std::make_shared<PacerGate>();
  proto::SignallingSettings sig = proto::CurrentSignallingSettings();
  sig.sleep = [gate](std::chrono::milliseconds) { gate->Pass(); };
  proto::SetSignallingSettings(sig);
  struct OpenAtEnd {
    PacerGate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } open_at_end{*gate};
  Open();
  Connect();
  JoinGroup("100");
  uint32_t seq = 0;
  uint32_t first_uin = 3000;
  constexpr uint32_t kSentinel = 9000;
  for (const GroupBurstCase& c : cases) {
    SCOPED_TRACE(c.name);
    ui::headless::RunUntilIdle();
    page_->ClearCalls();
    const size_t acks_before = Received(1863).size();
    auto status_of = [&](uint32_t k) { return 1 + (k / c.members) % 3; };
    std::map<uint32_t, int32_t> last_pushed;
    gate->Close();
    for (uint32_t k = 0; k < c.pushes; ++k) {
      const uint32_t uin = first_uin + k % c.members;
      last_pushed[uin] = static_cast<int32_t>(status_of(k));
      ASSERT_TRUE(ptt_->PushGroupStatus(++seq, {{uin, status_of(k), 100, seq}}));
      // The pacer takes the first, once the UI thread judged its push, and
      // waits in its pause with it.
      if (k == 0) {
        ASSERT_TRUE(Pump([&] { return gate->Parked(); }));
      }
      // Paced by the receive thread's acknowledgements, so that the socket's
      // buffer never overflows.
      if ((k + 1) % 50 == 0) {
        ASSERT_TRUE(Pump([&] { return Received(1863).size() >= acks_before + k + 1; }));
      }
    }
    ASSERT_TRUE(ptt_->PushGroupStatus(++seq, {{kSentinel, 3, 100, seq}}));
    ASSERT_TRUE(Pump([&] { return Received(1863).size() >= acks_before + c.pushes + 1; }));
    gate->Open();

    ASSERT_TRUE(Pump([&] {
      const auto calls = PageCalls("usingroupStaus");
      return !calls.empty() && std::get<int32_t>(calls.back().args[0]) == static_cast<int32_t>(kSentinel);
    }));
    std::vector<std::pair<uint32_t, int32_t>> shown;
    for (const auto& call : PageCalls("usingroupStaus")) {
      ASSERT_EQ(call.args.size(), 3u);
      shown.emplace_back(static_cast<uint32_t>(std::get<int32_t>(call.args[0])), std::get<int32_t>(call.args[2]));
    }
    ASSERT_EQ(shown.back().first, kSentinel);
    shown.pop_back();
    std::map<uint32_t, int32_t> last_shown;
    for (const auto& [uin, status] : shown) last_shown[uin] = status;
    EXPECT_EQ(last_shown, last_pushed);
    if (c.pushes <= pelmora::kMaxPacedMemberStatuses) {
      // Nothing folded: every status as it came.
      ASSERT_EQ(shown.size(), c.pushes);
      for (uint32_t k = 0; k < c.pushes; ++k) {
        EXPECT_EQ(shown[k], std::make_pair(first_uin + k % c.members, static_cast<int32_t>(status_of(k))));
      }
    } else {
      EXPECT_LE(shown.size(), pelmora::kMaxPacedMemberStatuses + 1);
    }
    first_uin += 1000;
  }
}

}  // namespace
