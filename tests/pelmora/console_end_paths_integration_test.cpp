// Every end of the console, on the real main dialog against the local peers:
// an active talk is ended with its end packets before the group is left, on
// each way the console can end; and a worker thread that throws is told in
// its box and ends the console as a login elsewhere does.
//
// "Before" is seen where it matters, at the servers: when the PTT server gets
// the leave, a sentinel goes to the media server behind whatever the console
// sent it, and the end packets must be recorded ahead of the sentinel.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "media/record/silk_storage.h"
#include "media/voice/stream_scheduler.h"
#include "pelmora/pelmora_app.h"
#include "pelmora/shell_workers.h"
#include "tests/pelmora/console_dialog_fixture.h"

namespace pelmora {

// The workers' seam for these tests: a worker made to fail.
class ShellWorkersProbe {
 public:
  static void SetStartProbe(std::function<void(Worker)> probe) { ShellWorkers::start_probe_ = std::move(probe); }
  // Runs a body that throws what as worker's, on the calling thread.
  static void Fail(ShellWorkers& workers, Worker worker, const std::string& what) {
    workers.RunGuarded(worker, [&what] { throw std::runtime_error(what); });
  }
};

}  // namespace pelmora

namespace {

using namespace console_test;
using pelmora::Worker;

constexpr uint32_t kGroupAction = 20;
constexpr uint32_t kLeave = 4;

struct RtpHeader {
  bool marker = false;
  uint32_t ssrc = 0;
};

std::optional<RtpHeader> ParseRtp(const std::vector<uint8_t>& d) {
  if (d.size() < 12 || (d[0] >> 6) != 2) return std::nullopt;
  RtpHeader h;
  h.marker = (d[1] & 0x80) != 0;
  h.ssrc = uint32_t(d[8]) << 24 | uint32_t(d[9]) << 16 | uint32_t(d[10]) << 8 | d[11];
  return h;
}

bool IsLeave(const sim::ReceivedPacket& p) {
  if (p.command != kGroupAction) return false;
  ptt::GroupUserActionReq req;
  return req.ParseFromString(p.body) && req.cmd() == kLeave;
}

bool IsHangUp(const sim::ReceivedPacket& p) { return p.command == 1040; }

// Whether the engine still holds a talk (being sent, or released and ending).
bool TalkHeld() {
  bool held = false;
  media::StreamScheduler::Instance().WithRecordSource([&held](media::StreamRecordSource* s) { held = s != nullptr; });
  return held;
}

// Records in a voice file; -1 when it cannot be read.
int RecordsIn(const std::filesystem::path& file) {
  media::SilkStorage storage(file.string(), media::SilkStorage::kRead);
  if (!storage.IsReadable()) return -1;
  int n = 0;
  media::SilRecord r;
  while (storage.ReadRecord(&r) == 0) {
    delete[] r.data;
    ++n;
  }
  return n;
}

class ConsoleEnd : public ConsoleDialog {
 protected:
  void TearDown() override {
    ptt_->SetOnReceive(nullptr);
    Release();
    dialog_.reset();  // joins the workers: none runs the probe any more
    pelmora::ShellWorkersProbe::SetStartProbe(nullptr);
    ConsoleDialog::TearDown();
  }

  // The worker throws what as soon as it starts; or, held, once Release().
  void FailAtStart(Worker which, const std::string& what, bool held) {
    pelmora::ShellWorkersProbe::SetStartProbe([this, which, what, held](Worker worker) {
      if (worker != which) return;
      if (held) {
        std::unique_lock<std::mutex> lock(hold_mu_);
        hold_cv_.wait(lock, [this] { return released_; });
      }
      throw std::runtime_error(what);
    });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(hold_mu_);
    released_ = true;
    hold_cv_.notify_all();
  }

  // Starts a talk in the joined group and waits until its voice reaches the
  // media server; answers its SSRC.
  uint32_t Talk() {
    Call("m_record_insome");
    const uint32_t ssrc = dialog_->OutgoingSsrc();
    EXPECT_NE(ssrc, 0u);
    EXPECT_TRUE(ui::headless::MessageBoxes().empty());
    EXPECT_TRUE(Pump([&] { return VoicePackets(ssrc, /*markers_only=*/false) >= 3; }));
    return ssrc;
  }

  size_t VoicePackets(uint32_t ssrc, bool markers_only) {
    size_t n = 0;
    for (const sim::ReceivedDatagram& d : media_->Received()) {
      const std::optional<RtpHeader> h = ParseRtp(d.bytes);
      if (h && h->ssrc == ssrc && (h->marker || !markers_only)) ++n;
    }
    return n;
  }

  // From now on, the talk's end packets the media server holds when the
  // leave (or the end is_end names) reaches the PTT server are counted into
  // markers_at_leave_.
  void CountEndPacketsAtLeave(uint32_t ssrc, bool (*is_end)(const sim::ReceivedPacket&) = IsLeave) {
    ptt_->SetOnReceive([this, ssrc, is_end](const sim::ReceivedPacket& p) {
      if (!is_end(p) || markers_at_leave_.load() >= 0) return;
      markers_at_leave_.store(MarkersBeforeSentinel(ssrc));
    });
  }

  // The media server's datagrams are recorded in arrival order: once a
  // sentinel sent now is recorded, so is all that reached it before.
  int MarkersBeforeSentinel(uint32_t ssrc) {
    static const std::string kSentinel = "sentinel";
    sockaddr_in to{};
    const int fd = sys::OpenUdpSocket();
    const bool sent = fd >= 0 && sys::MakeIpv4Address("127.0.0.1", media_->Port(), &to) &&
                      sys::SendDatagram(fd, kSentinel.data(), kSentinel.size(), to) == long(kSentinel.size());
    sys::CloseSocket(fd);
    if (!sent) return -2;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      int markers = 0;
      for (const sim::ReceivedDatagram& d : media_->Received()) {
        if (std::string(d.bytes.begin(), d.bytes.end()) == kSentinel) return markers;
        const std::optional<RtpHeader> h = ParseRtp(d.bytes);
        if (h && h->ssrc == ssrc && h->marker) ++markers;
      }
      media_->WaitForReceived(media_->Received().size() + 1, 10ms);
    }
    return -3;
  }

  std::atomic<int> markers_at_leave_{-1};
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool released_ = false;
};

// --- A talk ends before the leave, on every end path ------------------------------------

class ConsoleEndPaths;

struct EndPath {
  const char* name;
  void (*end)(ConsoleEndPaths&);
  bool process_exit;  // the path ends the process itself (ProcessControl)
  bool worker_fails;  // the download worker, held at its start, is the end
};

void PrintTo(const EndPath& path, std::ostream* os) { *os << path.name; }

class ConsoleEndPaths : public ConsoleEnd, public ::testing::WithParamInterface<EndPath> {
 public:
  // What each path does.
  void CloseWindow() { dialog_->PostMessage(ui::WM_CLOSE); }
  void StopSignal() {
    // SIGINT and SIGTERM reach the UI thread as this request.
    pelmora::CPelmoraApp app({{}, {}});
    app.SetMainDialog(dialog_.get());
    app.RequestClose();
  }
  void Restart() {
    process_->SetStartSucceeds(true);
    Call("m_uninitizlizeOcx");
  }
  void LoggedInElsewhere() {
    ptt::PingResponse elsewhere;
    elsewhere.mutable_baseresponse()->set_ret(-4);
    elsewhere.mutable_baseresponse()->mutable_errmsg()->set_string("logged in elsewhere");
    elsewhere.mutable_currentsynckey()->set_ilen(0);
    elsewhere.mutable_maxsynckey()->set_ilen(0);
    ASSERT_TRUE(ptt_->Push(18, elsewhere.SerializeAsString()));
  }
  void WorkerFails() { Release(); }
  void DisplayLost() { dialog_->ShutdownWithoutDisplay(); }
  void DestroyDialog() { dialog_.reset(); }
};

TEST_P(ConsoleEndPaths, EndATalkWithItsEndPacketsBeforeLeavingTheGroup) {
  const EndPath& path = GetParam();
  if (path.worker_fails) FailAtStart(Worker::Download, "made to fail", /*held=*/true);
  Open();
  Connect();
  JoinGroup("100");
  const uint32_t ssrc = Talk();
  CountEndPacketsAtLeave(ssrc);

  path.end(*this);
  ASSERT_TRUE(Pump([&] {
    for (const sim::ReceivedPacket& p : ptt_->Received()) {
      if (IsLeave(p)) return true;
    }
    return false;
  })) << "the group was not left";
  ASSERT_TRUE(Pump([&] { return markers_at_leave_.load() != -1; }));
  // The talk's two end packets (the marker set) were at the media server
  // before the leave reached the PTT server.
  EXPECT_EQ(markers_at_leave_.load(), 2);
  if (path.process_exit) {
    ASSERT_TRUE(Pump([&] { return !process_->ExitCodes().empty(); }));
    EXPECT_EQ(process_->ExitCodes(), std::vector<int>{0});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ConsoleEndPaths,
    ::testing::Values(EndPath{"WindowClosed", [](ConsoleEndPaths& t) { t.CloseWindow(); }, false, false},
                      EndPath{"StopSignal", [](ConsoleEndPaths& t) { t.StopSignal(); }, false, false},
                      EndPath{"Restart", [](ConsoleEndPaths& t) { t.Restart(); }, true, false},
                      EndPath{"LoggedInElsewhere", [](ConsoleEndPaths& t) { t.LoggedInElsewhere(); }, true, false},
                      EndPath{"WorkerFailed", [](ConsoleEndPaths& t) { t.WorkerFails(); }, true, true},
                      EndPath{"DisplayLost", [](ConsoleEndPaths& t) { t.DisplayLost(); }, false, false},
                      EndPath{"DialogDestroyed", [](ConsoleEndPaths& t) { t.DestroyDialog(); }, false, false}),
    [](const ::testing::TestParamInfo<EndPath>& info) { return std::string(info.param.name); });

// The dispatcher lets the key go and the console ends within the capture
// block then under way. The released talk still captures what the key was
// held for; the end waits for it, so that its recording holds all of it and
// its end packets reach the media server before the call is left.
TEST_F(ConsoleEnd, ATalkReleasedJustBeforeTheEndIsRecordedWhole) {
  // The talk's encoder codes each 200-ms capture block in two parts of
  // 100 ms, one record each.
  constexpr auto kRecordTime = std::chrono::milliseconds(100);
  constexpr auto kBlockTime = std::chrono::milliseconds(200);
  Open();
  Connect();
  // A single call's talks are recorded.
  Call("m_record_inone", {double(kUser), 2002.0});
  ASSERT_TRUE(Pump([&] { return dialog_->HasMediaSession(); }));
  ASSERT_TRUE(ptt_->PushPartnerStatus(2002, 2, 1));
  ASSERT_TRUE(Pump([&] { return Call("m_canSpeak") == JsValue(1.0); }));

  Call("m_record_insome");
  const uint32_t ssrc = dialog_->OutgoingSsrc();
  ASSERT_NE(ssrc, 0u);
  // Capture began at least one block before the first packet was seen, and
  // the key is let go after the last moment seen here: the talk holds at
  // least the time between the two and one block more. The dispatcher holds
  // the key for 0.7 s more, which ends in the middle of a block.
  ASSERT_TRUE(Pump([&] { return VoicePackets(ssrc, false) >= 1; }));
  const auto first_seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(Pump([&] { return std::chrono::steady_clock::now() >= first_seen + 700ms; }));
  const auto held = std::chrono::steady_clock::now() - first_seen + kBlockTime;
  CountEndPacketsAtLeave(ssrc, IsHangUp);
  Call("m_record_out");
  dialog_->PostMessage(ui::WM_CLOSE);

  ASSERT_TRUE(Pump([&] { return markers_at_leave_.load() != -1; })) << "the call was not hung up";
  EXPECT_EQ(markers_at_leave_.load(), 2) << "the talk's end packets came before the hang-up";
  ASSERT_TRUE(Pump([] { return !TalkHeld(); }));  // its recording closed with it
  const int records = RecordsIn(data_root_ / "1001" / "p2p" / (std::to_string(int32_t(ssrc)) + ".sil"));
  EXPECT_GE(records * kRecordTime, held) << records << " records";
}

// --- A worker that throws ------------------------------------------------------------------

struct WorkerCase {
  const char* name;
  Worker worker;
  const wchar_t* notice;
  // Held until the console is in a group (all but the receive thread, which
  // the join needs): then the group is left too.
  bool held;
};

void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.name; }

class ConsoleWorkerFailure : public ConsoleEnd, public ::testing::WithParamInterface<WorkerCase> {};

TEST_P(ConsoleWorkerFailure, ShowsItsNoticeAndEndsAsALoginElsewhere) {
  const WorkerCase& c = GetParam();
  const std::string what = std::string("the ") + c.name + " worker was made to fail";
  FailAtStart(c.worker, what, c.held);
  ::testing::internal::CaptureStderr();
  Open();
  if (c.held) {
    Connect();
    JoinGroup("100");
    Release();
  } else {
    Call("I_InitializeOcx", {double(kUser), 0.0});
  }
  const bool ended = Pump([&] { return !process_->ExitCodes().empty(); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_EQ(process_->ExitCodes(), std::vector<int>{0});
  const auto boxes = ui::headless::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, c.notice);
  EXPECT_EQ(boxes[0].caption, std::optional<std::wstring>(L"温馨提示"));
  EXPECT_EQ(boxes[0].owner, 0u);
  EXPECT_EQ(boxes[0].type & 0xF, ui::MB_OK);
  EXPECT_NE(log.find(what), std::string::npos) << log;
  if (c.held) {
    ASSERT_TRUE(WaitForCommand(kGroupAction, 2));
    ASSERT_TRUE(PttServerCaughtUp());
    const auto group = Received(kGroupAction);
    ASSERT_EQ(group.size(), 2u);
    EXPECT_TRUE(IsLeave(group[1]));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Workers, ConsoleWorkerFailure,
    ::testing::Values(WorkerCase{"Receive", Worker::Receive, L"操作频繁请重新登录", false},
                      WorkerCase{"Status", Worker::Status, L"操作频繁请重新登录", true},
                      WorkerCase{"Rejoin", Worker::Rejoin, L"操作频繁,请重新登录", true},
                      WorkerCase{"KeepAlive", Worker::KeepAlive, L"操作频繁请重新登录", true},
                      WorkerCase{"Download", Worker::Download, L"操作频繁请重新登录", true},
                      WorkerCase{"MemberStatus", Worker::Pacer, L"操作频繁请重新登录", true}),
    [](const ::testing::TestParamInfo<WorkerCase>& info) { return std::string(info.param.name); });

// Two workers that fail show one box: the second failure is handed over
// before the UI thread runs the first, and would open its box inside the
// first one's.
TEST_F(ConsoleEnd, OnlyTheFirstFailingWorkerIsTold) {
  Open();
  pelmora::ShellWorkers workers(*dialog_);
  pelmora::ShellWorkersProbe::Fail(workers, Worker::Status, "made to fail");
  pelmora::ShellWorkersProbe::Fail(workers, Worker::Rejoin, "made to fail too");
  ASSERT_TRUE(Pump([&] { return !process_->ExitCodes().empty(); }));
  ui::headless::RunUntilIdle();
  const auto boxes = ui::headless::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, L"操作频繁请重新登录");
  EXPECT_EQ(process_->ExitCodes(), std::vector<int>{0});
}

// Partner statuses the receive thread handed over and the UI thread has not
// run yet when the console ends are not acted on any more; the server is
// still owed an acknowledgement (1031) for each push, sent before the
// signalling socket closes.
TEST_F(ConsoleEnd, PartnerStatusesWaitingAtTheEndAreAcknowledged) {
  Open();
  Connect();
  const size_t acks = Received(1031).size();
  // An end of the call, then an answer: two statuses wait (the UI loop does
  // not run from here on).
  ASSERT_TRUE(ptt_->PushPartnerStatus(2002, 1, 1));
  ASSERT_TRUE(ptt_->PushPartnerStatus(2002, 2, 2));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return dialog_->PendingPartnerStatusCalls() == 2; }));
  dialog_.reset();
  ASSERT_TRUE(PttServerCaughtUp());
  EXPECT_EQ(Received(1031).size() - acks, 2u);
}

}  // namespace
