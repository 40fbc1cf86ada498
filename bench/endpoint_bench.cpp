// Loopback round trip through two real endpoints: push onto a send queue ->
// send thread -> UDP socket -> receive thread -> receive queue. Reports
// packets per second and the median (and 99th percentile) time from the push to
// the packet's arrival in the receive queue.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "media/transport/ioqueue.h"
#include "media/transport/memorypool.h"
#include "media/transport/rtpobject.h"
#include "media/transport/rtpprotocol.h"
#include "media/transport/udpendpoint.h"
#include "tests/media/media_test_util.h"

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs on the receiving endpoint's receive thread for every packet its queue
// takes: reads the push time the sender wrote into the payload.
class ArrivalClock : public media::IOFilter {
 public:
  int Filter(media::Transmittable* item) override {
    auto* rtp = dynamic_cast<media::RTPObject*>(item->Packet());
    int64_t pushed = 0;
    if (rtp != nullptr && rtp->PayloadLength() >= sizeof(pushed)) std::memcpy(&pushed, rtp->Payload(), sizeof(pushed));
    const int64_t latency = NowNs() - pushed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      samples_.push_back(latency);
    }
    delivered_.fetch_add(1, std::memory_order_release);
    return 0;
  }
  uint64_t Delivered() const { return delivered_.load(std::memory_order_acquire); }
  std::vector<int64_t> TakeSamples() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int64_t> out;
    out.swap(samples_);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> samples_;
  std::atomic<uint64_t> delivered_{0};
};

void BM_EndpointRoundTrip(benchmark::State& state) {
  const size_t window = static_cast<size_t>(state.range(0));
  constexpr uint32_t kPayload = 160;
  const uint16_t port_a = media_test::FreeUdpPort();
  const uint16_t port_b = media_test::FreeUdpPort();
  media::UdpEndPoint a(port_a, &media::SessionPacketPool, 512);
  media::UdpEndPoint b(port_b, &media::SessionPacketPool, 512);
  a.SetProtocol(&media::GlobalRtpProtocol);
  b.SetProtocol(&media::GlobalRtpProtocol);
  a.Start();
  b.Start();
  media::IOQueue send(1, 0x7F000001u, port_b);
  media::IOQueue recv(1, 0x7F000001u, port_a);
  ArrivalClock arrivals;
  recv.AddFilter(&arrivals);
  send.Enable();
  recv.Enable();
  a.AddSendQueue(&send);
  b.AddRecvQueue(&recv);

  uint64_t pushed = 0;
  uint64_t lost = 0;
  uint16_t seq = 0;
  auto drain = [&] {
    while (media::Transmittable* item = recv.Pop()) media::ReleaseItem(item);
  };
  // Waits until at most `allowed` packets are in flight; packets that do not
  // arrive within 200 ms count as lost.
  auto wait_in_flight = [&](uint64_t allowed) {
    const int64_t give_up = NowNs() + 200'000'000;
    while (pushed - lost - arrivals.Delivered() > allowed) {
      drain();
      if (NowNs() > give_up) {
        lost = pushed - arrivals.Delivered();
        break;
      }
      std::this_thread::yield();
    }
  };

  for (auto _ : state) {
    wait_in_flight(window - 1);
    const uint32_t capacity = 12 + kPayload;
    auto* p = new media::BuiltRtpObject(media::SessionPacketPool.Alloc(capacity), capacity, &media::SessionPacketPool);
    p->SetPayloadType(96);
    p->SetSsrc(42);
    p->SetSequenceNumber(seq++);
    p->SetPayload(12, kPayload);
    p->SetProtocolId(media::kRtpProtocolId);
    const int64_t t = NowNs();
    std::memcpy(p->Buffer() + 12, &t, sizeof(t));
    if (send.Push(new media::Transmittable(1, send.PeerAddress(), p)) != 0) state.SkipWithError("push refused");
    ++pushed;
  }
  wait_in_flight(0);
  drain();

  std::vector<int64_t> samples = arrivals.TakeSamples();
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2] / 1000.0;
    state.counters["p99_us"] = samples[samples.size() * 99 / 100] / 1000.0;
  }
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["packets_per_s"] =
      benchmark::Counter(static_cast<double>(arrivals.Delivered()), benchmark::Counter::kIsRate);
  a.RemoveSendQueue(&send);
  b.RemoveRecvQueue(&recv);
}
// Window 1: one packet at a time (pure latency); larger windows: throughput.
BENCHMARK(BM_EndpointRoundTrip)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);

}  // namespace
