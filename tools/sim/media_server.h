// A local media server for tests and the demo: the console's peer for media.
//
// It answers every 16-byte media heartbeat (1C .. 1C) with a 20-byte reply
// beginning with 0x1F, unless told to stay silent; sends RTP voice packets with
// the 12-byte talk header extension to a given address; and records every
// datagram it receives. With relaying on it does what a media server does for
// a group or a call: every address that sent it a heartbeat or RTP is a
// member of the session (one session per server port), and each RTP datagram
// a member sends goes on to every other member, from the server's own
// address. The relay can lose, duplicate and reorder what it forwards. It is written from the wire formats alone and shares no
// code with the console's media engine, so that tests check one against the
// other.
//
// A member is forgotten once it has been quiet for longer than
// kMemberQuietLimit: nothing on the wire says that a console's session
// ended, but a session sends its heartbeat at least every 20 s while it
// lasts, and each new session of a console comes from an address of its
// own. Without this a server left running sent every talk to every address
// it had ever heard from.
//
// A loss, when set, loses datagrams both ways, heartbeats and their replies
// among them.
//
// One receive thread per server; every public method may be called from any
// thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/datagram_loss.h"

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

// Impairments of the relay, drawn per relayed datagram from a generator
// seeded with seed, so a run repeats. Percentages 0..100.
struct RelayImpairment {
  int loss_percent = 0;
  int duplicate_percent = 0;
  // Held back and sent after the next relayed datagram (or with the next
  // datagram carrying the marker bit).
  int reorder_percent = 0;
  // Datagrams with the RTP marker bit (the end of a talk) pass unimpaired.
  bool spare_marker = true;
  uint32_t seed = 1;
};

// What the relay did so far.
struct RelayCounts {
  size_t relayed = 0;     // RTP datagrams taken for relaying
  size_t sent = 0;        // datagrams sent to members
  size_t dropped = 0;
  size_t duplicated = 0;
  size_t reordered = 0;
};

struct ReceivedDatagram {
  sockaddr_in source{};
  std::vector<uint8_t> bytes;
};

class MediaServer {
 public:
  using Clock = std::chrono::steady_clock;
  // Three heartbeat rounds of a console's session missed.
  static constexpr std::chrono::seconds kMemberQuietLimit{60};

  // Listens on 127.0.0.1:port (0: a port the system picks).
  explicit MediaServer(uint16_t port = 0);
  // Listens on bind_ip:port instead (dotted IPv4).
  MediaServer(const std::string& bind_ip, uint16_t port);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Where the members' quiet time is read from (default Clock::now); call
  // before Start.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  // Datagrams lost on the way in as `received` decides and on the way out
  // as `sent` does (nullptr: none). Borrowed: they outlive the server. Call
  // before Start.
  void SetLoss(DatagramLoss* received, DatagramLoss* sent) {
    received_loss_ = received;
    sent_loss_ = sent;
  }

  // Binds and starts the receive thread; false when the port cannot be had.
  bool Start();
  void Stop();
  uint16_t Port() const { return port_; }

  // Whether heartbeats are answered (default true).
  void SetAnswerHeartbeats(bool answer) { answer_heartbeats_.store(answer); }

  bool SendVoice(const sockaddr_in& to, const VoicePacket& packet);
  bool SendRaw(const sockaddr_in& to, const uint8_t* data, size_t length);

  // Relaying between members (default off).
  void SetRelay(bool relay) { relay_.store(relay); }
  void SetImpairment(const RelayImpairment& impairment);
  RelayCounts Counts() const;
  // The members not quiet for longer than kMemberQuietLimit, first heard first.
  std::vector<sockaddr_in> Members() const;
  // Whether received datagrams are kept for Received() (default true; a
  // long-running server turns it off).
  void SetKeepReceived(bool keep) { keep_received_.store(keep); }

  std::vector<ReceivedDatagram> Received() const;
  void ClearReceived();
  size_t HeartbeatsReceived() const { return heartbeats_.load(); }
  size_t RepliesSent() const { return replies_.load(); }
  // Waits until at least n datagrams were received; false on time-out.
  bool WaitForReceived(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Member {
    sockaddr_in address{};
    Clock::time_point last_heard;
  };
  static bool Quiet(const Member& member, Clock::time_point now) { return now - member.last_heard > kMemberQuietLimit; }

  void Loop();
  // source was heard now; members quiet for too long are forgotten.
  void NoteMember(const sockaddr_in& source, Clock::time_point now);
  void Relay(const ReceivedDatagram& d);
  void SendToMembers(const std::vector<uint8_t>& bytes, const sockaddr_in& except);

  uint16_t port_;
  std::string bind_ip_ = "127.0.0.1";
  std::atomic<int> fd_{-1};
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> answer_heartbeats_{true};
  std::atomic<size_t> heartbeats_{0};
  std::atomic<size_t> replies_{0};
  std::atomic<bool> relay_{false};
  std::atomic<bool> keep_received_{true};
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  DatagramLoss* received_loss_ = nullptr;
  DatagramLoss* sent_loss_ = nullptr;
  // Members, impairment, its generator state and the held datagram: only
  // the receive thread changes them, under relay_mu_.
  mutable std::mutex relay_mu_;
  std::vector<Member> members_;
  RelayImpairment impairment_;
  uint64_t rng_state_ = 1;
  bool holding_ = false;
  ReceivedDatagram held_;
  RelayCounts counts_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedDatagram> received_;
};

}  // namespace sim
