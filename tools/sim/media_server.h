// A local media server for tests and the demo: the console's peer for media.
//
// It answers every 16-byte media heartbeat (1C .. 1C) with a 20-byte reply
// beginning with 0x1F, unless told to stay silent; sends RTP voice packets with
// the 12-byte talk header extension to a given address; and records every
// datagram it receives. It is written from the wire formats alone and shares no
// code with the console's media engine, so that tests check one against the
// other.
//
// One receive thread per server; every public method may be called from any
// thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

// One RTP voice packet of a talk, as a talking member's client sends it.
struct VoicePacket {
  uint8_t payload_type = 96;  // SILK 8000 Hz
  bool marker = false;        // set on the two end-of-talk packets
  uint16_t sequence = 0;
  uint32_t timestamp = 0;     // wall-clock milliseconds
  uint32_t ssrc = 0;
  uint32_t talker_id = 0;     // extension word 0
  uint32_t peer_id = 0;       // extension word 1: the peer or group id
  uint8_t group_flag = 1;     // extension byte 8
  uint8_t talk_kind = 1;      // low nibble of extension byte 9
  std::vector<uint8_t> payload;
};

// The datagram of a voice packet: RTP version 2, the talk extension (3 words,
// profile bytes from the peer id) and the payload.
std::vector<uint8_t> BuildVoiceDatagram(const VoicePacket& packet);

// The server's answer to a media heartbeat.
std::vector<uint8_t> BuildHeartbeatReply(const uint8_t* heartbeat, size_t length);

// True for a 16-byte media heartbeat (first and last byte 0x1C).
bool IsMediaHeartbeat(const uint8_t* data, size_t length);

struct ReceivedDatagram {
  sockaddr_in source{};
  std::vector<uint8_t> bytes;
};

class MediaServer {
 public:
  // Listens on 127.0.0.1:port (0: a port the system picks).
  explicit MediaServer(uint16_t port = 0);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Binds and starts the receive thread; false when the port cannot be had.
  bool Start();
  void Stop();
  uint16_t Port() const { return port_; }

  // Whether heartbeats are answered (default true).
  void SetAnswerHeartbeats(bool answer) { answer_heartbeats_.store(answer); }

  bool SendVoice(const sockaddr_in& to, const VoicePacket& packet);
  bool SendRaw(const sockaddr_in& to, const uint8_t* data, size_t length);

  std::vector<ReceivedDatagram> Received() const;
  void ClearReceived();
  size_t HeartbeatsReceived() const { return heartbeats_.load(); }
  size_t RepliesSent() const { return replies_.load(); }
  // Waits until at least n datagrams were received; false on time-out.
  bool WaitForReceived(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Loop();

  uint16_t port_;
  std::atomic<int> fd_{-1};
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> answer_heartbeats_{true};
  std::atomic<size_t> heartbeats_{0};
  std::atomic<size_t> replies_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedDatagram> received_;
};

}  // namespace sim
