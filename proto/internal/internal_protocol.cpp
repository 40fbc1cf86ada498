/*
 * ServerPool keeps the TCP servers of the internal protocol in a good list and a bad list, picks
 * one per request (uin or key modulo the good count, or by address), and carries out one exchange
 * on it: encode, send, and, when a reply is wanted, receive a whole reply into its single buffer
 * and check it. A failed send reconnects once and retries; if the reconnect fails the server moves
 * to the bad list unless it is the last good one, and RetryBadServers brings bad servers back.
 * Init must run first: it sizes the receive buffer ReceiveReply needs and fills the good list.
 * Every request shares that buffer, so each reply is decoded before the next request.
 */
#include "proto/internal/internal_protocol.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/sys/udp_socket.h"
#include "proto/byte_buffer.h"
#include "proto/internal/field_codec.h"
#include "proto/internal/proto_log.h"
#include "proto/ptt_header.h"

namespace proto::internal {
namespace {

// Replies carry commands of this range; anything else is not a reply.
constexpr int32_t kFirstReplyCommand = 1;
constexpr int32_t kLastReplyCommand = 191;
// STX and the two length bytes: enough to know how long the reply is.
constexpr size_t kLengthKnown = 3;

// The number is used as in_addr.s_addr, so it is in network order, like the output of IpNumber.
std::string DottedIp(uint32_t ip) {
  in_addr addr{};
  addr.s_addr = ip;
  return sys::FormatIpv4(addr);
}

// Answers 0 for text that does not parse.
uint32_t IpNumber(const std::string& dotted) {
  in_addr addr{};
  return sys::ParseIpv4(dotted, &addr) ? addr.s_addr : 0;
}

// Reads four bytes most significant first: 00 00 01 02 gives 258.
uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// One "address:port" piece of a server list; false when it is not one.
bool ParseServerPiece(const std::string& piece, std::string* ip, uint16_t* port) {
  // The first colon splits the piece; a piece with no colon or an empty address, such as "host" or
  // ":80", is rejected.
  const size_t colon = piece.find(':');
  if (colon == 0 || colon == std::string::npos) return false;
  // An address longer than kMaxServerAddress characters is rejected.
  if (colon > kMaxServerAddress) return false;
  const char* digits = piece.c_str() + colon + 1;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(digits, &end, 10);
  if (end == digits || errno == ERANGE || value < 0 || value > 65535) return false;
  *ip = piece.substr(0, colon);
  *port = static_cast<uint16_t>(value);
  return true;
}

// The reply must echo the request's sequence and carry the next command number: request command 20
// expects 21.
bool HeadersMatch(const PackageHeader& request, const PackageHeader& reply) {
  return reply.sequence == request.sequence && reply.command == request.command + 1;
}

}  // namespace

ServerPool::ServerPool(Settings settings) : settings_(std::move(settings)) {
  // wall_seconds, when set, replaces the system clock, so the first retry round comes no sooner
  // than retry_pause_s after construction.
  last_retry_ = settings_.wall_seconds ? settings_.wall_seconds() : static_cast<int64_t>(std::time(nullptr));
}

sys::WaitClock& ServerPool::clock() const {
  return settings_.clock != nullptr ? *settings_.clock : sys::SteadyWaitClock();
}

int ServerPool::Init(const std::string& list, size_t buffer_size, uint16_t default_port) {
  default_port_ = default_port;
  good_.clear();
  // A buffer smaller than the package header could never hold a reply, so the buffer is emptied
  // and ReceiveReply refuses every call.
  if (buffer_size < kPackageHeaderSize) {
    buffer_.clear();
    return -1;
  }
  buffer_.assign(buffer_size, 0);
  // Init servers are always stream sockets that connect at once; -1 is answered when no piece of
  // the list gave a server.
  AddServerList(list, SOCK_STREAM, 1);
  return good_.empty() ? -1 : 0;
}

ServerInfo ServerPool::MakeServer(const std::string& ip, uint16_t port, int type, int connect) const {
  ServerInfo entry{ip, port, std::make_shared<CSocketP>(clock())};
  entry.sock->create(AF_INET, type);
  // Only a stream socket with connect 1 connects here, with connect_timeout_s; the non-blocking
  // mode is set after the connect.
  if (type == SOCK_STREAM && connect == 1) entry.sock->connect(ip, port, settings_.connect_timeout_s);
  entry.sock->set_nonblock();
  return entry;
}

size_t ServerPool::AddServerList(const std::string& list, int type, int connect) {
  size_t start = 0;
  // The <= test visits the piece after a trailing ';' too; empty pieces are skipped, so
  // "a:1;;b:2;" yields two servers.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string piece = list.substr(start, end - start);
    start = end + 1;
    std::string ip;
    uint16_t port = 0;
    if (piece.empty() || !ParseServerPiece(piece, &ip, &port)) continue;
    // A fresh socket object is set first, so the entry still holds a non-null socket when
    // MakeServer throws.
    ServerInfo entry{ip, port, std::make_shared<CSocketP>(clock())};
    try {
      entry = MakeServer(ip, port, type, connect);
    } catch (const std::exception&) {
      // Kept all the same: a server that is down now fails on use and moves
      // to the bad list from where retries bring it back.
    }
    good_.push_back(entry);
  }
  // Answers the size of the whole good list, not how many servers this call added.
  return good_.size();
}

int ServerPool::AddServer(uint32_t ip, uint16_t port, int type, int connect) {
  std::printf("add server\r\n");
  // Port 0 borrows the port of the first good server; with no good server it stays 0.
  if (port == 0) {
    if (!good_.empty()) {
      port = good_.front().port;
    } else {
      std::printf("current no server\r\n");
    }
  }
  const std::string dotted = DottedIp(ip);
  ServerInfo entry{dotted, port, std::make_shared<CSocketP>(clock())};
  try {
    entry = MakeServer(dotted, port, type, connect);
    std::printf("dynamic add server ip:%s, port:%d, iRet:%d\r\n", dotted.c_str(), port, -1);
  } catch (const std::exception& e) {
    std::printf("catch exception dynamic add server ip:%s, port:%d, iRet:%d,%s\r\n", dotted.c_str(), port, -1,
                e.what());
  }
  // The entry is listed even when creation or connection threw, and 0 is answered either way.
  good_.push_back(entry);
  return 0;
}

ServerInfo ServerPool::PickByUin(uint32_t key) const {
  if (good_.empty()) return empty_;
  // Three good servers and key 10 pick index 1; the pick for a key shifts whenever the good list
  // changes size.
  return good_[key % good_.size()];
}

ServerInfo ServerPool::PickByIp(uint32_t ip) {
  if (good_.empty()) return empty_;
  const std::string dotted = DottedIp(ip);
  // Matches on the dotted address text only, never on the port.
  auto find = [&] { return std::find_if(good_.begin(), good_.end(), [&](const ServerInfo& s) { return s.ip == dotted; }); };
  auto it = find();
  if (it == good_.end()) {
    std::printf("111.ip:%u not found\r\n", ip);
    // An unknown address is added on the fly with the port given to Init, then searched for again.
    AddServer(ip, default_port_, SOCK_STREAM, 1);
    it = find();
  }
  return it != good_.end() ? *it : empty_;
}

ServerInfo ServerPool::GetByIndex(size_t index) const { return index < good_.size() ? good_[index] : empty_; }

int ServerPool::SendRequest(const ServerInfo& entry, const std::string& packet, std::string* error) {
  auto attempt = [&]() -> bool {
    try {
      // A failed test_read is turned into an exception so it takes the same error path as a failed
      // send.
      if (!entry.sock->test_read()) throw CProtocolException("proto/internal/internal_protocol.cpp", __LINE__, "test_read Fail");
      entry.sock->send(packet.data(), packet.size(), 0);
      return true;
    } catch (const std::exception& e) {
      if (error != nullptr) *error = e.what();
    } catch (...) {
      if (error != nullptr) *error = "Unknow Exception!";
    }
    return false;
  };
  // At most two attempts: after a failure the same socket is reconnected and the packet sent
  // again; if the reconnect fails the server leaves the good list.
  if (entry.sock == nullptr) return -1;
  if (attempt()) return 0;
  if (Reconnect(entry) != 0) {
    MoveToBad(entry);
    return -1;
  }
  return attempt() ? 0 : -1;
}

// Every refused reply resets the connection, so the next request starts on a fresh one.
int ServerPool::RefuseReply(const ServerInfo& entry) {
  Reconnect(entry);
  return -1;
}

// have counts the bytes already in buffer_; exactly want - have more are read, and anything short
// answers false.
bool ServerPool::Complete(const ServerInfo& entry, size_t& have, size_t want) {
  if (have >= want) return true;
  long n = entry.sock->receive_n(buffer_.data() + have, want - have, settings_.reply_timeout_s, 0);
  if (n != static_cast<long>(want - have)) return false;
  have = want;
  return true;
}

int ServerPool::ReceiveReply(const ServerInfo& entry) {
  if (entry.sock == nullptr || buffer_.size() < kPackageHeaderSize) return -1;
  // Zeroed so no byte of an earlier reply stays behind a shorter new one.
  std::fill(buffer_.begin(), buffer_.end(), 0);
  try {
    long n = entry.sock->receive_timeout(buffer_.data(), buffer_.size(), settings_.reply_timeout_s, 0);
    if (n <= 0) return RefuseReply(entry);
    size_t have = static_cast<size_t>(n);
    std::printf("recvlen:%d\n", static_cast<int>(n));
    // A reply is judged only once it is whole: first enough to know its
    // length, then the rest.
    if (!Complete(entry, have, kLengthKnown)) return RefuseReply(entry);
    // Bytes 1 and 2 hold the whole reply's length, counting STX and ETX: 0x00 0x40 means 64 bytes.
    const size_t length = static_cast<size_t>(buffer_[1]) << 8 | buffer_[2];
    if (length > buffer_.size() || length < kPackageHeaderSize) return RefuseReply(entry);
    // A first read that ran past the stated length is refused like a malformed reply.
    if (have > length) return RefuseReply(entry);
    if (!Complete(entry, have, length)) return RefuseReply(entry);
    // The command is a big-endian u32 at offset 11 of the header.
    const int32_t command = static_cast<int32_t>(BigEndian32(&buffer_[11]));
    if (buffer_[0] != kStx || buffer_[length - 1] != kEtx || command < kFirstReplyCommand ||
        command > kLastReplyCommand) {
      return RefuseReply(entry);
    }
    return static_cast<int>(length);
  } catch (const std::exception&) {
    // A receive the system failed is a failed reply like any other.
    return RefuseReply(entry);
  }
}

void ServerPool::MoveToBad(const ServerInfo& entry) {
  // The last good server is never moved out, so once Init has succeeded PickByUin always finds
  // one.
  if (good_.size() < 2) return;
  // Both lists are searched by ServerInfo equality, so an entry appears at most once in each.
  if (std::find(bad_.begin(), bad_.end(), entry) == bad_.end()) {
    bad_.push_back(entry);
    PROTO_LOG(3, "MOVE Svr[%s] Port[%d] TO BAD LIST", entry.ip.c_str(), entry.port);
  }
  auto it = std::find(good_.begin(), good_.end(), entry);
  if (it != good_.end()) {
    good_.erase(it);
    PROTO_LOG(3, "MOVE Svr[%s] Port[%d] FROM GOOD TO BAD LIST", entry.ip.c_str(), entry.port);
  }
}

void ServerPool::MoveToGood(const ServerInfo& entry) {
  if (std::find(good_.begin(), good_.end(), entry) == good_.end()) {
    good_.push_back(entry);
    PROTO_LOG(3, "MOVE Svr[%s] Port[%d] TO GOOD LIST", entry.ip.c_str(), entry.port);
  }
  auto it = std::find(bad_.begin(), bad_.end(), entry);
  if (it != bad_.end()) {
    bad_.erase(it);
    PROTO_LOG(3, "MOVE Svr[%s] Port[%d] FROM BAD TO GOOD LIST", entry.ip.c_str(), entry.port);
  }
}

int ServerPool::Reconnect(const ServerInfo& entry) {
  if (entry.sock == nullptr) return -1;
  try {
    // The socket object is reused in place, so every ServerInfo copy sharing it sees the new
    // connection.
    entry.sock->close();
    entry.sock->create(AF_INET, SOCK_STREAM);
    entry.sock->connect(entry.ip, entry.port, settings_.connect_timeout_s);
    entry.sock->set_nonblock();
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

int ServerPool::RetryBadServers(int64_t now) {
  // Runs at most once per retry_pause_s seconds; -1 is also answered when the bad list is empty,
  // and last_retry_ stays as it was.
  if (now - last_retry_ < settings_.retry_pause_s || bad_.empty()) return -1;
  // Iterates over a copy because MoveToGood erases from bad_ inside the loop.
  const std::vector<ServerInfo> round = bad_;
  for (const ServerInfo& entry : round) {
    if (Reconnect(entry) == 0) MoveToGood(entry);
  }
  last_retry_ = now;
  return 0;
}

std::string ServerPool::Encode(Packet& packet) {
  std::string out;
  packet.encode(out);
  return out;
}

int ServerPool::Send(const ServerInfo& entry, Packet& request, bool want_reply, std::string* error) {
  // A request that expects no reply goes out with flag 0, changing the caller's packet.
  if (!want_reply) request.header.flag = 0;
  return SendRequest(entry, Encode(request), error);
}

template <typename Reply>
bool ServerPool::DecodeReply(int length, Reply& reply) const {
  // Decoding works on a copy of the reply's bytes, because decode erases what it reads.
  std::string in(reinterpret_cast<const char*>(buffer_.data()), static_cast<size_t>(length));
  try {
    reply.decode(in);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

uint32_t ServerPool::ReplyFirstWord(int length) const {
  // The first u32 of the body, right behind the header; 0 when the reply is too short to hold one.
  if (static_cast<size_t>(length) < kPackageHeaderSize + 4) return 0;
  return BigEndian32(&buffer_[kPackageHeaderSize]);
}

int ServerPool::InternalTransact(Message& request, bool want_reply, std::string* reply_body) {
  // This path checks the inner PttHeader of the reply, not its sequence and command.
  const ServerInfo entry = PickByUin(request.header.uin);
  if (entry.sock == nullptr) return -1;
  std::string error;
  if (Send(entry, request, want_reply, &error) != 0) return -1;
  if (!want_reply) return 0;
  const int length = ReceiveReply(entry);
  if (length < 0) return -1;
  Message reply;
  if (!DecodeReply(length, reply)) return -1;

  ByteBuffer datagram;
  datagram.Append(reply.body.data(), static_cast<uint32_t>(reply.body.size()));
  PttHeader inner;
  if (!inner.Parse(datagram)) return -1;
  // The inner header must state exactly the datagram the envelope carries.
  if (inner.TotalLength != reply.body.size()) return -1;
  if (reply_body != nullptr) *reply_body = reply.body.substr(inner.HeaderLength);
  return 0;
}

int ServerPool::RequestPackage(const ServerInfo& entry, Packet& request, bool want_reply, bool log_failures) {
  const PackageHeader& h = request.header;
  std::string error;
  if (Send(entry, request, want_reply, &error) != 0) {
    if (log_failures) {
      PROTO_LOG(0, "UIN[%d] SEND TO SERVER[%s] PORT[%d] RESULT[%d] MSG[%s]", static_cast<int>(h.uin),
                entry.ip.c_str(), entry.port, -1, error.c_str());
    }
    return -1;
  }
  if (!want_reply) return 0;
  const int length = ReceiveReply(entry);
  if (length < 0) {
    if (log_failures) {
      PROTO_LOG(0, "UIN[%d] RECV FROM SERVER[%s] PORT[%d] RESULT[%d]", static_cast<int>(h.uin), entry.ip.c_str(),
                entry.port, -1);
    }
    return -1;
  }
  Package reply;
  if (!DecodeReply(length, reply)) return -1;
  if (!HeadersMatch(h, reply.header)) {
    if (log_failures) {
      PROTO_LOG(0, "UIN[%d] ACK FROM SERVER[%s] PORT[%d] RESULT[%d:%d:%d:%d] MSG[%s]", static_cast<int>(h.uin),
                entry.ip.c_str(), entry.port, static_cast<int>(reply.header.sequence),
                static_cast<int>(h.sequence), static_cast<int>(reply.header.command),
                static_cast<int>(h.command + 1), error.c_str());
    }
    return -1;
  }
  // A matched reply with a non-zero result passes the server's code back as the return value.
  if (reply.result != 0) {
    PROTO_LOG(0, "UIN[%d] FAIL RESULT[%d] MSG[%s]", static_cast<int>(h.uin), reply.result, reply.message.c_str());
    return reply.result;
  }
  return 0;
}

int ServerPool::RequestByUin(Packet& request, bool want_reply) {
  const ServerInfo entry = PickByUin(request.header.uin);
  if (entry.sock == nullptr) return -1;
  // Failures on this path are not logged, unlike RequestByIp.
  return RequestPackage(entry, request, want_reply, /*log_failures=*/false);
}

int ServerPool::RequestByIp(Packet& request, uint32_t ip, bool want_reply) {
  const ServerInfo entry = PickByIp(ip);
  if (entry.sock == nullptr) {
    PROTO_LOG(0, "UIN[%d] IP:%u GETSERVER FAIL", static_cast<int>(request.header.uin), ip);
    return -1;
  }
  return RequestPackage(entry, request, want_reply, /*log_failures=*/true);
}

int ServerPool::RequestByKey(Packet& request, uint32_t key, Packet& reply, uint32_t* server_ip) {
  const PackageHeader& h = request.header;
  const ServerInfo entry = PickByUin(key);
  if (entry.sock == nullptr) {
    PROTO_LOG(0, "UIN[%d] gid:%u GETSERVER FAIL", static_cast<int>(h.uin), key);
    return -1;
  }
  if (server_ip != nullptr) *server_ip = IpNumber(entry.ip);
  std::string error;
  if (SendRequest(entry, Encode(request), &error) != 0) {
    PROTO_LOG(0, "UIN[%d] SEND TO SERVER[%s] PORT[%d] RESULT[%d] MSG[%s]", static_cast<int>(h.uin),
              entry.ip.c_str(), entry.port, -1, error.c_str());
    return -1;
  }
  // Unlike the other request paths this one keeps the caller's flag; with flag 0 no reply is read.
  if (h.flag == 0) return 0;
  const int length = ReceiveReply(entry);
  if (length < 0) {
    PROTO_LOG(0, "UIN[%d] RECV FROM SERVER[%s] PORT[%d] RESULT[%d]", static_cast<int>(h.uin), entry.ip.c_str(),
              entry.port, -1);
    return -1;
  }
  if (!DecodeReply(length, reply)) {
    PROTO_LOG(0, "UIN[%d] RECV ACK FROM SERVER[%s] PORT[%d] PARSE FAIL", static_cast<int>(h.uin),
              entry.ip.c_str(), entry.port);
    return -1;
  }
  if (!HeadersMatch(h, reply.header)) return -1;
  // The result is read as the body's first u32 in the raw buffer, not from a decoded field of
  // reply.
  const uint32_t result = ReplyFirstWord(length);
  if (result != 0) {
    PROTO_LOG(0, "UIN[%d] FAIL RESULT[%d] ", static_cast<int>(h.uin), static_cast<int>(result));
    return static_cast<int>(result);
  }
  return 0;
}

int ServerPool::PostByUin(Packet& request) {
  const ServerInfo entry = PickByUin(request.header.uin);
  if (entry.sock == nullptr) {
    PROTO_LOG(0, "UIN[%u] GETSERVER FAIL", request.header.uin);
    return -1;
  }
  return RequestPackage(entry, request, /*want_reply=*/false, /*log_failures=*/true);
}

int ServerPool::PostByIp(Packet& request, uint32_t ip) {
  const ServerInfo entry = PickByIp(ip);
  if (entry.sock == nullptr) {
    PROTO_LOG(0, "UIN[%d] IP:%u GETSERVER FAIL", static_cast<int>(request.header.uin), ip);
    return -1;
  }
  return RequestPackage(entry, request, /*want_reply=*/false, /*log_failures=*/true);
}

int ServerPool::PostByBodyKey(Packet& request) {
  // Always sent without waiting for a reply.
  request.header.flag = 0;
  const std::string packet = Encode(request);
  // The key is the u32 behind the body's leading u8.
  if (packet.size() < kPackageHeaderSize + 5) return -1;
  // The key sits at offset kPackageHeaderSize + 1 of the encoded packet: body bytes 07 00 00 00 2A
  // give key 42.
  const uint32_t key = BigEndian32(reinterpret_cast<const uint8_t*>(packet.data()) + kPackageHeaderSize + 1);
  const ServerInfo entry = PickByUin(key);
  if (entry.sock == nullptr) return -1;
  std::string error;
  return SendRequest(entry, packet, &error);
}

int ServerPool::PostReportInfo(ReportInfoRequest& request, uint32_t key) {
  const ServerInfo entry = PickByUin(key);
  if (entry.sock == nullptr) {
    PROTO_LOG(0, "UIN[%d] REPORT INFO GETSERVER FAIL", static_cast<int>(request.header.uin));
    return -1;
  }
  // The same path as PostReportInfoLogged, with failure logs switched off.
  return RequestPackage(entry, request, /*want_reply=*/false, /*log_failures=*/false);
}

int ServerPool::PostReportInfoLogged(ReportInfoRequest& request, uint32_t key) {
  const ServerInfo entry = PickByUin(key);
  if (entry.sock == nullptr) {
    PROTO_LOG(0, "UIN[%d] REPORT INFO GETSERVER FAIL", static_cast<int>(request.header.uin));
    return -1;
  }
  return RequestPackage(entry, request, /*want_reply=*/false, /*log_failures=*/true);
}

int ServerPool::RouteByIp(RouteRequest& request, uint32_t ip, uint32_t* first) {
  const PackageHeader& h = request.header;
  const ServerInfo entry = PickByIp(ip);
  if (entry.sock == nullptr) {
    PROTO_LOG(0, "UIN[%d] REPORT INFO GETSERVER FAIL", static_cast<int>(h.uin));
    return -1;
  }
  std::string error;
  // Send clears the flag, yet a reply is still awaited and checked below.
  if (Send(entry, request, /*want_reply=*/false, &error) != 0) {
    PROTO_LOG(0, "UIN[%d] SEND TO SERVER[%s] PORT[%d] RESULT[%d] MSG[%s]", static_cast<int>(h.uin),
              entry.ip.c_str(), entry.port, -1, error.c_str());
    return -1;
  }
  const int length = ReceiveReply(entry);
  if (length < 0) {
    PROTO_LOG(0, "UIN[%d] RECV FROM SERVER[%s] PORT[%d] RESULT[%d]", static_cast<int>(h.uin), entry.ip.c_str(),
              entry.port, -1);
    return -1;
  }
  RouteResponse reply;
  if (!DecodeReply(length, reply) || !HeadersMatch(h, reply.header)) return -1;
  // Only field1 of the route answer is passed out.
  if (first != nullptr) *first = reply.field1;
  return 0;
}

}  // namespace proto::internal
