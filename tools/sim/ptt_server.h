// The PTT server side of the local peers: a UDP signalling server that speaks
// the console's framed ptt messages on loopback, for tests and the demo.
//
// It answers pings (session key in ErrMsg with Ret 1, or Ret -4 on request),
// group joins and leaves, single calls and temporary-group / video calls with
// a media address (a video call's that of the video media server, when one is
// set), hang-ups (UserCloseCallRep) and closes of group calls
// (UserCloseGroupCallRep with the gid closed); it pushes partner status, group status, SOS alarms and
// incoming calls to the last client it heard from; and it records every valid
// packet it receives. A loss, when set, loses datagrams both ways, each way
// drawing from its own generator.
// One thread of its own serves the socket; every public method may be called
// from any thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/auto_reset_event.h"
#include "tools/sim/datagram_loss.h"

namespace sim {

// A dotted IPv4 address as the signalling messages carry it (network order:
// the first octet is the value's least significant byte); 0 if it does not parse.
uint32_t MediaIpValue(const std::string& dotted);

struct MediaAddress {
  uint32_t ip = 0;    // MediaIpValue form
  uint32_t port = 0;  // 0: the reply names no media server
};

struct ReceivedPacket {
  sockaddr_in from{};
  uint32_t command = 0;
  uint32_t total_length = 0;  // as the header states it
  uint32_t sequence = 0;
  size_t datagram_size = 0;
  std::string body;  // the bytes behind the 16-byte header
};

// One member entry of a group-status push.
struct MemberStatus {
  uint32_t uin = 0;
  uint32_t status = 0;
  uint32_t gid = 0;
  uint32_t seq = 0;
};

class PttServer {
 public:
  struct Options {
    std::string bind_ip = "127.0.0.1";
    uint16_t port = 22346;  // 0 picks a free port
  };

  explicit PttServer(Options options);
  ~PttServer();
  PttServer(const PttServer&) = delete;
  PttServer& operator=(const PttServer&) = delete;

  // Datagrams received and sent lost as each loss decides (nullptr: none).
  // Borrowed: they outlive the server. Call before Start.
  void SetLoss(DatagramLoss* received, DatagramLoss* sent) {
    received_loss_ = received;
    sent_loss_ = sent;
  }
  // Binds and starts serving; false when the address cannot be bound.
  bool Start();
  void Stop();
  uint16_t port() const { return port_; }
  const std::string& ip() const { return options_.bind_ip; }

  // Behaviour.
  void SetSessionKey(int32_t key);
  // Pings are answered with Ret -4 ("logged in elsewhere") while set.
  void SetLoggedElsewhere(bool on);
  // Records what arrives but answers nothing while set.
  void SetSilent(bool on);
  // A server the client cannot reach (datagrams lost on the way, no error):
  // while set, every datagram that arrives is dropped, neither recorded in
  // Received nor answered nor taken as the last client; Dropped lists them.
  void SetUnreachable(bool on);
  std::vector<ReceivedPacket> Dropped() const;
  // A network that loses a few datagrams of one kind: the next `count`
  // datagrams of `command` that arrive are lost on the way in (listed in
  // Dropped, neither recorded nor answered), and the next `count` answers
  // of command `answer` the server sends are lost on the way out.
  void LoseNextReceived(uint32_t command, size_t count);
  void LoseNextAnswers(uint32_t answer, size_t count);
  // A restart: the server hands out session key `key` from now on and
  // forgets its client and the answers it held back (held no more).
  void Restart(int32_t key);
  void SetGroupMedia(MediaAddress media);
  void SetCallMedia(MediaAddress media);
  // The media server a video call (call type 1) is answered with; while its
  // port is 0, video calls get the call media server like any group call.
  void SetVideoMedia(MediaAddress media);
  // Group id of the next temporary group or video call (then counts up).
  void SetNextTemporaryGroupId(uint32_t gid);
  // Called on the server's thread for each recorded packet, before any answer.
  void SetOnReceive(std::function<void(const ReceivedPacket&)> hook);
  // A slow server: from now on the answers to group joins and leaves, single
  // calls, temporary group / video calls, hang-ups and closes are held back, in order, until
  // ReleaseAnswers sends them. Pings are answered as ever.
  void HoldAnswers();
  // Sends the answers held back, in order, and answers at once again;
  // returns how many were sent.
  size_t ReleaseAnswers();
  // How many answers are held back now.
  size_t HeldAnswers() const;
  // ReleaseAnswers with the newest answer first, as a network that reorders
  // datagrams delivers them.
  size_t ReleaseAnswersNewestFirst();

  // Pushes, to the last client heard from; false when none is known.
  bool Push(uint32_t command, const std::string& body);
  bool PushDatagram(const std::string& bytes);
  bool PushPartnerStatus(uint32_t uin, uint32_t status, uint32_t seq);
  // count: the list's Count field (default: the number of members).
  bool PushGroupStatus(uint32_t seq, const std::vector<MemberStatus>& members,
                       std::optional<uint32_t> count = std::nullopt);
  bool PushSos(uint32_t send_uin, const std::string& send_name, uint32_t lat, uint32_t lon, uint32_t time);
  bool PushIncomingCall(uint32_t caller_uin, MediaAddress media);

  std::vector<ReceivedPacket> Received() const;
  // Waits until at least n packets were recorded; false on time-out.
  bool WaitForReceived(size_t n, std::chrono::milliseconds timeout) const;
  void ClearReceived();
  std::optional<sockaddr_in> LastClient() const;

 private:
  void Serve();
  void Answer(const ReceivedPacket& packet);
  bool SendTo(const sockaddr_in& to, uint32_t command, const std::string& body);
  // Every datagram the server sends goes here; true when sent whole (or lost on the way).
  bool SendBytes(const sockaddr_in& to, const void* data, size_t size);
  // SendTo, or held back while answers are held.
  void SendAnswer(const sockaddr_in& to, uint32_t command, const std::string& body);

  struct HeldAnswer {
    sockaddr_in to{};
    uint32_t command = 0;
    std::string body;
  };

  Options options_;
  DatagramLoss* received_loss_ = nullptr;
  DatagramLoss* sent_loss_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  sys::AutoResetEvent wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedPacket> received_;
  std::optional<sockaddr_in> last_client_;
  std::function<void(const ReceivedPacket&)> on_receive_;
  int32_t session_key_ = 1;
  bool logged_elsewhere_ = false;
  bool silent_ = false;
  bool unreachable_ = false;
  std::vector<ReceivedPacket> dropped_;
  std::map<uint32_t, size_t> lose_received_;  // command -> datagrams still to lose
  std::map<uint32_t, size_t> lose_answers_;   // answer command -> answers still to lose
  MediaAddress group_media_;
  MediaAddress call_media_;
  MediaAddress video_media_;
  uint32_t next_group_id_ = 900001;
  bool hold_answers_ = false;
  std::vector<HeldAnswer> held_answers_;
};

}  // namespace sim
