// The voice path of the engine, measured.
//
// BM_EngineAddedDelay: one process, two sessions on two local endpoints (A
// talks, B listens) and the local media server relaying between them on
// loopback without impairment. A's capture device delivers silence with a
// 20-ms tone burst every 1.5 s; B's playback device reports when each block
// has been played. The delay of a burst is the moment its first sample left
// B's playback device minus the moment it entered A's capture device. The
// design fixes two parts of it: the 200-ms encode unit (a packet leaves only
// once its 200 ms are captured) and the start of playback, which waits until
// five packets were counted (the jitter buffer's estimate); the rest is
// encoding, sending, relaying, decoding and the devices. Counters: median and
// 95th percentile of the delay, the fixed parts, the rest.
//
// BM_ListenedTalkReceive / BM_ListenedTalkDecode: CPU of one listened talk
// per 200-ms packet: receive queue + jitter buffer, and with the feeder's
// SILK decode. From them: CPU share of one talk and how many talks one core
// sustains (the engine plays one talk at a time; others only receive).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "media/voice/audio_device_manager.h"
#include "media/engine_talk.h"
#include "media/voice/frame_list.h"
#include "media/voice/incoming_transaction.h"
#include "media/transport/media_clock.h"
#include "media/media_engine.h"
#include "media/transport/rtpprotocol.h"
#include "media/session.h"
#include "media/shell_hooks.h"
#include "media/voice/silk_encoder.h"
#include "media/voice/stream_scheduler.h"
#include "platform/audio/backend.h"
#include "platform/audio/paced_device.h"
#include "tools/sim/media_server.h"
#include "tests/media/media_test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t kRate = 8000;
constexpr int64_t kBurstEveryMs = 1500;
constexpr int kBurstSamples = 160;  // 20 ms
constexpr int16_t kQuiet = 400;      // onset threshold of the played sound

// The sound card of the delay benchmark: paced in real time; capture puts
// bursts in and notes when each entered, playback notes when each onset left.
class ProbeBackend : public audio::AudioBackend {
 public:
  const char* Name() const override { return "probe"; }
  bool QueryPlaybackFormat(const audio::BlockFormat& f) override { return audio::IsSupportedFormat(f); }
  int OpenPlayback(const audio::BlockFormat& format, audio::PlaybackDone done,
                   std::unique_ptr<audio::PlaybackDevice>* out) override {
    const int32_t rate = format.sample_rate;
    *out = audio::OpenPacedPlayback(format, std::move(done), nullptr, [this, rate](const uint8_t* p, uint32_t n) {
      // Called when the block has been played: sample j left at
      // now - (samples - j) / rate.
      const int64_t now_us = media::WallClockMs64() * 1000;
      const auto* s = reinterpret_cast<const int16_t*>(p);
      const uint32_t samples = n / 2;
      std::lock_guard<std::mutex> hold(mu_);
      for (uint32_t j = 0; j < samples; ++j) {
        const bool loud = std::abs(s[j]) > kQuiet;
        if (loud && quiet_run_ > static_cast<uint32_t>(rate / 10)) out_us_.push_back(now_us - int64_t(samples - j) * 1000000 / rate);
        quiet_run_ = loud ? 0 : quiet_run_ + 1;
      }
    });
    return audio::kOk;
  }
  int OpenCapture(const audio::BlockFormat& format, uint32_t block_bytes, audio::CaptureData data,
                  std::unique_ptr<audio::CaptureDevice>* out) override {
    *out = audio::OpenPacedCapture(format, block_bytes, std::move(data), nullptr, [this](uint8_t* p, uint32_t n) {
      // Called when the block has been captured: sample i entered at
      // now - (samples - i) / rate.
      const int64_t now_us = media::WallClockMs64() * 1000;
      auto* s = reinterpret_cast<int16_t*>(p);
      const uint32_t samples = n / 2;
      std::lock_guard<std::mutex> hold(mu_);
      for (uint32_t i = 0; i < samples; ++i, ++captured_) {
        const int64_t at = captured_ % (kBurstEveryMs * kRate / 1000);
        const int64_t first = 300 * kRate / 1000;  // 300 ms into each period
        if (at >= first && at < first + kBurstSamples) {
          if (at == first) in_us_.push_back(now_us - int64_t(samples - i) * 1000000 / kRate);
          s[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * double(at) / kRate));
        } else {
          s[i] = 0;
        }
      }
    });
    return audio::kOk;
  }
  // Pairs each played onset with the latest burst before it (bursts are
  // further apart than the delay).
  std::vector<int64_t> DelaysUs() {
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<int64_t> d;
    for (int64_t o : out_us_) {
      int64_t best = -1;
      for (int64_t i : in_us_) {
        if (i < o && o - i < kBurstEveryMs * 1000) best = o - i;
      }
      if (best > 0) d.push_back(best);
    }
    out_us_.clear();
    in_us_.clear();
    return d;
  }

 private:
  std::mutex mu_;
  int64_t captured_ = 0;
  uint32_t quiet_run_ = 1 << 30;
  std::vector<int64_t> in_us_, out_us_;
};

ProbeBackend& Probe() {
  static ProbeBackend* backend = [] {
    auto* b = new ProbeBackend;
    audio::InstallBackend(b);
    return b;
  }();
  return *backend;
}

// B's shell: its status thread listens to every talker the engine reports,
// as the console does (also to the report that the second end-of-talk
// packet of a finished talk causes).
class ListenHooks : public media::ShellHooks {
 public:
  explicit ListenHooks(media::Session* session) : session_(session), thread_([this] { Run(); }) {}
  ~ListenHooks() override {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void NotifyTalkerFromMedia(uint8_t, uint32_t, uint32_t, uint32_t ssrc) override {
    std::lock_guard<std::mutex> hold(mu_);
    pending_.push_back(ssrc);
    cv_.notify_all();
  }
  void SignalLinkLost(const media::MediaLink&) override {}

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(mu_);
    while (!stop_) {
      cv_.wait(hold, [&] { return stop_ || !pending_.empty(); });
      while (!pending_.empty()) {
        const uint32_t ssrc = pending_.front();
        pending_.erase(pending_.begin());
        hold.unlock();
        media::StartListen(session_, ssrc, "");
        hold.lock();
      }
    }
  }
  media::Session* session_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> pending_;
  bool stop_ = false;
  std::thread thread_;
};

// The figures of each finished talk, by key.
class Figures : public media::StreamPlayObserver {
 public:
  void OnPlayFinished(int key, const media::StreamPlayStats* stats) override {
    media::StreamStats f;
    std::memcpy(&f, stats->bytes + 1, sizeof(f));
    std::lock_guard<std::mutex> hold(mu_);
    if (f.start_time != 0) holds_ms_[key] = f.start_time - f.first_arrival;
  }
  void OnPlayStarted(int) override {}
  void OnPlayClosed(int) override {}
  bool Hold(int key, int64_t* ms) {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = holds_ms_.find(key);
    if (it == holds_ms_.end()) return false;
    *ms = it->second;
    return true;
  }

 private:
  std::mutex mu_;
  std::map<int, int64_t> holds_ms_;
};

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return double(v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))]);
}

void BM_EngineAddedDelay(benchmark::State& state) {
  ProbeBackend& probe = Probe();
  static Figures figures;
  media::EngineInit();
  media::StreamScheduler::Instance().SetObserver(&figures);
  sim::MediaServer server;
  server.Start();
  server.SetRelay(true);
  const uint32_t loop = 0x7F000001;
  media::Session a(loop, server.Port(), L"", 0, media_test::FreeUdpPort());
  media::Session b(loop, server.Port(), L"", 0, media_test::FreeUdpPort());
  ListenHooks hooks(&b);
  media::InstallShellHooks(&hooks);
  in_addr wire{};
  inet_pton(AF_INET, "127.0.0.1", &wire);
  media::StartSessionHeartbeat(&a, wire.s_addr, server.Port(), 1, 20, 10, 0);
  media::StartSessionHeartbeat(&b, wire.s_addr, server.Port(), 2, 20, 10, 0);
  while (server.Members().size() < 2) std::this_thread::sleep_for(1ms);

  std::vector<int64_t> delays;
  std::vector<int64_t> holds_us;
  uint32_t ssrc = 1000;
  for (auto _ : state) {
    ++ssrc;
    while (media::StartTalk(&a, ssrc, 1, 900, 1, 3, 10, "") == 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kBurstEveryMs));
    media::StopTalk(&a, ssrc);
    int64_t hold_ms = 0;
    while (!figures.Hold(static_cast<int>(ssrc), &hold_ms)) std::this_thread::sleep_for(5ms);
    holds_us.push_back(hold_ms * 1000);
    const auto d = probe.DelaysUs();
    delays.insert(delays.end(), d.begin(), d.end());
  }
  media::InstallShellHooks(nullptr);
  const double median = Percentile(delays, 0.5) / 1000.0;
  const double hold = Percentile(holds_us, 0.5) / 1000.0;
  state.counters["delay_median_ms"] = median;
  state.counters["delay_p95_ms"] = Percentile(delays, 0.95) / 1000.0;
  state.counters["fixed_encode_unit_ms"] = 200;
  state.counters["fixed_start_hold_ms"] = hold;
  state.counters["rest_ms"] = median - 200 - hold;
  state.counters["bursts"] = static_cast<double>(delays.size());
  media::StreamScheduler::Instance().SetObserver(&media::StreamPlayCallback::Instance());
}
BENCHMARK(BM_EngineAddedDelay)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- CPU of one listened talk ----

// 200-ms SILK payloads of a voiced signal, as the talk encoder makes them.
std::vector<std::vector<uint8_t>> Payloads(int count) {
  media::SilkEncoder enc(media::AudioCodecParams{kRate, 12000, 1600, 0, 0, 0});
  std::vector<std::vector<uint8_t>> out;
  std::vector<int16_t> pcm(1600);
  int64_t n = 0;
  for (int p = 0; p < count; ++p) {
    for (auto& s : pcm) {
      const double t = double(n++) / kRate;
      s = static_cast<int16_t>(6000 * (std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 280 * t) +
                                       0.3 * std::sin(2 * M_PI * 720 * t)) *
                               (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
    }
    enc.Input(reinterpret_cast<const uint8_t*>(pcm.data()), 3200);
    std::vector<uint8_t> buf(enc.MaxPayloadSize());
    media::FrameList w(buf.data(), static_cast<uint32_t>(buf.size()), 0, nullptr, 1);
    enc.Encode(&w);
    buf.resize(w.PayloadLength());
    out.push_back(buf);
  }
  return out;
}

// The datagram of packet seq, as the endpoint's receive thread hands it over.
media::Transmittable* Received(const std::vector<uint8_t>& payload, uint16_t seq, const sockaddr_in& from) {
  std::vector<uint8_t> d(28 + payload.size());
  d[0] = 0x90;
  d[1] = 96;
  d[2] = uint8_t(seq >> 8);
  d[3] = uint8_t(seq);
  const uint32_t ts = media::WallClockMs();
  d[4] = uint8_t(ts >> 24), d[5] = uint8_t(ts >> 16), d[6] = uint8_t(ts >> 8), d[7] = uint8_t(ts);
  d[11] = 1;
  d[15] = 3;  // extension of 3 words
  std::memcpy(d.data() + 28, payload.data(), payload.size());
  auto* data = media::HeapAlloc(static_cast<uint32_t>(d.size()));
  std::memcpy(data, d.data(), d.size());
  auto* p = media::GlobalRtpProtocol.CreatePacket(data, static_cast<uint32_t>(d.size()));
  media::GlobalRtpProtocol.Decode(p, data, static_cast<uint32_t>(d.size()));
  return media::Transmittable::Received(media::kRtpChannel, from, p);
}

void ListenedTalk(benchmark::State& state, bool decode) {
  const auto payloads = Payloads(50);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(6000);
  server.sin_addr.s_addr = htonl(0x7F000001);
  media::IncomingTransaction t(server, nullptr, &media::SessionPacketPool, L"", 1, 0, 0, "");
  t.Queue()->Enable();
  int32_t spare = 0;
  media::TransactionPCMFeeder feeder(t.Queue(), &media::SessionPacketPool, &spare, &t);
  media::UnitCircleBuffer ring(64000);
  std::vector<int16_t> sink(64000);
  const media::PcmFormat format{kRate, 160, 1, 16, 0};
  uint16_t seq = 0;
  for (auto _ : state) {
    t.Queue()->Push(Received(payloads[seq % payloads.size()], seq, server));
    ++seq;
    if (decode) {
      feeder.Feed(format, &ring);
      ring.Read(sink.data(), ring.FillCount());
    } else {
      while (media::Transmittable* item = t.Queue()->Pop()) media::ReleaseItem(item);
    }
  }
  state.SetItemsProcessed(state.iterations());
  // A talk is 5 packets a second: its share of one core is 5 x the CPU time
  // of a packet, and one core sustains the inverse.
  const double talk_seconds = double(state.iterations()) / 5.0;
  state.counters["talk_cpu_share"] =
      benchmark::Counter(talk_seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["talks_per_core"] = benchmark::Counter(talk_seconds, benchmark::Counter::kIsRate);
}

void BM_ListenedTalkReceive(benchmark::State& state) { ListenedTalk(state, false); }
void BM_ListenedTalkDecode(benchmark::State& state) { ListenedTalk(state, true); }
BENCHMARK(BM_ListenedTalkReceive);
BENCHMARK(BM_ListenedTalkDecode);

}  // namespace
