// Cost of the voice codec and memory of the playback path.
//
// BM_SilkEncodeUnit / BM_SilkDecodeUnit: one 200-ms encode unit at each voice
// rate; the "x_realtime" counter is seconds of audio coded per second of CPU
// (its inverse is the real-time factor).
// BM_SilkDecoderMemory: heap bytes one SilkDecoder holds.
// BM_PlaybackRingMemory: the player's ring (3200 x 5000 samples): its size,
// and the resident memory it takes once allocated and after a minute of
// 24-kHz voice went through it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "media/voice/audio_device_manager.h"
#include "media/voice/frame_list.h"
#include "media/voice/silk_decoder.h"
#include "media/voice/silk_encoder.h"

namespace {

using namespace media;

// Voice-like test signal: a gliding, pulsed harmonic tone with some noise.
std::vector<int16_t> Voice(int32_t rate, size_t n) {
  std::vector<int16_t> v(n);
  uint32_t seed = 1;
  double phase = 0;
  // The pitch f0 glides between 80 and 160 Hz at 0.7 Hz, and the phase accumulates it sample by
  // sample, so the harmonics stay continuous while the pitch changes.
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    const double f0 = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * f0 / rate;
    double s = 0;
    for (int h = 1; h <= 8; ++h) s += std::sin(h * phase) / h;
    // A linear congruential step. The top 24 bits of the seed are always non-negative as int32, so
    // % 2000 - 1000 spans -1000..999 and the noise spans -1.0..0.999.
    seed = seed * 1664525u + 1013904223u;
    const double noise = (int32_t(seed >> 8) % 2000 - 1000) / 1000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    // Eight harmonics at 1/h sum to at most about 2.72. So the peak is near 4000 * 2.72 + 300,
    // about 11170, which stays inside int16 without clipping.
    v[i] = static_cast<int16_t>(4000 * envelope * s + 300 * noise);
  }
  return v;
}

// 8000 maps to 12000, 12000 to 13000 and 16000 to 19000. Any other rate, 24000 included, gets
// 30000.
int32_t BitRate(int32_t rate) { return rate == 8000 ? 12000 : rate == 12000 ? 13000 : rate == 16000 ? 19000 : 30000; }

// Encodes one unit; answers its payload.
std::vector<uint8_t> EncodeOne(SilkEncoder& enc, const std::vector<int16_t>& pcm, std::vector<uint8_t>& buf) {
  // Input takes a byte count, so the int16 sample count is doubled.
  enc.Input(reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<uint32_t>(pcm.size() * 2));
  FrameList list(buf.data(), static_cast<uint32_t>(buf.size()), 0, nullptr, 1);
  enc.Encode(&list);
  // buf is reused across calls, so only its first PayloadLength bytes belong to this unit and are
  // copied out.
  return std::vector<uint8_t>(buf.begin(), buf.begin() + list.PayloadLength());
}

void BM_SilkEncodeUnit(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  // A unit is a fifth of a second; at 8000 Hz that is 1600 samples.
  const int32_t unit = rate / 5;
  SilkEncoder enc(AudioCodecParams{rate, BitRate(rate), unit, 0, 0, 0});
  // The signal is 50 units (10 s) long, and the timed loop cycles through it with k % 50.
  const auto pcm = Voice(rate, unit * 50);
  std::vector<uint8_t> buf(enc.MaxPayloadSize());
  size_t k = 0, bytes = 0;
  for (auto _ : state) {
    enc.Input(reinterpret_cast<const uint8_t*>(pcm.data() + (k++ % 50) * unit), unit * 2);
    FrameList list(buf.data(), static_cast<uint32_t>(buf.size()), 0, nullptr, 1);
    benchmark::DoNotOptimize(enc.Encode(&list));
    bytes += list.PayloadLength();
  }
  // Each iteration codes 0.2 s of audio, and kIsRate divides by the run's time. For example, 1000
  // iterations in 0.1 s give 2000.
  state.counters["x_realtime"] = benchmark::Counter(0.2 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["payload_bytes"] = double(bytes) / state.iterations();
}
BENCHMARK(BM_SilkEncodeUnit)->Arg(8000)->Arg(12000)->Arg(16000)->Arg(24000)->Unit(benchmark::kMicrosecond);

void BM_SilkDecodeUnit(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  const int32_t unit = rate / 5;
  SilkEncoder enc(AudioCodecParams{rate, BitRate(rate), unit, 0, 0, 0});
  const auto pcm = Voice(rate, unit * 50);
  std::vector<uint8_t> buf(enc.MaxPayloadSize());
  std::vector<std::vector<uint8_t>> payloads;
  for (int i = 0; i < 50; ++i) {
    // Payloads are encoded before the timed loop, in stream order through one encoder, so the loop
    // measures decoding alone.
    std::vector<int16_t> one(pcm.begin() + i * unit, pcm.begin() + (i + 1) * unit);
    payloads.push_back(EncodeOne(enc, one, buf));
  }
  SilkDecoder dec(AudioDecoderParams{rate, 0});
  UnitCircleBuffer ring(static_cast<uint32_t>(unit * 4));
  std::vector<int16_t> sink(unit);
  size_t k = 0;
  for (auto _ : state) {
    auto& p = payloads[k++ % payloads.size()];
    FrameList list(p.data(), static_cast<uint32_t>(p.size()), 0, nullptr, 1);
    list.SetCodecKind(kCodecSilk);
    benchmark::DoNotOptimize(dec.Decode(&list, &ring));
    // The ring is emptied after each decode, so its four-unit capacity never fills across
    // iterations.
    ring.Read(sink.data(), ring.FillCount());
  }
  state.counters["x_realtime"] = benchmark::Counter(0.2 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SilkDecodeUnit)->Arg(8000)->Arg(12000)->Arg(16000)->Arg(24000)->Unit(benchmark::kMicrosecond);

// glibc's uordblks is the total of bytes in chunks currently allocated.
size_t HeapInUse() { return mallinfo2().uordblks; }

size_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The second field of statm is the resident page count; it is 0 if it cannot be parsed.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  // Pages times page size, e.g. 300 pages of 4096 bytes gives 1228800 bytes.
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_SilkDecoderMemory(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto dec = std::make_unique<SilkDecoder>(AudioDecoderParams{static_cast<int32_t>(state.range(0)), 0});
    // Only the last iteration's difference is reported.
    bytes = HeapInUse() - before;
    benchmark::DoNotOptimize(dec.get());
  }
  state.counters["heap_bytes"] = double(bytes);
}
BENCHMARK(BM_SilkDecoderMemory)->Arg(8000)->Arg(24000)->Iterations(20);

void BM_PlaybackRingMemory(benchmark::State& state) {
  size_t allocated = 0, after_minute = 0;
  for (auto _ : state) {
    const size_t before = ResidentBytes();
    // The ring is created empty and then allocated, so that the first measurement covers the
    // allocation alone.
    auto ring = std::make_unique<UnitCircleBuffer>(0);
    ring->Allocate(AudioDeviceManager::kPlaybackRingSamples);
    allocated = ResidentBytes() - before;
    // A minute of 24-kHz voice passes: 20-ms frames in, 1600-sample blocks out.
    std::vector<int16_t> frame(480, 1), block(1600);
    // 3000 frames of 480 samples make 1440000 samples, 60 s at 24 kHz. Reading whenever 1600 are
    // held keeps the fill below 2080.
    for (int i = 0; i < 3000; ++i) {
      ring->Write(frame.data(), 480);
      while (ring->FillCount() >= 1600) ring->Read(block.data(), 1600);
    }
    after_minute = ResidentBytes() - before;
    benchmark::DoNotOptimize(ring.get());
  }
  // The configured sample count times 2 bytes, independent of what is resident.
  state.counters["ring_bytes"] = double(AudioDeviceManager::kPlaybackRingSamples * sizeof(int16_t));
  state.counters["resident_after_alloc"] = double(allocated);
  state.counters["resident_after_1min_24k"] = double(after_minute);
}
BENCHMARK(BM_PlaybackRingMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
