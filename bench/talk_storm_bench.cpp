// A real talk after a storm of one-packet talks: when is it heard, and when
// does the page name its talker?
//
// BM_TalkAfterAStorm/N: the whole console (headless UI and page; see
// bench/headless_console.h) in an answered single call. The call's media
// server first sends N talks of one packet each, every one with an SSRC and
// a talker of its own (5,000 a second, 200 ms of silence each), then the
// partner's real talk: 15 s of a tone, a packet of 200 ms every 200 ms, then
// its two end packets. The sound card is a null device, paced in real time,
// that notes when a block with sound is handed to it. Two figures, each
// from the real talk's first packet, each with the goal of 12 s for a storm
// of any size: the first block with sound, and the moment the page is told
// that the partner talks. The headless page takes each call at once; a real
// page takes time for each (the demo page in the real console, which sends
// each call on to the service, about 3 ms: 9,912 talker calls of a storm of
// 5,000 took it 33 s), and takes them in order. So the page's figure is the
// moment a page that takes kPageCallMs per call would have taken that call,
// beside the moment the console made it. N = 0 is the reference: the same
// talk without a storm. Counters: heard_after_ms (-1 when nothing was heard
// within 30 s of the talk's start), named_after_ms (the page as above) and
// told_after_ms (the console's call; both -1 when the page was not told
// within 30 s), page_calls (every page call from the storm's start to the
// end of the run), the storm's length (ms), and the blocks with sound before
// the real talk (0: the storm's talks play silence, so the figure is the
// real talk's).
//
//   build/bench/talk_storm_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench/headless_console.h"
#include "media/voice/frame_list.h"
#include "media/voice/silk_encoder.h"
#include "platform/audio/backend.h"
#include "platform/audio/paced_backends.h"
#include "tools/sim/media_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench_console::Console;
using bench_console::StartInACall;
using bench_console::kPartner;
using bench_console::kUser;

constexpr uint32_t kRealSsrc = 0x5151;
constexpr uint32_t kFirstStormSsrc = 0x100000;
constexpr uint32_t kFirstStormTalker = 600000;
constexpr int kStormPerSecond = 5000;
constexpr int kRealPackets = 75;  // 15 s
constexpr auto kGoal = 12s;
constexpr auto kListenLimit = 30s;
// What a real page takes per call, in order (see the top).
constexpr auto kPageCallMs = std::chrono::milliseconds(3);
// A sample this loud is the tone (amplitude 6000), not decoded silence.
constexpr int kLoud = 1000;

// One 200-ms SILK unit at 8000 Hz as a frame-list payload: a tone, or
// silence.
std::vector<uint8_t> VoicePayload(bool tone) {
  constexpr int32_t kRate = 8000, kSamples = kRate / 5;
  media::SilkEncoder e(media::AudioCodecParams{kRate, 12000, kSamples, 0, 0, 0});
  std::vector<int16_t> pcm(kSamples);
  if (tone)
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 330.0 * i / kRate));
  e.Input(reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<uint32_t>(pcm.size() * 2));
  std::vector<uint8_t> buf(e.MaxPayloadSize());
  media::FrameList list(buf.data(), static_cast<uint32_t>(buf.size()), 0, nullptr, 1);
  if (e.Encode(&list) != 0) return {};
  buf.resize(list.PayloadLength());
  return buf;
}

// The null sound card, paced in real time, noting when blocks with sound
// are handed to it.
class ListeningCard : public audio::AudioBackend {
 public:
  const char* Name() const override { return "listening"; }
  bool QueryPlaybackFormat(const audio::BlockFormat& format) override { return inner_.QueryPlaybackFormat(format); }
  int OpenPlayback(const audio::BlockFormat& format, audio::PlaybackDone done,
                   std::unique_ptr<audio::PlaybackDevice>* out) override {
    std::unique_ptr<audio::PlaybackDevice> device;
    const int rc = inner_.OpenPlayback(format, std::move(done), &device);
    if (rc == audio::kOk) *out = std::make_unique<Player>(this, std::move(device));
    return rc;
  }
  int OpenCapture(const audio::BlockFormat& format, uint32_t block_bytes, audio::CaptureData data,
                  std::unique_ptr<audio::CaptureDevice>* out) override {
    return inner_.OpenCapture(format, block_bytes, std::move(data), out);
  }

  // Forgets what was heard so far.
  void Reset() {
    std::lock_guard<std::mutex> hold(mu_);
    loud_blocks_ = 0;
    first_loud_.reset();
  }
  int LoudBlocks() {
    std::lock_guard<std::mutex> hold(mu_);
    return loud_blocks_;
  }
  std::optional<Clock::time_point> FirstLoud() {
    std::lock_guard<std::mutex> hold(mu_);
    return first_loud_;
  }

 private:
  class Player : public audio::PlaybackDevice {
   public:
    Player(ListeningCard* card, std::unique_ptr<audio::PlaybackDevice> inner) : card_(card), inner_(std::move(inner)) {}
    int Write(const uint8_t* data, uint32_t bytes) override {
      const int16_t* samples = reinterpret_cast<const int16_t*>(data);
      if (std::any_of(samples, samples + bytes / 2, [](int16_t s) { return std::abs(int(s)) > kLoud; }))
        card_->Loud();
      return inner_->Write(data, bytes);
    }
    void Reset() override { inner_->Reset(); }
    void Close() override { inner_->Close(); }

   private:
    ListeningCard* card_;
    std::unique_ptr<audio::PlaybackDevice> inner_;
  };

  void Loud() {
    std::lock_guard<std::mutex> hold(mu_);
    ++loud_blocks_;
    if (!first_loud_) first_loud_ = Clock::now();
  }

  audio::NullBackend inner_;
  std::mutex mu_;
  int loud_blocks_ = 0;
  std::optional<Clock::time_point> first_loud_;
};

ListeningCard& Card() {
  static auto* card = new ListeningCard();  // the sound device keeps it for the process
  return *card;
}

// count one-packet talks, kStormPerSecond a second; how long it took.
Clock::duration SendStorm(sim::MediaServer& media, const sockaddr_in& to, int count) {
  const auto start = Clock::now();
  sim::VoicePacket p;
  p.peer_id = kUser;
  p.group_flag = 0;
  p.payload = VoicePayload(false);
  constexpr int kBurst = kStormPerSecond / 100;  // every 10 ms
  for (int i = 0; i < count; ++i) {
    p.ssrc = kFirstStormSsrc + static_cast<uint32_t>(i);
    p.talker_id = kFirstStormTalker + static_cast<uint32_t>(i % 100000);
    p.sequence = static_cast<uint16_t>(i);
    p.timestamp = 5000;
    media.SendVoice(to, p);
    if ((i + 1) % kBurst == 0) std::this_thread::sleep_until(start + (i + 1) / kBurst * 10ms);
  }
  return Clock::now() - start;
}

// The partner's talk, in real time.
void SendRealTalk(sim::MediaServer& media, const sockaddr_in& to) {
  sim::VoicePacket p;
  p.ssrc = kRealSsrc;
  p.talker_id = kPartner;
  p.peer_id = kUser;
  p.group_flag = 0;
  const std::vector<uint8_t> tone = VoicePayload(true);
  const auto start = Clock::now();
  for (int i = 0; i < kRealPackets + 2; ++i) {
    std::this_thread::sleep_until(start + i * 200ms);
    p.sequence = static_cast<uint16_t>(i);
    p.timestamp = 5000 + 200u * static_cast<uint32_t>(i);
    p.marker = i >= kRealPackets;
    if (p.marker) p.payload.assign(100, 0);
    else p.payload = tone;
    media.SendVoice(to, p);
  }
}

// When each page call came, as the UI thread (which makes them) sees it.
class PageCallTimes {
 public:
  // Notes the calls made since the last look (UI thread).
  void Look(const std::vector<browser::headless::PageCall>& calls) {
    for (; times_.size() < calls.size();) times_.push_back(Clock::now());
  }
  // When a page that takes kPageCallMs per call, in order, has taken call
  // i, counting the calls from first (calls made before the first look
  // count from then).
  Clock::time_point TakenByThePage(size_t first, size_t i) const {
    Clock::time_point free{};
    for (size_t k = first; k <= i; ++k) free = std::max(free, times_[k]) + kPageCallMs;
    return free;
  }
  Clock::time_point Made(size_t i) const { return times_[i]; }
  size_t Count() const { return times_.size(); }

 private:
  std::vector<Clock::time_point> times_;
};

double MsAfter(Clock::time_point start, std::optional<Clock::time_point> t) {
  return t && *t >= start ? std::chrono::duration<double, std::milli>(*t - start).count() : -1;
}

void BM_TalkAfterAStorm(benchmark::State& state) {
  const int storm = static_cast<int>(state.range(0));
  audio::InstallBackend(&Card());
  for (auto _ : state) {
    Console console;
    const auto to = StartInACall(console, "storm-bench", state);
    if (!to) return;
    Card().Reset();
    const size_t calls_before = console.PageCalls().size();
    PageCallTimes page;
    page.Look(console.PageCalls());
    // The storm and the real talk are sent from a thread of their own; the
    // main thread runs the console's UI loop meanwhile.
    std::atomic<bool> talk_started{false};
    Clock::time_point talk_start{};
    Clock::duration storm_length{};
    int loud_before = 0;
    std::thread server([&] {
      storm_length = SendStorm(console.Media(), *to, storm);
      loud_before = Card().LoudBlocks();
      talk_start = Clock::now();
      talk_started = true;
      SendRealTalk(console.Media(), *to);
    });
    // Until the real talk is heard and its talker named, or the listen limit
    // passes.
    std::optional<size_t> named;
    console.Pump(
        [&] {
          const auto& calls = console.PageCalls();
          page.Look(calls);
          if (!talk_started.load()) return false;
          for (size_t i = calls_before; !named && i < calls.size(); ++i)
            if (Console::IsTalkerReport(calls[i], kPartner, 1)) named = i;
          return (Card().FirstLoud().has_value() && named) || Clock::now() > talk_start + kListenLimit;
        },
        600s);
    server.join();
    page.Look(console.PageCalls());
    const double heard_ms = MsAfter(talk_start, Card().FirstLoud());
    const double told_ms = named ? MsAfter(talk_start, page.Made(*named)) : -1;
    const double named_ms = named ? MsAfter(talk_start, page.TakenByThePage(calls_before, *named)) : -1;
    const double goal_ms = std::chrono::duration<double, std::milli>(kGoal).count();
    const bool met = heard_ms >= 0 && heard_ms <= goal_ms;
    const bool named_met = named_ms >= 0 && named_ms <= goal_ms;
    const size_t page_calls = page.Count() - calls_before;
    std::printf("storm of %d one-packet talks in %.1f s; the real talk heard %s%.2f s after its start (goal <= %lld s):"
                " %s; its talker named on the page %s%.2f s after (the console's call: %.2f s; goal <= %lld s): %s;"
                " page calls: %zu; blocks with sound before the real talk: %d\n",
                storm, std::chrono::duration<double>(storm_length).count(), heard_ms < 0 ? "NEVER, limit " : "",
                heard_ms < 0 ? std::chrono::duration<double>(kListenLimit).count() : heard_ms / 1000,
                static_cast<long long>(kGoal.count()), met ? "met" : "NOT met", named ? "" : "NEVER, limit ",
                named ? named_ms / 1000 : std::chrono::duration<double>(kListenLimit).count(), told_ms / 1000,
                static_cast<long long>(kGoal.count()), named_met ? "met" : "NOT met", page_calls, loud_before);
    std::fflush(stdout);
    state.counters["heard_after_ms"] = heard_ms;
    state.counters["named_after_ms"] = named_ms;
    state.counters["told_after_ms"] = told_ms;
    state.counters["page_calls"] = static_cast<double>(page_calls);
    state.counters["storm_ms"] = std::chrono::duration<double, std::milli>(storm_length).count();
    state.counters["sound_before"] = loud_before;
    state.counters["goal_met"] = met ? 1 : 0;
    state.counters["named_goal_met"] = named_met ? 1 : 0;
    console.Close();
    console.Stop();
  }
}
BENCHMARK(BM_TalkAfterAStorm)->Arg(0)->Arg(5000)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
