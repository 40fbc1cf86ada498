// Fuzz target: received video datagrams. The input is split into datagrams
// (2-byte big-endian length before each); each is decoded as RTP and queued
// for a receive transaction, which reassembles, checks and depacketises them
// into a small frame buffer.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/transport/memorypool.h"
#include "media/transport/rtpprotocol.h"
#include "media/transport/transmittable.h"
#include "media/video/recv_video_transaction.h"
#include "media/video/video_slots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  media::VideoSlots().ClearSlots();
  media::RecvVideoTransaction receiver(0x7F000001, 4000, nullptr, &media::VideoPacketPool, 1);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_port = htons(4000);
  source.sin_addr.s_addr = htonl(0x7F000001);
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t length = std::min<size_t>((data[at] << 8) | data[at + 1], size - at - 2);
    at += 2;
    auto* block = media::HeapAlloc(static_cast<uint32_t>(length == 0 ? 1 : length));
    std::memcpy(block, data + at, length);
    at += length;
    media::ProtoObject* packet = media::GlobalRtpProtocol.CreatePacket(block, static_cast<uint32_t>(length));
    if (packet == nullptr) {
      media::HeapFree(block);
      continue;
    }
    if (media::GlobalRtpProtocol.Decode(packet, block, static_cast<uint32_t>(length)) != 0) {
      media::GlobalRtpProtocol.DestroyPacket(packet);
      continue;
    }
    media::Transmittable* item = media::Transmittable::Received(media::kRtpChannel, source, packet);
    if (receiver.Queue()->IOQueue::Push(item) != 0) media::ReleaseItem(item);
  }
  std::vector<uint8_t> frame(4096);
  for (int i = 0; i < 64; ++i) {
    int64_t ts = -1;
    int32_t a = -1, b = -1;
    int32_t bytes = 0;
    if (receiver.ReadFrame(frame.data(), static_cast<int32_t>(frame.size()), &bytes, &ts, &a, &b) ==
        media::FrameRead::kNothing)
      break;
  }
  return 0;
}
