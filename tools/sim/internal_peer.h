// The internal protocol's server side of the local peers: a TCP server on
// loopback that reads framed packets (20-byte header, body, ETX) and answers
// those that ask for a reply, for tests and the demo.
//
// A packet that is a Message tunnelling one signalling datagram is answered
// with a Message holding the signalling reply (a ping gets a PingResponse
// with the session key; a hook may answer the rest). Any other packet is
// answered with a Package carrying the configured result byte and text, or,
// for a RouteRequest (120), a RouteResponse whose first field is that result
// (route queries are answered even though they go out with the flag 0).
// Replies carry the request's uin and sequence and its command plus 1.
//
// Faults for the client's checks: replies split into two pieces, a stall
// after some bytes, a close in the middle of a reply, and a wrong STX, ETX,
// length or command, or bytes beyond the stated length.
//
// One thread of its own serves the listening socket and every connection;
// every public method may be called from any thread. Start again after Stop
// listens on the same port, so that a client can reconnect to it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/auto_reset_event.h"
#include "proto/internal/package.h"

namespace sim {

struct InternalPacket {
  proto::internal::PackageHeader header;
  std::string bytes;  // the whole packet as it arrived
};

class InternalPeer {
 public:
  struct Options {
    std::string bind_ip = "127.0.0.1";
    uint16_t port = 0;  // 0 picks a free port
  };

  // How the next replies go on the wire.
  enum class Corruption {
    kNone,
    kStx,          // first byte not 2
    kEtx,          // last byte not 3
    kLength19,     // packageLength 19, only 19 bytes sent
    kCommandZero,  // command field 0
    kCommand192,   // command field 192
    kExtraBytes,   // two bytes beyond packageLength in the same write
    kHeaderOnly,   // the reply's header alone, packageLength 20, ETX in place of the flag
    kOtherSequence,  // a sequence other than the request's
  };
  struct Shape {
    Corruption corruption = Corruption::kNone;
    size_t split_at = 0;   // >0: send this many bytes, pause, then the rest
    std::chrono::milliseconds split_pause{20};
    std::optional<size_t> stall_after;  // send this many bytes, then nothing
    std::optional<size_t> close_after;  // send this many bytes, then close
    bool reset = false;                 // close with a reset instead of an orderly end
  };

  // Answers a tunnelled signalling datagram (inner command and body) with a
  // whole reply datagram; nullopt lets the peer answer pings itself.
  using TunnelHook = std::function<std::optional<std::string>(uint32_t command, const std::string& body)>;

  explicit InternalPeer(Options options);
  ~InternalPeer();
  InternalPeer(const InternalPeer&) = delete;
  InternalPeer& operator=(const InternalPeer&) = delete;

  // Listens and starts serving; false when the address cannot be bound.
  bool Start();
  // Stops serving and closes the listening socket and every connection.
  void Stop();
  uint16_t port() const { return port_; }

  void SetShape(Shape shape);
  void SetResult(uint8_t result, std::string text);
  void SetSessionKey(int32_t key);
  void SetTunnelHook(TunnelHook hook);

  std::vector<InternalPacket> Received() const;
  bool WaitForReceived(size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted since construction.
  size_t Accepted() const;
  bool WaitForAccepted(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Client {
    int fd = -1;
    std::string in;
  };

  void Serve();
  // Takes whole packets off the client's input; false when it must be dropped.
  bool Consume(Client& client);
  std::string Answer(const InternalPacket& packet);
  std::optional<std::string> AnswerTunnel(const std::string& datagram);
  // Writes a reply in the configured shape; false when the client is closed.
  bool SendShaped(Client& client, std::string reply);
  void CloseClients();

  Options options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  sys::AutoResetEvent wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Client> clients_;  // serving thread only

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<InternalPacket> received_;
  size_t accepted_ = 0;
  Shape shape_;
  uint8_t result_ = 0;
  std::string result_text_ = "ok";
  int32_t session_key_ = 1;
  TunnelHook tunnel_hook_;
};

}  // namespace sim
