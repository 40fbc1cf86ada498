// The main dialog under a flood of SOS alarms from the PTT server, against
// the local peers on loopback. What is counted is work (boxes open at once,
// reads of the siren file, page calls made, acknowledgements sent), never
// time; every wait has the fixture's patience and "nothing more" is proven
// by a sentinel push.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

#include "platform/audio/wav_file.h"
#include "tests/pelmora/console_dialog_fixture.h"

namespace {

using namespace console_test;

// Opens of one file, as the kernel reports them (inotify IN_OPEN). Closes are
// watched too: the kernel folds successive identical events into one, and a
// close between two opens keeps them apart.
class FileOpens {
 public:
  explicit FileOpens(const std::filesystem::path& path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) watch_ = inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE);
  }
  ~FileOpens() {
    if (fd_ >= 0) close(fd_);
  }
  bool Watching() const { return fd_ >= 0 && watch_ >= 0; }
  // Opens reported since the last call (the kernel queues them).
  int Take() {
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  }

 private:
  int fd_ = -1;
  int watch_ = -1;
};

class SosFlood : public ConsoleDialog {
 protected:
  void TearDown() override {
    ui::SetMessageBoxListener(nullptr);
    ConsoleDialog::TearDown();
  }

  // A short siren the console can read and play.
  std::filesystem::path WriteSiren() {
    const std::filesystem::path path = data_root_ / "siren.wav";
    std::filesystem::create_directories(data_root_);
    audio::WavWriter writer;
    audio::BlockFormat format;
    EXPECT_TRUE(writer.Open(path.string(), format));
    std::vector<uint8_t> samples(1600, 0x10);
    EXPECT_TRUE(writer.Append(samples.data(), static_cast<uint32_t>(samples.size())));
    writer.Close();
    pelmora::ConsoleSettings s = pelmora::CurrentConsoleSettings();
    s.siren_path = path;
    pelmora::SetConsoleSettings(s);
    return path;
  }

  // Pushes count SOS alarms from senders first, first + 1, ...; at most a
  // window of them unacknowledged, so that none is lost in the socket's
  // buffer. The UI loop runs meanwhile (inside whatever box is open).
  void PushSosBurst(uint32_t first, uint32_t count) {
    constexpr uint32_t kWindow = 50;
    const size_t acked = Received(2083).size();
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t sender = first + i;
      ASSERT_TRUE(ptt_->PushSos(sender, "member", sender * 2, sender * 3, sender * 5));
      if ((i + 1) % kWindow == 0 || i + 1 == count) {
        ASSERT_TRUE(Pump([&] { return Received(2083).size() >= acked + i + 1; })) << i;
      }
    }
  }
};

// --- SOS burst -------------------------------------------------------------------------

TEST_F(SosFlood, AnSosBurstReachesThePageWithOneQuestionOpenAndOneSirenRead) {
  constexpr uint32_t kFirst = 10000;
  constexpr uint32_t kCount = 2000;
  const std::filesystem::path siren = WriteSiren();
  FileOpens opens(siren);
  ASSERT_TRUE(opens.Watching());
  Open();
  Connect();
  page_->ClearCalls();
  ui::headless::ClearMessageBoxes();

  // Every question stays open until the console ends it or the test
  // answers it (the virtual clock does not move to their scripted time).
  constexpr int64_t kUnanswered = 24LL * 3600 * 1000;
  int most_open = 0;
  ui::SetMessageBoxListener([&](const ui::MessageBoxRecord&) {
    most_open = std::max(most_open, ui::OpenMessageBoxCount());
    ui::headless::ScriptMessageBox({ui::IDCANCEL, kUnanswered, nullptr});  // for the next question
  });
  // The first SOS's question is open while the rest of the burst comes in
  // (the test's loop runs meanwhile); each question open when a newer SOS
  // comes is replaced by the newest's.
  ui::headless::ScriptMessageBox({ui::IDCANCEL, kUnanswered, [&] {
                                    PushSosBurst(kFirst + 1, kCount - 1);
                                    // Everything the burst handed to the UI thread has run.
                                    ASSERT_TRUE(ReceiveThreadCaughtUp());
                                  }});
  ASSERT_TRUE(ptt_->PushSos(kFirst, "member", kFirst * 2, kFirst * 3, kFirst * 5));
  ASSERT_TRUE(Pump([&] { return Received(2083).size() == kCount; }));
  ASSERT_TRUE(ReceiveThreadCaughtUp());
  // The question left open is the newest's: its OK starts the video call.
  const auto open = ui::headless::OpenMessageBoxes();
  ASSERT_EQ(open.size(), 1u);
  ASSERT_TRUE(ui::EndMessageBoxById(open[0], ui::IDOK));
  ASSERT_TRUE(Pump([&] { return !Received(1856).empty(); }));

  // Every SOS is acknowledged and reaches the page with its own record.
  EXPECT_EQ(Received(2083).size(), kCount);
  const auto shown = PageCalls("Open_SOS");
  ASSERT_EQ(shown.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    const int32_t sender = static_cast<int32_t>(kFirst + i);
    ASSERT_EQ(shown[i].args, (std::vector<browser::ScriptArg>{std::wstring(L"abcdefg"), sender * 5, sender,
                                                              sender * 2, sender * 3}))
        << i;
  }
  // One question at a time, the first, then the newest in the place of
  // each; how many the burst showed depends on how fast it came.
  EXPECT_EQ(most_open, 1);
  const auto boxes = ui::headless::MessageBoxes();
  EXPECT_GE(boxes.size(), 2u);
  for (const auto& box : boxes) EXPECT_EQ(box.text, L"The have sos calling");
  // The answer given was to the newest SOS: the video call is with its
  // sender, and the questions replaced started none.
  ASSERT_TRUE(PttServerCaughtUp());
  const auto video = Received(1856);
  ASSERT_EQ(video.size(), 1u);
  ptt::CallGroupUserReq request;
  ASSERT_TRUE(request.ParseFromString(video[0].body));
  EXPECT_EQ(request.calleds().string(), std::to_string(kFirst + kCount - 1));
  // The siren file was read once for the whole burst.
  EXPECT_EQ(opens.Take(), 1);

  // The console is still usable: a join from the page reaches the server.
  Call("m_group_in", {double(kUser), std::string("100")});
  EXPECT_TRUE(WaitForCommand(20));
}

TEST_F(SosFlood, AnSosArrivingWhileTheQuestionIsOpenReplacesIt) {
  // Answers given to the open question: each is a case of its own.
  for (int answer : {ui::IDOK, ui::IDCANCEL}) {
    SCOPED_TRACE(answer);
    ui::headless::ClearMessageBoxes();
    Open();
    Connect();
    int most_open = 0;
    ui::SetMessageBoxListener(
        [&](const ui::MessageBoxRecord&) { most_open = std::max(most_open, ui::OpenMessageBoxCount()); });
    // The second SOS arrives while the first's question is open; the answer
    // the dispatcher gave to that one is not taken for the second.
    ui::headless::ScriptMessageBox({answer, 0, [&] {
                                      ASSERT_TRUE(ptt_->PushSos(7002, "b", 1, 2, 3));
                                      ASSERT_TRUE(ReceiveThreadCaughtUp());
                                    }});
    ui::headless::ScriptMessageBox({ui::IDCANCEL, 0, nullptr});
    ASSERT_TRUE(ptt_->PushSos(7001, "a", 1, 2, 3));
    ASSERT_TRUE(Pump([&] { return ui::headless::MessageBoxes().size() >= 2; }));
    ASSERT_TRUE(ReceiveThreadCaughtUp());
    ASSERT_TRUE(PttServerCaughtUp());
    EXPECT_EQ(most_open, 1);
    EXPECT_EQ(ui::headless::MessageBoxes().size(), 2u);
    EXPECT_TRUE(Received(1856).empty());  // neither answer started a video call
    EXPECT_FALSE(dialog_->SosVideoPending());
    EXPECT_EQ(PageCalls("Open_SOS").size(), 2u);
    ui::SetMessageBoxListener(nullptr);
    dialog_.reset();
    ptt_->ClearReceived();
  }
}

}  // namespace
