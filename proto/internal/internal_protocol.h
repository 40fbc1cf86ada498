// ServerPool: the internal protocol's client side. It keeps a good list of
// servers in use and a bad list of servers that failed, sends a packet to the
// server chosen for a user (by uin, by address or by a key), waits for the
// framed reply on the same TCP connection and checks it. InternalTransact
// tunnels one UDP signalling datagram in a Message and hands back the body of
// the signalling reply.
//
// Results are the protocol's integers: 0 done, -1 failed, or a server's
// result code. Every failure of sending, receiving, connecting or decoding is
// turned into -1 (and a ProtoLog call); nothing escapes to the caller.
//
// Ownership: the pool owns its receive buffer and, through the entries, one
// CSocketP per server (shared by the copies of an entry that the pick
// operations hand out; a socket closes when its last entry goes). The wait
// clock in the settings is borrowed and must outlive the pool. The pool has
// no lock and no thread: one thread at a time, and RetryBadServers runs only
// when its caller calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/wait_clock.h"
#include "proto/internal/package.h"
#include "proto/internal/sockp.h"

namespace proto::internal {

// One server: dotted IPv4 address, port and its connection. Two entries are
// the same server when address and port are equal.
struct ServerInfo {
  std::string ip;
  uint16_t port = 0;
  std::shared_ptr<CSocketP> sock;

  bool operator==(const ServerInfo& other) const { return ip == other.ip && port == other.port; }
};

// Longest address text a server list may give.
inline constexpr size_t kMaxServerAddress = 63;

// Time-outs and clocks of a ServerPool.
struct ServerPoolSettings {
  int connect_timeout_s = 2;
  int reply_timeout_s = 3;
  int64_t retry_pause_s = 5;
  sys::WaitClock* clock = nullptr;        // null: the steady clock
  std::function<int64_t()> wall_seconds;  // seconds since 1970; null: time()
};

class ServerPool {
 public:
  using Settings = ServerPoolSettings;

  explicit ServerPool(Settings settings = {});
  ~ServerPool() = default;
  ServerPool(const ServerPool&) = delete;
  ServerPool& operator=(const ServerPool&) = delete;

  // Keeps the default port, makes a receive buffer of buffer_size bytes,
  // replaces the good list with the servers of `list` ("ip:port;ip:port"),
  // connecting each. 0 when a server is in use afterwards; -1 otherwise, and
  // for a buffer that cannot hold a packet header.
  int Init(const std::string& list, size_t buffer_size, uint16_t default_port);
  // Appends the servers of `list`; pieces that are not address:port, or whose
  // address is longer than kMaxServerAddress, are skipped. A server whose
  // socket cannot be set up is appended all the same (it fails on use).
  // Answers the size of the good list.
  size_t AddServerList(const std::string& list, int type, int connect);
  // Appends the server at ip (network order); port 0 takes the first good
  // server's port. Answers 0.
  int AddServer(uint32_t ip, uint16_t port, int type, int connect);

  // The good entry key % size, or an empty entry.
  ServerInfo PickByUin(uint32_t key) const;
  // The good entry at ip (network order); an unknown address is added first
  // with the default port. Empty entry when there is none.
  ServerInfo PickByIp(uint32_t ip);
  ServerInfo GetByIndex(size_t index) const;

  // Sends an encoded packet on the entry's connection, reconnecting once when
  // the connection is gone. 0 sent; -1 failed (error text in *error), and the
  // entry moved to the bad list when the reconnect failed too.
  int SendRequest(const ServerInfo& entry, const std::string& packet, std::string* error);
  // Waits for one whole framed reply (each wait bounded by reply_timeout_s)
  // and checks STX, length, ETX and the command range. Answers its length
  // with the reply at the start of ReplyBytes(), or -1 after reconnecting the
  // entry.
  int ReceiveReply(const ServerInfo& entry);
  void MoveToBad(const ServerInfo& entry);
  void MoveToGood(const ServerInfo& entry);
  int Reconnect(const ServerInfo& entry);
  // Tries each bad server once, at most every retry_pause_s: 0 when a round
  // ran, -1 when too early or nothing is bad.
  int RetryBadServers(int64_t now);

  // Request operations. The packet's header holds uin, sequence and command.
  // want_reply false sends the flag as 0 and returns once sent.
  //
  // Tunnel: the reply must be a Message whose body is one signalling datagram
  // (PttHeader and body) of exactly its stated length; *reply_body gets what
  // follows the signalling header.
  int InternalTransact(Message& request, bool want_reply, std::string* reply_body);
  // Package replies: the server's result when not 0, else 0.
  int RequestByUin(Packet& request, bool want_reply);
  int RequestByIp(Packet& request, uint32_t ip, bool want_reply);
  // Server by key; the flag is sent as the caller set it; the reply is
  // decoded into `reply`; answers the reply's first body u32 when not 0.
  // *server_ip gets the chosen server's address (network order).
  int RequestByKey(Packet& request, uint32_t key, Packet& reply, uint32_t* server_ip);
  // Sends without waiting for a reply.
  int PostByUin(Packet& request);
  int PostByIp(Packet& request, uint32_t ip);
  // Server by the u32 after the body's leading u8.
  int PostByBodyKey(Packet& request);
  int PostReportInfo(ReportInfoRequest& request, uint32_t key);
  int PostReportInfoLogged(ReportInfoRequest& request, uint32_t key);
  // Route query; *first gets the reply's first body u32.
  int RouteByIp(RouteRequest& request, uint32_t ip, uint32_t* first);

  static std::string Encode(Packet& packet);

  const std::vector<ServerInfo>& good() const { return good_; }
  const std::vector<ServerInfo>& bad() const { return bad_; }
  const uint8_t* ReplyBytes() const { return buffer_.data(); }

 private:
  sys::WaitClock& clock() const;
  ServerInfo MakeServer(const std::string& ip, uint16_t port, int type, int connect) const;
  // Encodes request (flag cleared unless a reply is wanted) and sends it.
  int Send(const ServerInfo& entry, Packet& request, bool want_reply, std::string* error);
  // Decodes the reply of length `length` from the receive buffer; false when
  // it does not decode.
  template <typename Reply>
  bool DecodeReply(int length, Reply& reply) const;
  uint32_t ReplyFirstWord(int length) const;
  // Reads until `have` reaches `want` bytes within the reply time-out.
  bool Complete(const ServerInfo& entry, size_t& have, size_t want);
  int RefuseReply(const ServerInfo& entry);
  int RequestPackage(const ServerInfo& entry, Packet& request, bool want_reply, bool log_ack);

  Settings settings_;
  std::vector<ServerInfo> good_;
  std::vector<ServerInfo> bad_;
  std::vector<uint8_t> buffer_;
  uint16_t default_port_ = 0;
  int64_t last_retry_ = 0;
  const ServerInfo empty_;
};

}  // namespace proto::internal
