// Helpers shared by the video tests and benchmarks: packets as they travel
// between a video sender and a receive transaction, without sockets or over
// a loopback socket standing for the media server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "media/transport/rtpobject.h"
#include "media/transport/rtpprotocol.h"
#include "media/transport/transmittable.h"
#include "media/transport/udpendpoint.h"
#include "media/video/recv_video_transaction.h"
#include "media/video/send_video_transaction.h"

namespace video_test {

inline constexpr uint32_t kServerAddress = 0x7F000001;  // 127.0.0.1
inline constexpr uint16_t kServerPort = 40000;

using Datagram = std::vector<uint8_t>;

// The wire form of every packet the sender queued (the queue is emptied).
inline std::vector<Datagram> TakeDatagrams(media::SendVideoTransaction& sender) {
  std::vector<Datagram> out;
  while (media::Transmittable* item = sender.Queue()->Pop()) {
    auto* rtp = dynamic_cast<media::RTPObject*>(item->Packet());
    // As the endpoint does: the header goes in front of the payload, in the
    // packet's own buffer.
    if (media::GlobalRtpProtocol.Encode(rtp, nullptr, nullptr) == 0) {
      out.emplace_back(rtp->Buffer(), rtp->Buffer() + rtp->DatagramLength());
    }
    media::ReleaseItem(item);
  }
  return out;
}

// Sends each frame of a stream through sender, hands its datagrams to deliver,
// and waits (wait: the test's loop, answering whether done() came true) until
// shown() counts that frame's picture.
template <typename Deliver, typename Wait, typename Shown>
void SendFramesAndAwaitEach(media::SendVideoTransaction& sender, const std::vector<Datagram>& frames,
                            Deliver deliver, Wait wait, Shown shown) {
  for (size_t f = 0; f < frames.size(); ++f) {
    const uint32_t ts = 40;
    ASSERT_EQ(sender.SendFrame(frames[f].data(), static_cast<int32_t>(frames[f].size()), &ts, nullptr, nullptr), 0);
    for (const auto& d : TakeDatagrams(sender)) deliver(d);
    ASSERT_TRUE(wait([&] { return shown() == f + 1; })) << f;
  }
}

// A datagram made by hand: RTP header with the five-word video extension.
struct PacketSpec {
  uint16_t sequence = 0;
  int marker = 0;
  uint32_t source = 1;        // extension word 0
  std::vector<uint8_t> payload;
  uint8_t payload_type = 102;
  int extension_words = 5;    // 0: no extension
  uint32_t timestamp = 1000;
  uint32_t value_a = 0;
  uint32_t value_b = 0;
};

inline Datagram BuildDatagram(const PacketSpec& p) {
  Datagram d;
  auto put16 = [&](uint16_t v) { d.push_back(v >> 8); d.push_back(v & 0xFF); };
  auto put32 = [&](uint32_t v) { put16(v >> 16); put16(v & 0xFFFF); };
  d.push_back(static_cast<uint8_t>(0x80 | (p.extension_words > 0 ? 0x10 : 0)));
  d.push_back(static_cast<uint8_t>((p.marker ? 0x80 : 0) | p.payload_type));
  put16(p.sequence);
  put32(p.timestamp);
  put32(1234);
  if (p.extension_words > 0) {
    put16(0);
    put16(static_cast<uint16_t>(p.extension_words));
    const uint32_t words[5] = {p.source, 99, 0, p.value_a, p.value_b};
    for (int i = 0; i < p.extension_words; ++i) put32(i < 5 ? words[i] : 0);
  }
  d.insert(d.end(), p.payload.begin(), p.payload.end());
  return d;
}

// Hands a datagram to the receive transaction's queue as the endpoint would,
// but past the jitter buffer (the queue proper), so tests see exact orders;
// through_jitter: the endpoint's whole way, the jitter buffer's included.
inline void Deliver(media::RecvVideoTransaction& receiver, const Datagram& d, bool through_jitter = false) {
  auto* block = static_cast<uint8_t*>(media::HeapAlloc(static_cast<uint32_t>(d.size())));
  std::memcpy(block, d.data(), d.size());
  media::ProtoObject* packet = media::GlobalRtpProtocol.CreatePacket(block, static_cast<uint32_t>(d.size()));
  ASSERT_EQ(media::GlobalRtpProtocol.Decode(packet, block, static_cast<uint32_t>(d.size())), 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_port = htons(kServerPort);
  source.sin_addr.s_addr = htonl(kServerAddress);
  media::Transmittable* item = media::Transmittable::Received(media::kRtpChannel, source, packet);
  ASSERT_EQ(through_jitter ? receiver.Queue()->Push(item) : receiver.Queue()->IOQueue::Push(item), 0);
}

// The media server's side: one UDP socket on loopback from which every
// sender's packets go out, as from the server's one address and port.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A stream that never shows up ends the wait instead of hanging it.
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~LoopbackServer() { close(fd_); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  uint16_t Port() const { return port_; }

  // Learns the stream's port from a first datagram it sends.
  bool LearnClient(media::UdpEndPoint* endpoint) {
    const uint8_t probe[4] = {1, 2, 3, 4};
    endpoint->SendTo(INADDR_LOOPBACK, port_, probe, sizeof(probe));
    return AwaitClient();
  }
  // Learns the stream's port from whatever datagram arrives first (the
  // stream's heartbeat, when it lives in another process).
  bool AwaitClient() {
    uint8_t buf[64];
    socklen_t len = sizeof(client_);
    return recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&client_), &len) > 0;
  }
  void Send(const Datagram& d) {
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client_), sizeof(client_));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in client_{};
};

}  // namespace video_test
