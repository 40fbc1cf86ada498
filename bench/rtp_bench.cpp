// RTP header codec: encode and decode cost per packet.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "media/transport/memorypool.h"
#include "media/transport/rtpobject.h"
#include "media/transport/rtpprotocol.h"

namespace {

constexpr uint32_t kPayload = 160;  // a typical SILK voice payload
const uint8_t kTalkExtension[12] = {0, 0, 0x03, 0xE8, 0x11, 0x22, 0x33, 0x44, 1, 1, 0, 0};

// Builds one voice packet: a 28-byte header followed by kPayload bytes, all first filled with 0x5A
// so every byte has a set value before the header fields are written. Each benchmark below encodes
// or decodes this same layout.
std::unique_ptr<media::BuiltRtpObject> VoicePacket() {
  const uint32_t header = 28;
  auto p = std::make_unique<media::BuiltRtpObject>(media::HeapAlloc(header + kPayload), header + kPayload, nullptr);
  std::memset(p->Buffer(), 0x5A, header + kPayload);
  p->SetPayloadType(96);
  p->SetSsrc(0x00C0FFEE);
  p->SetSequenceNumber(1);
  p->SetTimestamp(123456);
  p->SetPayload(header, kPayload);
  p->SetExtension(0x2211, 3, kTalkExtension);
  p->SetProtocolId(media::kRtpProtocolId);
  return p;
}

void BM_RtpEncode(benchmark::State& state) {
  auto p = VoicePacket();
  // A uint16_t counter, so the sequence number wraps from 65535 to 0 and each encode writes a
  // header that differs from the last.
  uint16_t seq = 0;
  for (auto _ : state) {
    p->SetSequenceNumber(seq++);
    benchmark::DoNotOptimize(media::GlobalRtpProtocol.Encode(p.get(), nullptr, nullptr));
  }
  // One item per iteration, so the reported rate is packets per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtpEncode);

// The packet's encoded bytes, DatagramLength long, as a receiver would get them.
std::vector<uint8_t> Wire() {
  auto p = VoicePacket();
  media::GlobalRtpProtocol.Encode(p.get(), nullptr, nullptr);
  return {p->Buffer(), p->Buffer() + p->DatagramLength()};
}

// Header parse into an existing packet object.
void BM_RtpDecode(benchmark::State& state) {
  const std::vector<uint8_t> wire = Wire();
  // The block is allocated and filled once, outside the loop, so only the header parse is timed,
  // not the allocation and copy that BM_RtpReceivePath pays.
  uint8_t* block = media::HeapAlloc(static_cast<uint32_t>(wire.size()));
  std::memcpy(block, wire.data(), wire.size());
  media::BuiltRtpObject p(block, static_cast<uint32_t>(wire.size()), nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(media::GlobalRtpProtocol.Decode(&p, block, static_cast<uint32_t>(wire.size())));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtpDecode);

// What the receive thread pays per datagram: recognise, copy into its own
// heap block, create the packet, decode, and (here) destroy it again.
void BM_RtpReceivePath(benchmark::State& state) {
  const std::vector<uint8_t> wire = Wire();
  const uint32_t n = static_cast<uint32_t>(wire.size());
  for (auto _ : state) {
    if (media::GlobalRtpProtocol.IsMine(wire.data(), n) != 1) state.SkipWithError("not RTP");
    uint8_t* block = media::HeapAlloc(n);
    std::memcpy(block, wire.data(), n);
    // The packet is created over the copied block and destroyed each pass, so its creation and
    // teardown are part of the measured cost.
    media::ProtoObject* p = media::GlobalRtpProtocol.CreatePacket(block, n);
    benchmark::DoNotOptimize(media::GlobalRtpProtocol.Decode(p, block, n));
    media::GlobalRtpProtocol.DestroyPacket(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtpReceivePath);

}  // namespace
