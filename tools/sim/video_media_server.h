// The demo's video media server: the peer a video call's answer names. It
// answers media heartbeats as every media server does and, once the members
// of the call have answered, sends each answering member's clip as H.264
// video to the console's video stream, paced in real time and looped.
//
// Finding the stream: the console's voice session starts when the PTT
// server answers the call, and its receive-only video stream once a member
// has answered. When neither asks for a port of its own the two share one
// local endpoint, and the stream's heartbeat, the same as the session's,
// then goes out only with the keep-alive's next round. So once the members
// have answered, the video goes, from the server's own port, to the address
// the caller's last heartbeat came from (or, when none came yet, to the next
// one's): the console drops video that no stream takes until its stream is
// open. A stream with an endpoint of its own is heard from an address new to
// the call, and takes the video over. A call's start forgets the last call's
// addresses; heartbeats of other users are answered and otherwise ignored.
//
// Packets are made by the console's own video sender (one per member: its
// extension names the member and the call's group), so that what arrives is
// exactly the wire format the console reads.
//
// A loss, when set, loses datagrams both ways, the video's among them.
//
// One thread serves the socket and sends the frames when they are due; every
// public method may be called from any thread. The server owns its socket,
// its senders and its copies of the clips.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/auto_reset_event.h"
#include "tools/sim/datagram_loss.h"

namespace media {
class SendVideoTransaction;
}

namespace sim {

// What the video server did so far, for tests and the control endpoints.
struct VideoCounts {
  size_t heartbeats = 0;
  size_t frames_sent = 0;     // member frames sent whole
  size_t datagrams_sent = 0;
  size_t frames_refused = 0;  // the sender refused a frame (too big a unit)
};

class VideoMediaServer {
 public:
  VideoMediaServer(std::string bind_ip, uint16_t port);
  ~VideoMediaServer();
  VideoMediaServer(const VideoMediaServer&) = delete;
  VideoMediaServer& operator=(const VideoMediaServer&) = delete;

  // Datagrams lost on the way in as `received` decides and on the way out
  // as `sent` does (nullptr: none). Borrowed: they outlive the server. Call
  // before Start.
  void SetLoss(DatagramLoss* received, DatagramLoss* sent) {
    received_loss_ = received;
    sent_loss_ = sent;
  }
  // Binds (port 0: one the system picks) and starts the thread; false when the
  // port cannot be had.
  bool Start();
  void Stop();
  uint16_t Port() const { return port_; }

  // Time between two frames of a clip (default 100 ms).
  void SetFrameInterval(std::chrono::milliseconds interval);
  // The clip of a member (Annex B access units, starting with a key frame);
  // replaces an earlier one. A member whose clip comes later joins the
  // running call from its clip's start.
  void SetClip(uint32_t member, std::vector<std::vector<uint8_t>> frames);

  // A video call of `user` in group `group` starts: the video of any earlier
  // call stops.
  void BeginCall(uint32_t group, uint32_t user);
  // The members who answered the call: their video starts (see above).
  // Ignored unless `group` is the call's.
  void MembersAnswered(uint32_t group, std::vector<uint32_t> members);
  // The call in `group` ends: no more video. Other groups' ends change nothing.
  void EndCall(uint32_t group);

  // The address the video goes to, while it goes anywhere.
  std::optional<sockaddr_in> StreamAddress() const;
  VideoCounts Counts() const;

 private:
  enum class Phase { kIdle, kRinging, kAnswered, kStreaming };
  struct Sender;

  void Loop();
  void OnDatagram(const uint8_t* data, size_t length, const sockaddr_in& from);
  void SendDueFrames();
  // Sends the members' video to `to` from the clips' starts; under mu_.
  void StreamTo(const sockaddr_in& to);
  // Cuts one frame with the member's sender and sends its packets; under mu_.
  bool SendFrame(Sender& sender, const std::vector<uint8_t>& frame, uint32_t timestamp);
  void Wake() { wake_.Set(); }
  // Every datagram the server sends goes here; true when sent whole (or lost on the way).
  bool Send(const void* data, size_t size, const sockaddr_in& to);

  std::string bind_ip_;
  uint16_t port_;
  DatagramLoss* received_loss_ = nullptr;
  DatagramLoss* sent_loss_ = nullptr;
  int fd_ = -1;
  sys::AutoResetEvent wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  // Call state, clips, senders and counts: under mu_.
  mutable std::mutex mu_;
  std::chrono::milliseconds interval_{100};
  std::map<uint32_t, std::vector<std::vector<uint8_t>>> clips_;
  Phase phase_ = Phase::kIdle;
  uint32_t group_ = 0;
  uint32_t user_ = 0;
  std::vector<uint32_t> members_;
  std::vector<sockaddr_in> heard_;  // the caller's addresses heard during this call
  sockaddr_in last_heard_{};
  sockaddr_in stream_{};
  std::vector<std::unique_ptr<Sender>> senders_;
  std::chrono::steady_clock::time_point next_frame_;
  VideoCounts counts_;
};

}  // namespace sim
