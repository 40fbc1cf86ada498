// Received talks end to end: the local media server sends a talk's RTP to a
// session's endpoint exactly as a talking console does (SILK voice, then two
// end packets of payload type 96 with 100 zero bytes), a shell stand-in
// reports and listens on every talker report as the console's status thread
// does, and the null sound device, paced by a virtual clock, plays what the
// engine feeds it. Counted: the blocks with sound each opened player got.
//
// Engine time (arrivals, silence, backlog age) comes from a fake media clock;
// device time from the virtual pace clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/record/record_writer.h"
#include "media/voice/audio_device_manager.h"
#include "media/voice/audio_encoder.h"
#include "media/transport/endpointpool.h"
#include "media/voice/frame_list.h"
#include "media/voice/incoming_transaction.h"
#include "media/engine_playback.h"
#include "media/engine_talk.h"
#include "media/media_engine.h"
#include "media/transport/payload_types.h"
#include "media/record/silk_storage.h"
#include "media/session.h"
#include "media/voice/silk_encoder.h"
#include "media/voice/stream_scheduler.h"
#include "media/voice/waiting_talk.h"
#include "media/talk_reports.h"
#include "media/shell_hooks.h"
#include "tests/support/stream_scheduler_probe.h"
#include "media/transport/udpendpoint.h"
#include "platform/audio/backend.h"
#include "platform/audio/paced_backends.h"
#include "platform/post/window_messages.h"
#include "tests/media/media_test_util.h"
#include "tests/media/voice/scoped_voice_state.h"
#include "tests/support/recording_poster.h"
#include "tools/sim/media_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media_test::Eventually;

// ---- the sound card: null devices on a virtual clock, counted ----

class CountingBackend : public audio::AudioBackend {
 public:
  struct Player {
    int32_t rate = 0;
    int voiced_blocks = 0;
  };

  const char* Name() const override { return "counting"; }
  bool QueryPlaybackFormat(const audio::BlockFormat& format) override { return inner_.QueryPlaybackFormat(format); }
  int OpenPlayback(const audio::BlockFormat& format, audio::PlaybackDone done,
                   std::unique_ptr<audio::PlaybackDevice>* out) override {
    std::unique_ptr<audio::PlaybackDevice> device;
    const int rc = inner_.OpenPlayback(format, std::move(done), &device);
    if (rc != audio::kOk) return rc;
    std::lock_guard<std::mutex> hold(mu_);
    players_.push_back({format.sample_rate, 0});
    *out = std::make_unique<Counted>(this, players_.size() - 1, std::move(device));
    ++live_;
    return rc;
  }
  int OpenCapture(const audio::BlockFormat& format, uint32_t block_bytes, audio::CaptureData data,
                  std::unique_ptr<audio::CaptureDevice>* out) override {
    return inner_.OpenCapture(format, block_bytes, std::move(data), out);
  }

  std::vector<Player> Players() {
    std::lock_guard<std::mutex> hold(mu_);
    return players_;
  }
  int Live() {
    std::lock_guard<std::mutex> hold(mu_);
    return live_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mu_);
    players_.clear();
  }
  audio::VirtualPaceClock& Clock() { return clock_; }

 private:
  class Counted : public audio::PlaybackDevice {
   public:
    Counted(CountingBackend* owner, size_t index, std::unique_ptr<audio::PlaybackDevice> inner)
        : owner_(owner), index_(index), inner_(std::move(inner)) {}
    ~Counted() override { Close(); }
    int Write(const uint8_t* data, uint32_t bytes) override {
      const bool voiced = std::any_of(data, data + bytes, [](uint8_t b) { return b != 0; });
      if (voiced) owner_->CountVoiced(index_);
      return inner_->Write(data, bytes);
    }
    void Reset() override { inner_->Reset(); }
    void Close() override {
      if (closed_) return;
      closed_ = true;
      inner_->Close();
      owner_->Closed();
    }

   private:
    CountingBackend* owner_;
    size_t index_;
    std::unique_ptr<audio::PlaybackDevice> inner_;
    bool closed_ = false;
  };

  void CountVoiced(size_t index) {
    std::lock_guard<std::mutex> hold(mu_);
    if (index < players_.size()) ++players_[index].voiced_blocks;
  }
  void Closed() {
    std::lock_guard<std::mutex> hold(mu_);
    --live_;
  }

  audio::VirtualPaceClock clock_;
  audio::NullBackend inner_{&clock_};
  std::mutex mu_;
  std::vector<Player> players_;
  int live_ = 0;
};

CountingBackend& Sound() {
  static auto* backend = new CountingBackend();
  return *backend;
}
// ---- the shell: listens on every talker report, on a status thread ----

class ListeningShell : public media::ShellHooks {
 public:
  ListeningShell() {
    media::InstallShellHooks(this);
    thread_ = std::thread([this] { Run(); });
  }
  ~ListeningShell() override {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    media::InstallShellHooks(nullptr);
  }
  void ListenOn(media::Session* session) {
    std::lock_guard<std::mutex> hold(mu_);
    session_ = session;
  }
  void NotifyTalkerFromMedia(uint8_t, uint32_t, uint32_t, uint32_t ssrc) override {
    std::lock_guard<std::mutex> hold(mu_);
    pending_.push_back(ssrc);
    reported_.push_back(ssrc);
    cv_.notify_all();
  }
  void SignalLinkLost(const media::MediaLink&) override {}
  std::vector<uint32_t> Reported() {
    std::lock_guard<std::mutex> hold(mu_);
    return reported_;
  }
  void ClearReported() {
    std::lock_guard<std::mutex> hold(mu_);
    reported_.clear();
  }
  // Every report so far has been answered.
  bool Idle() {
    std::lock_guard<std::mutex> hold(mu_);
    return pending_.empty() && !busy_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
      cv_.wait(hold, [&] { return stop_ || !pending_.empty(); });
      if (stop_) return;
      const uint32_t ssrc = pending_.front();
      pending_.pop_front();
      media::Session* session = session_;
      busy_ = true;
      hold.unlock();
      // As the console's status thread: the page first, in order with the
      // engine's own reports; a report that comes after its talk's close
      // starts nothing.
      uint32_t talker = 0;
      if (media::ReportTalkerOfTheMoment(testing_support::RecordingPoster::kMainWindow, -1, &talker)) {
        media::StartListen(session, ssrc, "900");
      }
      hold.lock();
      busy_ = false;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint32_t> pending_;
  std::vector<uint32_t> reported_;
  media::Session* session_ = nullptr;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Keeps which talks started and finished, with their figures.
class TalkLog : public media::StreamPlayObserver {
 public:
  void OnPlayFinished(int key, const media::StreamPlayStats* stats) override {
    std::lock_guard<std::mutex> hold(mu_);
    media::StreamStats figures;
    std::memcpy(&figures, stats->bytes + 1, sizeof(figures));
    finished_.push_back({key, figures});
  }
  void OnPlayStarted(int key) override {
    std::lock_guard<std::mutex> hold(mu_);
    started_.push_back(key);
  }
  void OnPlayClosed(int) override {}
  int Finished(uint32_t ssrc) {
    std::lock_guard<std::mutex> hold(mu_);
    return static_cast<int>(std::count_if(finished_.begin(), finished_.end(),
                                          [&](const auto& f) { return f.first == static_cast<int>(ssrc); }));
  }
  bool Started(uint32_t ssrc) {
    std::lock_guard<std::mutex> hold(mu_);
    return std::count(started_.begin(), started_.end(), static_cast<int>(ssrc)) != 0;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, media::StreamStats>> finished_;
  std::vector<int> started_;
};

uint32_t WireAddress(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// One 200-ms SILK unit of a tone at rate, as a frame-list payload.
std::vector<uint8_t> VoicePayload(int32_t rate) {
  const int32_t samples = rate / 5;
  media::SilkEncoder e(media::AudioCodecParams{rate, 12000, samples, 0, 0, 0});
  std::vector<int16_t> pcm(static_cast<size_t>(samples));
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 330.0 * i / rate));
  e.Input(reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<uint32_t>(pcm.size() * 2));
  std::vector<uint8_t> buf(e.MaxPayloadSize());
  media::FrameList list(buf.data(), static_cast<uint32_t>(buf.size()), 0, nullptr, 1);
  EXPECT_EQ(e.Encode(&list), 0);
  buf.resize(list.PayloadLength());
  return buf;
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// How a talk is sent.
struct TalkShape {
  int packets = 5;
  uint8_t payload_type = 96;   // of every voice packet ...
  int switch_at = -1;          // ... up to this packet, then switch_type
  uint8_t switch_type = 98;
  bool advancing_timestamps = true;
  bool end_packets = true;
  // From this packet on (end packets too), another talker talks in the same
  // talk: its own SSRC and talker id, from the same server.
  int talker_change_at = -1;
  bool change_while_playing = false;  // ... once the talk plays
  uint32_t next_ssrc = 0;
  uint32_t next_talker = 0;
  int copies = 1;  // each voice packet arrives this many times (a relay duplicates)
};

class IncomingTalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    media::EngineInit();
    media::StreamScheduler::Instance().SetObserver(&log_);
    dir_ = fs::temp_directory_path() /
           ("incoming-talk-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    Sound().Clear();
    session_ = Open(1);
    shell_.ListenOn(session_);
  }
  void TearDown() override {
    shell_.ListenOn(nullptr);
    media::DestroyAllSessions();
    // Once the closed sessions' talks are reaped, no pass runs on into the
    // next test, on its clock or with its sound card.
    worker_.Stop();
    media::StreamScheduler::Instance().SetObserver(&media::StreamPlayCallback::Instance());
    // The talks' index entries are written on the process-wide writer's
    // thread, which may still be at it after the sessions went.
    media::RecordWriter::Instance().Stop();
    fs::remove_all(dir_);
  }

  // A session with server (null: the fixture's media server).
  media::Session* Open(int key, sim::MediaServer* server = nullptr) {
    sim::MediaServer& peer = server != nullptr ? *server : server_;
    media::Session* s = media::OpenSession(key, WireAddress("127.0.0.1"), peer.Port(), sys_dir(), false);
    EXPECT_EQ(media::StartSessionHeartbeat(s, WireAddress("127.0.0.1"), peer.Port(), 55, 20, 10, 0), 0);
    // Its reply credited: every reply from here on is one that Send sent.
    EXPECT_TRUE(Eventually([&] { return s->Endpoint()->BoundPort() != 0 && Replies(s, &peer) > 0; }));
    return s;
  }
  // Heartbeat replies the session's endpoint credited to server (null: the
  // fixture's media server).
  int Replies(media::Session* s, const sim::MediaServer* server = nullptr) const {
    const uint16_t port = (server != nullptr ? *server : server_).Port();
    for (const media::HeartbeatCounterInfo& c : s->Endpoint()->HeartbeatCounters()) {
      if (c.port == port) return c.reply_count;
    }
    return 0;
  }
  std::wstring sys_dir() const {
    const std::string d = dir_.string();
    return std::wstring(d.begin(), d.end());
  }

  // Sends one datagram to the session's endpoint and waits until the endpoint
  // has dealt with it (queued it, kept it or reported its talker) at the
  // engine time of sending: a heartbeat reply sent behind it from the same
  // socket is credited only after it, as the receive thread takes datagrams
  // in order.
  // From server (null: the fixture's media server).
  void Send(media::Session* s, const sim::VoicePacket& p, sim::MediaServer* server = nullptr) {
    sim::MediaServer& from = server != nullptr ? *server : server_;
    const sockaddr_in to = media_test::Ipv4("127.0.0.1", s->Endpoint()->BoundPort());
    const int before = Replies(s, &from);
    ASSERT_TRUE(from.SendVoice(to, p));
    const std::vector<uint8_t> reply = sim::BuildHeartbeatReply(nullptr, 0);
    ASSERT_TRUE(from.SendRaw(to, reply.data(), reply.size()));
    ASSERT_TRUE(Eventually([&] { return Replies(s, &from) > before; }));
  }
  // A talk as a console sends it: voice packets 200 ms apart, then the two
  // end packets (the talk's payload type, 100 zero bytes, marker).
  void Talk(media::Session* s, uint32_t ssrc, uint32_t talker, const TalkShape& shape) {
    sim::VoicePacket p;
    p.ssrc = ssrc;
    p.talker_id = talker;
    p.peer_id = 900;
    p.payload_type = shape.payload_type;
    for (int i = 0; i < shape.packets; ++i) {
      if (i == shape.switch_at) {
        // 200 ms apart in real time, the scheduler has started the talk long
        // before the next packet comes; here the sender must let it.
        ASSERT_TRUE(Eventually([&] { return log_.Started(ssrc); }));
        p.payload_type = shape.switch_type;
      }
      if (i == shape.talker_change_at) {
        if (shape.change_while_playing) {
          ASSERT_TRUE(Eventually([&] { return log_.Started(ssrc); }));
        }
        p.ssrc = shape.next_ssrc;
        p.talker_id = shape.next_talker;
      }
      SendVoice(s, &p, i, shape);
      // Engine time runs ahead of the listening thread here: the talk goes on
      // once its first report has been answered, as it would in real time.
      if (i == 0) {
        ASSERT_TRUE(Listened(s, ssrc));
      }
    }
    if (shape.end_packets) EndTalk(s, p);
  }
  // The talk of ssrc is listened to: its transaction is open and its queue on
  // the endpoint, taking every packet of the server from now on.
  bool Listened(media::Session* s, uint32_t ssrc) {
    return Eventually([&] {
      media::IncomingTransaction* t = s->FindIncoming(ssrc);
      return t != nullptr && t->GetState() != media::kIncomingCreated;
    });
  }
  // Voice packet i of a talk (p names its talker and payload type), 200 ms of
  // engine time after the one before.
  void SendVoice(media::Session* s, sim::VoicePacket* p, int i, const TalkShape& shape) {
    clock_.AdvanceMs(200);
    p->sequence = static_cast<uint16_t>(seq_++);
    p->timestamp = shape.advancing_timestamps ? 5000 + 200u * static_cast<uint32_t>(i) : 5000;
    p->payload = VoicePayload(media::PayloadTypeSampleRate(p->payload_type));
    for (int copy = 0; copy < shape.copies; ++copy) Send(s, *p);
  }
  // The two end packets after the talk's last voice packet p.
  void EndTalk(media::Session* s, sim::VoicePacket p, sim::MediaServer* server = nullptr) {
    for (int i = 0; i < 2; ++i) {
      p.marker = true;
      p.sequence = static_cast<uint16_t>(seq_++);
      p.payload.assign(100, 0);
      Send(s, p, server);
    }
  }
  // Plays 200-ms blocks while a player is open, until cond holds.
  template <typename Cond>
  bool PlayUntil(Cond cond, std::chrono::milliseconds limit = media_test::kFaultTimeout) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      if (Sound().Live() > 0) {
        Sound().Clock().Advance(200ms);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return cond();
  }
  // Waits for a whole scheduler pass that began after this call: whatever a
  // pass would still reap or report (a second finish) has come by then.
  static void WholePass() {
    media::StreamScheduler& scheduler = media::StreamScheduler::Instance();
    const uint64_t before = scheduler.PassCount();
    // Woken again while waiting: the second pass comes at once, not with the
    // periodic one.
    ASSERT_TRUE(Eventually([&] {
      scheduler.Wake();
      return scheduler.PassCount() >= before + 2;
    }));
  }
  static int VoicedBlocks() {
    int n = 0;
    for (const auto& p : Sound().Players()) n += p.voiced_blocks;
    return n;
  }
  // Seconds of sound played: each block's 1600 samples at its player's rate.
  static double VoicedSeconds() {
    double s = 0;
    for (const auto& p : Sound().Players()) s += p.voiced_blocks * 1600.0 / p.rate;
    return s;
  }
  bool TalkerStoppedPosted(uint32_t talker) {
    const std::vector<intptr_t> states = TalkStates(talker);
    return std::count(states.begin(), states.end(), 0) != 0;
  }
  // The talk states the main window was told of talker, in order.
  std::vector<intptr_t> TalkStates(uint32_t talker) {
    std::vector<intptr_t> states;
    for (const auto& m : poster_.Messages()) {
      if (m.window == testing_support::RecordingPoster::kMainWindow && m.msg == post::WM_TALK_STATUS &&
          m.wparam == static_cast<intptr_t>(talker)) {
        states.push_back(m.lparam);
      }
    }
    return states;
  }

  // The RTP timestamp of every record in the talk's voice file, in order
  // (a SILK packet gives one record per frame). Read once the talk's
  // transaction is gone: that closes the file.
  std::vector<uint32_t> RecordedTimestamps(uint32_t ssrc) const {
    media::SilkStorage file((dir_ / (std::to_string(ssrc) + ".sil")).string(), media::SilkStorage::kRead);
    std::vector<uint32_t> stamps;
    media::SilRecord record;
    while (file.IsReadable() && file.ReadRecord(&record) == 0) {
      stamps.push_back(record.timestamp);
      delete[] record.data;
    }
    return stamps;
  }
  // The recordings index (json.json) names the talk's file.
  bool Indexed(uint32_t ssrc) const {
    media::RecordWriter::Instance().Stop();  // writes the entries still queued
    std::ifstream index(dir_ / "json.json");
    const std::string text((std::istreambuf_iterator<char>(index)), std::istreambuf_iterator<char>());
    return text.find("\"" + std::to_string(ssrc) + "\"") != std::string::npos;
  }

  voice_test::ScopedSoundCard card_{&Sound()};
  media_test::FakeMediaClock clock_;
  testing_support::RecordingPoster poster_;
  ListeningShell shell_;
  TalkLog log_;
  sim::MediaServer server_;
  voice_test::ScopedSchedulerWorker worker_;
  fs::path dir_;
  media::Session* session_ = nullptr;
  int seq_ = 100;
};

// The whole talk is heard, once: its second end packet neither starts a
// listen nor stops the talk playing out, a talk whose timestamps never
// advance starts once the jitter buffer's hold count is reached, and packets
// that arrive more than once play once.
TEST_F(IncomingTalk, EveryBlockOfATalkIsHeard) {
  struct Case {
    const char* name;
    int packets;
    bool advancing_timestamps;
    int copies;
  };
  const Case cases[] = {{"a 3-s talk", 15, true, 1},
                        {"timestamps that never advance", 25, false, 1},
                        {"a 3-s talk whose packets arrive twice", 15, true, 2},
                        {"a 3-s talk whose packets arrive three times", 15, true, 3}};
  uint32_t ssrc = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++ssrc;
    Sound().Clear();
    const size_t reports_before = shell_.Reported().size();
    TalkShape shape;
    shape.packets = c.packets;
    shape.advancing_timestamps = c.advancing_timestamps;
    shape.copies = c.copies;
    Talk(session_, ssrc, 71, shape);
    ASSERT_TRUE(PlayUntil([&] { return log_.Finished(ssrc) == 1; }));
    EXPECT_EQ(VoicedBlocks(), c.packets);
    const auto reports = shell_.Reported();
    ASSERT_GT(reports.size(), reports_before);
    for (size_t i = reports_before; i < reports.size(); ++i) EXPECT_EQ(reports[i], ssrc);
    EXPECT_TRUE(TalkerStoppedPosted(71));
    WholePass();
    EXPECT_EQ(log_.Finished(ssrc), 1);
  }
}

// Two talkers back to back, the second arriving while the first still plays
// out: each talk's start and end are reported for its own talker, not for
// whoever spoke last.
TEST_F(IncomingTalk, EachTalksEndIsReportedForItsOwnTalker) {
  Talk(session_, 7001, 2002, TalkShape{});
  Talk(session_, 7002, 2001, TalkShape{});
  ASSERT_TRUE(PlayUntil([&] { return log_.Finished(7001) == 1 && log_.Finished(7002) == 1; }));
  // Per talker, the reports alternate from talking to stopped and end stopped.
  for (uint32_t talker : {2002u, 2001u}) {
    SCOPED_TRACE(talker);
    const std::vector<intptr_t> states = TalkStates(talker);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), -1);
    EXPECT_EQ(states.back(), 0);
  }
}

// Another talker's packets join an open talk, before it plays or while it
// plays: the page is told the first talker stopped and the second talks, and
// when the talk ends, that the second stopped. Each talker shown talking is
// told it stopped exactly once, and nothing of the talk comes after.
TEST_F(IncomingTalk, ATalkerChangeWithinATalkStopsEachTalkerOnce) {
  struct Case {
    const char* name;
    int change_at;
    bool while_playing;
  };
  const Case cases[] = {{"before the talk plays", 2, false}, {"while the talk plays", 6, true}};
  uint32_t ssrc = 7100;
  uint32_t talker = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t first_ssrc = ++ssrc;
    const uint32_t first = ++talker;
    const uint32_t second = ++talker;
    TalkShape shape;
    shape.packets = 9;
    shape.talker_change_at = c.change_at;
    shape.change_while_playing = c.while_playing;
    shape.next_ssrc = ++ssrc;
    shape.next_talker = second;
    Talk(session_, first_ssrc, first, shape);
    ASSERT_TRUE(PlayUntil([&] { return log_.Finished(first_ssrc) == 1; }));
    // The joining talker is heard in the talk, never reported as a talker
    // nobody listens to.
    const std::vector<uint32_t> reported = shell_.Reported();
    EXPECT_EQ(std::count(reported.begin(), reported.end(), shape.next_ssrc), 0);
    EXPECT_NE(std::count(reported.begin(), reported.end(), first_ssrc), 0);
    // A talk of a third talker behind it: once its stop is posted, whatever
    // the first talk would still report has been posted before.
    const uint32_t sentinel_ssrc = ++ssrc;
    const uint32_t sentinel = ++talker;
    Talk(session_, sentinel_ssrc, sentinel, TalkShape{});
    ASSERT_TRUE(PlayUntil([&] { return log_.Finished(sentinel_ssrc) == 1 && TalkerStoppedPosted(sentinel); }));
    const std::vector<intptr_t> second_states = TalkStates(second);
    EXPECT_NE(std::count(second_states.begin(), second_states.end(), -1), 0);
    for (uint32_t t : {first, second}) {
      SCOPED_TRACE(t);
      const std::vector<intptr_t> states = TalkStates(t);
      EXPECT_EQ(std::count(states.begin(), states.end(), 0), 1);
      ASSERT_FALSE(states.empty());
      EXPECT_EQ(states.back(), 0);
    }
    shell_.ClearReported();
  }
}

// A talk starts playing once more than 20 s of playback are estimated
// buffered: with timestamps that advance as the packets arrive, at the fifth
// packet and not before. A sender whose timestamps never advance makes the
// estimate grow too slowly to reach that; its talk starts once the jitter
// buffer has held as many packets as its hold count asked for (ten held, so
// at the eleventh).
TEST_F(IncomingTalk, ATalkStartsAtTheStartRulesPacket) {
  struct Case {
    const char* name;
    bool advancing_timestamps;
    int starts_at;  // packets sent when it starts
  };
  const Case cases[] = {{"timestamps that advance", true, 5}, {"timestamps that never advance", false, 11}};
  uint32_t ssrc = 7200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++ssrc;
    TalkShape shape;
    shape.advancing_timestamps = c.advancing_timestamps;
    sim::VoicePacket p;
    p.ssrc = ssrc;
    p.talker_id = 75;
    p.peer_id = 900;
    for (int i = 0; i < c.starts_at; ++i) {
      SendVoice(session_, &p, i, shape);
      if (i == 0) {
        ASSERT_TRUE(Listened(session_, ssrc));
      }
      if (i + 1 == c.starts_at) break;
      // A whole scheduler pass after the packet: it looked at the talk.
      WholePass();
      ASSERT_FALSE(log_.Started(ssrc)) << "started after packet " << i + 1;
    }
    EXPECT_TRUE(Eventually([&] { return log_.Started(ssrc); }));
    EndTalk(session_, p);
    ASSERT_TRUE(PlayUntil([&] { return log_.Finished(ssrc) == 1; }));
  }
}

// Both end packets lost: the talk ends once it has been silent long enough,
// what it held plays out, the page hears it stopped, and the next talker is
// heard on a player of its own.
TEST_F(IncomingTalk, ATalkThatFallsSilentEnds) {
  TalkShape shape;
  shape.packets = 8;
  shape.end_packets = false;
  Talk(session_, 4001, 72, shape);
  ASSERT_TRUE(PlayUntil([&] { return VoicedBlocks() == 8; }));
  EXPECT_EQ(log_.Finished(4001), 0);
  clock_.AdvanceMs(media::kIncomingSilenceEndMs);
  media::StreamScheduler::Instance().Wake();
  ASSERT_TRUE(PlayUntil([&] { return log_.Finished(4001) == 1; }));
  EXPECT_TRUE(TalkerStoppedPosted(72));

  const size_t players = Sound().Players().size();
  shape.packets = 5;
  shape.end_packets = true;
  Talk(session_, 4002, 73, shape);
  ASSERT_TRUE(PlayUntil([&] { return log_.Finished(4002) == 1; }));
  const auto after = Sound().Players();
  ASSERT_GT(after.size(), players);
  EXPECT_EQ(after.back().voiced_blocks, 5);
  EXPECT_TRUE(log_.Started(4002));
}

// A talk held behind another that plays. One that waited past the stale
// bound is never played: its talker is shown stopped once, when it is given
// up (by a pass that finds it waiting, or when its turn comes before any
// pass looked at it), and it is recorded and indexed as a played talk is.
// One that waited less plays in full. A talk sent behind them is heard: a
// held talk still playable would have played before it.
TEST_F(IncomingTalk, ATalkHeldPastTheStaleBoundIsRecordedButNeverPlayed) {
  struct Case {
    const char* name;
    int64_t held_ms;            // engine time that passes once it has all arrived
    bool polled_while_waiting;  // a full pass looks at it before its turn comes
    bool plays;
  };
  const Case cases[] = {
      {"waited less than the bound", media::kIncomingStaleWaitMs / 2, true, true},
      {"found stale while it waits", media::kIncomingStaleWaitMs, true, false},
      {"found stale when its turn comes", media::kIncomingStaleWaitMs, false, false},
  };
  media::StreamSchedulerProbe scheduler(media::StreamScheduler::Instance());
  struct PeriodBack {
    media::StreamSchedulerProbe& scheduler;
    ~PeriodBack() { scheduler.SetFullPassPeriod(std::chrono::milliseconds(2000)); }
  } period_back{scheduler};
  constexpr int kPlayingPackets = 10;
  constexpr int kHeldPackets = 5;
  uint32_t ssrc = 7400;
  uint32_t talker = 4000;
  int key = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sound().Clear();
    const uint32_t playing_ssrc = ++ssrc, held_ssrc = ++ssrc, sentinel_ssrc = ++ssrc;
    const uint32_t playing = ++talker, held = ++talker, sentinel = ++talker;
    // The held talk comes from another media server: a talk's queue takes
    // every packet of its own server while the talk goes on.
    sim::MediaServer second;
    ASSERT_TRUE(second.Start());
    media::Session* other = Open(++key, &second);
    const TalkShape shape;
    auto voice = [&](media::Session* s, sim::VoicePacket* p, int i) {
      p->sequence = static_cast<uint16_t>(100 + i);
      p->timestamp = 5000 + 200u * static_cast<uint32_t>(i);
      p->payload = VoicePayload(media::PayloadTypeSampleRate(p->payload_type));
      Send(s, *p, s == other ? &second : nullptr);
    };
    sim::VoicePacket playing_p;
    playing_p.ssrc = playing_ssrc;
    playing_p.talker_id = playing;
    playing_p.peer_id = 900;
    sim::VoicePacket held_p = playing_p;
    held_p.ssrc = held_ssrc;
    held_p.talker_id = held;
    // Both talks open, the playing one first; then their packets come side
    // by side, 200 ms apart for each. The first to have enough to play is
    // the first in line, and it plays; the held one waits behind it.
    clock_.AdvanceMs(200);
    voice(session_, &playing_p, 0);
    ASSERT_TRUE(Listened(session_, playing_ssrc));
    shell_.ListenOn(other);
    voice(other, &held_p, 0);
    ASSERT_TRUE(Listened(other, held_ssrc));
    shell_.ListenOn(session_);
    for (int i = 1; i < kPlayingPackets; ++i) {
      clock_.AdvanceMs(200);
      voice(session_, &playing_p, i);
      if (i < kHeldPackets) voice(other, &held_p, i);
      // Its fifth packet makes the playing talk ready; the held talk has one
      // fewer than that.
      if (i == 4) {
        ASSERT_TRUE(Eventually([&] { return log_.Started(playing_ssrc); }));
      }
    }
    EndTalk(session_, playing_p);
    EndTalk(other, held_p, &second);
    ASSERT_FALSE(log_.Started(held_ssrc));

    if (!c.polled_while_waiting) {
      // Only the playing talk's news brings passes from here on: the held
      // talk is next looked at when the playing one has played out.
      scheduler.SetFullPassPeriod(std::chrono::hours(1));
      WholePass();
      ASSERT_TRUE(Eventually([&] { return scheduler.Idle(); }));
    }
    // The shell names the talk that plays as the one talking now.
    media::TalkerSsrc.store(playing_ssrc);
    clock_.AdvanceMs(c.held_ms);
    if (c.polled_while_waiting) {
      WholePass();
      // Given up, or not, while the other talk still plays, which is still
      // the one talking.
      EXPECT_EQ(TalkerStoppedPosted(held), !c.plays);
      EXPECT_EQ(log_.Finished(playing_ssrc), 0);
      EXPECT_EQ(media::TalkerSsrc.load(), playing_ssrc);
    }
    ASSERT_TRUE(PlayUntil([&] { return log_.Finished(playing_ssrc) == 1; }));
    if (c.plays) {
      ASSERT_TRUE(PlayUntil([&] { return log_.Finished(held_ssrc) == 1; }));
    }
    scheduler.SetFullPassPeriod(std::chrono::milliseconds(2000));

    Talk(session_, sentinel_ssrc, sentinel, shape);
    ASSERT_TRUE(PlayUntil([&] { return log_.Finished(sentinel_ssrc) == 1 && TalkerStoppedPosted(sentinel); }));
    // The held talk ended long ago: a full pass reaps it, if nothing did.
    WholePass();
    EXPECT_EQ(log_.Started(held_ssrc), c.plays);
    EXPECT_EQ(log_.Finished(held_ssrc), 1);
    EXPECT_EQ(VoicedBlocks(), kPlayingPackets + (c.plays ? kHeldPackets : 0) + shape.packets);
    // Shown talking when it was reported, and told it stopped exactly once.
    const std::vector<intptr_t> states = TalkStates(held);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), -1);
    EXPECT_EQ(states.back(), 0);
    EXPECT_EQ(std::count(states.begin(), states.end(), 0), 1);
    // Recorded whole whether played or not: a record per frame of each of
    // its packets, as for the sentinel talk of the same length.
    const std::vector<uint32_t> recorded = RecordedTimestamps(held_ssrc);
    EXPECT_EQ(recorded, RecordedTimestamps(sentinel_ssrc));
    EXPECT_EQ(std::set<uint32_t>(recorded.begin(), recorded.end()).size(), static_cast<size_t>(kHeldPackets));
    EXPECT_TRUE(Indexed(held_ssrc));
    media::CloseSession(key);
  }
}

// What lay in the backlog from earlier talks (end packets of other talks, a
// non-voice packet with the marker bit, all of it older than the backlog
// keeps, and fresh end packets of other talks) does not end a new talk.
// However many talks are named, only so many wait to play at once: each
// listen beyond the bound drops the talk that has waited longest, which is
// shown stopped and never played.
TEST_F(IncomingTalk, ListensWaitingToPlayAreBounded) {
  std::vector<uint32_t> ssrcs;
  for (int i = 0; i <= media::kMaxWaitingTalks; ++i) {
    const uint32_t ssrc = 9100u + static_cast<uint32_t>(i);
    clock_.AdvanceMs(10);
    ASSERT_EQ(media::CreateListen(session_, ssrc, 5100u + static_cast<uint32_t>(i), "900"), ssrc);
    ssrcs.push_back(ssrc);
  }
  for (size_t i = 0; i < ssrcs.size(); ++i) {
    SCOPED_TRACE(i);
    media::IncomingTransaction* t = session_->FindIncoming(ssrcs[i]);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetState(), i == 0 ? media::kIncomingClosed : media::kIncomingOpened);
  }
  EXPECT_FALSE(log_.Started(ssrcs[0]));
}

// A storm of one-packet talks from the server while a talk is listened to:
// every packet of the server joins that talk, far faster than it plays. Of
// the storm only what plays within the stale bound is heard (the talk's
// first packet and 50 more of 200 ms each, plus the one decoded as the
// first block went); the rest is dropped, and a talker after it is heard in
// whole, not after a minute of the storm.
TEST_F(IncomingTalk, AudioArrivingFasterThanItPlaysIsHeardWithinTheStaleBound) {
  constexpr int kStorm = 300;  // 60 s of audio, arriving at once
  sim::VoicePacket p;
  p.peer_id = 900;
  p.payload = VoicePayload(8000);
  p.ssrc = 7000;
  p.talker_id = 70;
  Send(session_, p);
  ASSERT_TRUE(Listened(session_, 7000));
  for (int i = 0; i < kStorm; ++i) {
    p.ssrc = 7100u + static_cast<uint32_t>(i);
    p.talker_id = 7100u + static_cast<uint32_t>(i);
    Send(session_, p);
  }
  ASSERT_TRUE(PlayUntil([&] { return log_.Started(7000); }));
  // 15 s of the device's time.
  for (int block = 0; block < 75; ++block) Sound().Clock().Advance(200ms);
  const int storm_heard = VoicedBlocks();
  const int bound_blocks = static_cast<int>(media::kIncomingStaleWaitMs / 200);
  EXPECT_GE(storm_heard, 1 + bound_blocks);
  EXPECT_LE(storm_heard, 1 + bound_blocks + 1);
  // The next talker, in the same talk.
  p.ssrc = 7900;
  p.talker_id = 79;
  for (int i = 0; i < 5; ++i) SendVoice(session_, &p, i, TalkShape{});
  EndTalk(session_, p);
  ASSERT_TRUE(PlayUntil([&] { return log_.Finished(7000) == 1; }));
  EXPECT_EQ(VoicedBlocks(), storm_heard + 5);
}

TEST_F(IncomingTalk, StaleBacklogDoesNotDeafenTheNextTalk) {
  sim::VoicePacket p;
  p.talker_id = 80;
  p.marker = true;
  p.payload.assign(100, 0);
  for (uint32_t other = 5100; other < 5125; ++other) {
    p.ssrc = other;
    p.payload_type = 96;
    Send(session_, p);
  }
  p.ssrc = 5200;
  p.payload_type = 13;  // not voice
  Send(session_, p);
  EXPECT_TRUE(shell_.Reported().empty());  // end packets and non-voice name no talker
  clock_.AdvanceMs(media::kBacklogMaxAgeMs + 1);
  for (uint32_t other = 5300; other < 5305; ++other) {
    p.ssrc = other;
    p.payload_type = 96;
    Send(session_, p);
  }
  for (uint32_t ssrc : {5001u, 5002u, 5003u}) {
    SCOPED_TRACE(ssrc);
    Sound().Clear();
    Talk(session_, ssrc, 81, TalkShape{});
    // Its second end packet reached the closed queue before the talk plays
    // out in engine time and is reaped; else it would wait in the backlog.
    ASSERT_TRUE(Eventually([&] {
      media::IncomingTransaction* t = session_->FindIncoming(ssrc);
      return t != nullptr && t->Queue()->Absorbed() >= 1;
    }));
    ASSERT_TRUE(PlayUntil([&] { return log_.Finished(ssrc) == 1; }));
    EXPECT_EQ(VoicedBlocks(), 5);
  }
  EXPECT_LE(session_->Endpoint()->BacklogSize(), 5u);
}

// A stopped listen takes its queue off the endpoint: the next talker is
// reported and heard, and the stopped talk is reaped.
TEST_F(IncomingTalk, AStoppedListenLetsTheNextTalkerThrough) {
  TalkShape shape;
  shape.end_packets = false;
  Talk(session_, 6001, 90, shape);
  ASSERT_TRUE(Eventually([&] { return session_->FindIncoming(6001) != nullptr; }));
  EXPECT_EQ(media::StopListen(session_, 6001), media::kSessionDone);
  EXPECT_TRUE(PlayUntil([&] { return log_.Finished(6001) == 1; }));
  Sound().Clear();
  Talk(session_, 6002, 91, TalkShape{});
  ASSERT_TRUE(PlayUntil([&] { return log_.Finished(6002) == 1; }));
  EXPECT_NE(std::find(shell_.Reported().begin(), shell_.Reported().end(), 6002u), shell_.Reported().end());
  EXPECT_EQ(VoicedBlocks(), 5);
}

// A talk pre-empted while it plays by a listen to another (as a storm's talk
// reported late does) keeps only its own packets from its close on: the
// talker after it joins the talk listened to now and is shown talking and
// heard, instead of being swallowed by a talk nobody hears any more.
TEST_F(IncomingTalk, ATalkPreemptedWhileItPlaysLetsTheTalkerAfterItThrough) {
  TalkShape shape;
  shape.packets = 6;
  shape.end_packets = false;
  Talk(session_, 6101, 95, shape);
  ASSERT_TRUE(PlayUntil([&] { return log_.Started(6101); }));
  ASSERT_EQ(media::StartListen(session_, 6102, "900"), 6102u);
  ASSERT_TRUE(Eventually([&] { return TalkerStoppedPosted(95); }));  // closed by the pass the stop brings
  Sound().Clear();
  sim::VoicePacket p;
  p.ssrc = 6103;
  p.talker_id = 96;
  p.peer_id = 900;
  for (int i = 0; i < 5; ++i) SendVoice(session_, &p, i, TalkShape{});
  const std::vector<intptr_t> shown = TalkStates(96);
  ASSERT_FALSE(shown.empty()) << "the talker after the pre-empted talk was never shown";
  EXPECT_EQ(shown.front(), post::kTalkerTalking);
  EndTalk(session_, p);
  ASSERT_TRUE(PlayUntil([&] { return log_.Finished(6102) == 1; }));
  EXPECT_EQ(VoicedBlocks(), 5);
}

// A member's talk waits to play (too little of it came yet) while the
// dispatcher talks: as the console talks (its own talk alone, which leaves
// the member's playing on) or with a talk floor that silences waiting talks,
// which stops the member's for good. Right after the release a second member
// talks while the first has not ended. The second is shown talking and heard:
// within the first talk when it waits on, on its own when that one was
// stopped, never swallowed by a talk nobody hears any more.
TEST_F(IncomingTalk, TheTalkerAfterADispatchersTalkIsHeard) {
  struct Case {
    const char* name;
    bool silences_others;
    int voiced;  // blocks heard in all
  };
  const Case cases[] = {{"the dispatcher's own talk", false, 7}, {"a talk floor that silences the others", true, 5}};
  uint32_t ssrc = 6200;
  uint32_t talker = 6300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sound().Clear();
    const uint32_t first_ssrc = ++ssrc, next_ssrc = ++ssrc, own_ssrc = ++ssrc;
    const uint32_t first = ++talker, next = ++talker;
    sim::VoicePacket a;
    a.ssrc = first_ssrc;
    a.talker_id = first;
    a.peer_id = 900;
    for (int i = 0; i < 2; ++i) SendVoice(session_, &a, i, TalkShape{});
    ASSERT_TRUE(Listened(session_, first_ssrc));
    if (c.silences_others) {
      ASSERT_TRUE(media::RequestTalkFloor(0, 1));
      WholePass();
      ASSERT_TRUE(media::ReleaseTalkFloor());
      WholePass();
    } else {
      ASSERT_EQ(media::StartTalk(session_, own_ssrc, 55, 900, 1, 3, 10, "900"), own_ssrc);
      Sound().Clock().Advance(200ms);
      ASSERT_EQ(media::StopTalk(session_, own_ssrc), 0);
      ASSERT_TRUE(Eventually([&] {
        Sound().Clock().Advance(200ms);
        media::StreamScheduler::Instance().Wake();
        return media::StreamScheduler::Instance().IsRecordSourceDone();
      }));
    }
    // Not ended, so not reaped: still waiting, or stopped for good.
    media::IncomingTransaction* waiting = session_->FindIncoming(first_ssrc);
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->GetState(), c.silences_others ? media::kIncomingClosed : media::kIncomingOpened);
    sim::VoicePacket b = a;
    b.ssrc = next_ssrc;
    b.talker_id = next;
    for (int i = 2; i < 7; ++i) SendVoice(session_, &b, i, TalkShape{});
    EndTalk(session_, b);
    ASSERT_TRUE(Eventually([&] {
      const std::vector<intptr_t> shown = TalkStates(next);
      return std::count(shown.begin(), shown.end(), post::kTalkerTalking) != 0;
    })) << "the second talker was never shown talking";
    ASSERT_TRUE(PlayUntil([&] { return log_.Finished(first_ssrc) == 1 || log_.Finished(next_ssrc) == 1; }));
    ASSERT_TRUE(PlayUntil([&] { return TalkerStoppedPosted(next); }));
    EXPECT_EQ(VoicedBlocks(), c.voiced);
    // The first talk ends after the second, if it is still on.
    EndTalk(session_, a);
    clock_.AdvanceMs(media::kIncomingSilenceEndMs);
    ASSERT_TRUE(PlayUntil([&] { return log_.Finished(first_ssrc) == 1; }));
  }
}

// A talk switching from SILK 8 kHz to 16 kHz: the player follows, so one
// second at each rate plays as two seconds.
TEST_F(IncomingTalk, ThePlayerFollowsARateChange) {
  TalkShape shape;
  shape.packets = 10;
  shape.switch_at = 5;
  shape.switch_type = 98;
  Talk(session_, 7001, 92, shape);
  ASSERT_TRUE(PlayUntil([&] { return log_.Finished(7001) == 1; }));
  const auto players = Sound().Players();
  ASSERT_GE(players.size(), 2u);
  EXPECT_EQ(players.front().rate, 8000);
  EXPECT_EQ(players.back().rate, 16000);
  EXPECT_NEAR(VoicedSeconds(), 2.0, 0.01);
}

// A session closed while its talk plays, then a stop-current-play before the
// scheduler's next pass (a listen elsewhere): the talk is reaped all the same
// and its recording file is closed.
TEST_F(IncomingTalk, ADetachedTalkIsReapedWhateverFollows) {
  const int fds = OpenDescriptors();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const int key = 10 + round;
    media::Session* s = Open(key);
    shell_.ListenOn(s);
    const uint32_t ssrc = 8000 + static_cast<uint32_t>(round);
    TalkShape shape;
    shape.packets = 6;
    shape.end_packets = false;
    Talk(s, ssrc, 93, shape);
    ASSERT_TRUE(PlayUntil([&] { return log_.Started(ssrc); }));
    shell_.ListenOn(session_);
    media::CloseSession(key);
    media::StreamScheduler::Instance().StopCurrentPlay();
    EXPECT_TRUE(PlayUntil([&] { return log_.Finished(ssrc) == 1; }));
  }
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= fds; }));
}

// Listens racing for one talk make one transaction: one index entry, one
// finish.
TEST_F(IncomingTalk, ConcurrentListensToOneTalkMakeOneTransaction) {
  std::vector<uint32_t> ssrcs;
  for (uint32_t ssrc = 9001; ssrc <= 9010; ++ssrc) {
    ssrcs.push_back(ssrc);
    std::thread a([&] { EXPECT_EQ(media::StartListen(session_, ssrc, "900"), ssrc); });
    std::thread b([&] { EXPECT_EQ(media::StartListen(session_, ssrc, "900"), ssrc); });
    a.join();
    b.join();
  }
  EXPECT_EQ(session_->IncomingCount(), ssrcs.size());
  media::RecordWriter::Instance().Stop();  // writes the entries still queued
  std::ifstream index(dir_ / "json.json");
  const std::string text((std::istreambuf_iterator<char>(index)), std::istreambuf_iterator<char>());
  size_t entries = 0;
  for (size_t at = text.find("\"filename\""); at != std::string::npos; at = text.find("\"filename\"", at + 1)) ++entries;
  EXPECT_EQ(entries, ssrcs.size());
  // Nothing arrives for them: they end by silence, each once.
  clock_.AdvanceMs(media::kIncomingSilenceEndMs);
  media::StreamScheduler::Instance().Wake();
  for (uint32_t ssrc : ssrcs) EXPECT_TRUE(Eventually([&] { return log_.Finished(ssrc) >= 1; })) << ssrc;
  WholePass();
  for (uint32_t ssrc : ssrcs) EXPECT_EQ(log_.Finished(ssrc), 1) << ssrc;
}

}  // namespace
