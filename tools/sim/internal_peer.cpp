/*
 * Plays the far end of the framed internal TCP protocol for tests. Serve polls a wake event, the
 * listener and every client on one thread, and Consume cuts each client's bytes into length-framed
 * packets, records them and answers flagged ones and route queries. Answer passes a tunnelled
 * signalling datagram to the hook or the built-in ping answer; otherwise it builds a route or
 * result reply from the set result. SendShaped then damages, cuts, splits or stalls that reply as
 * the current Shape asks. Settings and the received record share mu_, and cv_ wakes the Wait
 * methods.
 */
#include "tools/sim/internal_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/sys/tcp_socket.h"
#include "platform/sys/udp_socket.h"
#include "proto/byte_buffer.h"
#include "proto/internal/field_codec.h"
#include "proto/protocal_msg.pb.h"
#include "proto/ptt_command.h"
#include "proto/ptt_header.h"

namespace sim {
namespace {

using proto::internal::kEtx;
using proto::internal::kPackageHeaderSize;
using proto::internal::kStx;

constexpr size_t kMaxPacket = 65535;
// Packets with this command are answered even when their flag is 0 (see Consume), and get a
// RouteResponse from Answer.
constexpr uint32_t kRouteRequestCommand = 120;

// Builds a signalling datagram: a PttHeader whose TotalLength counts header plus body, followed by
// the body bytes.
std::string Datagram(uint32_t command, const std::string& body) {
  proto::PttHeader header;
  header.TotalLength = static_cast<uint32_t>(proto::kPttHeaderSize + body.size());
  header.HeaderLength = proto::kPttHeaderSize;
  header.Command = command;
  proto::ByteBuffer out;
  header.Serialize(out);
  out.Append(body.data(), static_cast<uint32_t>(body.size()));
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Size());
}

// The Message a tunnel request carries, when the packet is one: a header,
// a u32-prefixed body that is one whole signalling datagram, and the ETX.
std::optional<std::string> TunnelledDatagram(const std::string& packet) {
  // decode consumes what it reads from its argument, so a copy is decoded and what it leaves
  // behind is checked below.
  std::string in = packet;
  proto::internal::Message message;
  try {
    message.decode(in);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Only a packet whose decode leaves exactly one byte (the ETX) and whose header length equals
  // the whole packet counts as a tunnel.
  if (in.size() != 1 || message.header.packageLength != packet.size()) return std::nullopt;
  proto::ByteBuffer buffer;
  buffer.Append(message.body.data(), static_cast<uint32_t>(message.body.size()));
  proto::PttHeader header;
  // The body must itself parse as a PttHeader whose TotalLength equals the body size, i.e. exactly
  // one whole datagram.
  if (!header.Parse(buffer) || header.TotalLength != message.body.size()) return std::nullopt;
  return message.body;
}

void PutBigEndian32(std::string& bytes, size_t at, uint32_t v) {
  // Writes v most significant byte first over four existing bytes; e.g. 192 at 11 sets bytes 11 to
  // 14 to 0, 0, 0, 192.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// Waits up to 100 ms for room whenever the socket would block; any other error gives up, leaving
// the rest unsent.
void SendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    long n = sys::SendSome(fd, data, length, 0);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      sys::PollFor(fd, POLLOUT, std::chrono::milliseconds(100));
      continue;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

}  // namespace

InternalPeer::InternalPeer(Options options) : options_(std::move(options)) {}

InternalPeer::~InternalPeer() { Stop(); }

bool InternalPeer::Start() {
  if (thread_.joinable()) return true;
  // After a stop the peer comes back where clients knew it.
  const uint16_t port = port_ != 0 ? port_ : options_.port;
  listen_fd_ = sys::ListenTcp(options_.bind_ip, port, 16);
  if (listen_fd_ < 0) return false;
  port_ = sys::LocalPort(listen_fd_);
  stop_ = false;
  wake_.Wait(std::chrono::milliseconds(0));  // drop a stop signal left from before
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void InternalPeer::Stop() {
  if (thread_.joinable()) {
    stop_ = true;
    wake_.Set();
    thread_.join();
  }
  CloseClients();
  sys::CloseSocket(listen_fd_);
  listen_fd_ = -1;
}

void InternalPeer::CloseClients() {
  // clients_ is used by the serving thread without mu_; Stop calls this only after joining that
  // thread.
  for (Client& c : clients_) sys::CloseSocket(c.fd);
  clients_.clear();
}

// The setters take mu_ because the serving thread reads these values while answering; each reply
// uses the values current when it is built.
void InternalPeer::SetShape(Shape shape) {
  std::lock_guard<std::mutex> lock(mu_);
  shape_ = shape;
}

void InternalPeer::SetResult(uint8_t result, std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  result_ = result;
  result_text_ = std::move(text);
}

void InternalPeer::SetSessionKey(int32_t key) {
  std::lock_guard<std::mutex> lock(mu_);
  session_key_ = key;
}

void InternalPeer::SetTunnelHook(TunnelHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  tunnel_hook_ = std::move(hook);
}

std::vector<InternalPacket> InternalPeer::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

// Consume notifies cv_ after each recorded packet; false when the timeout passes before n packets
// have arrived.
bool InternalPeer::WaitForReceived(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

bool InternalPeer::WaitForAccepted(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return accepted_ >= n; });
}

size_t InternalPeer::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

void InternalPeer::Serve() {
  while (!stop_) {
    // The poll set is rebuilt every turn: index 0 is the wake event, 1 the listener, and from 2 on
    // the clients in clients_ order, which the read loop relies on.
    std::vector<pollfd> fds;
    fds.push_back({wake_.Fd(), POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 1000) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) continue;  // stop_ is checked at the top
    if (fds[1].revents & POLLIN) {
      // Takes every waiting connection in one turn; a client accepted now has no poll entry until
      // the next turn.
      for (int fd; (fd = sys::AcceptTcp(listen_fd_)) >= 0;) {
        clients_.push_back({fd, {}});
        std::lock_guard<std::mutex> lock(mu_);
        ++accepted_;
      }
      cv_.notify_all();
    }
    std::vector<Client> keep;
    for (size_t i = 0; i < clients_.size(); ++i) {
      Client& c = clients_[i];
      bool open = true;
      // Clients accepted this turn lie past the poll set, so they are kept unread until the next
      // turn.
      if (i + 2 < fds.size() && fds[i + 2].revents != 0) {
        char buf[4096];
        long n = sys::ReceiveSome(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.in.append(buf, static_cast<size_t>(n));
          open = Consume(c);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          open = false;
        }
      }
      if (open) {
        keep.push_back(c);
      } else {
        sys::CloseSocket(c.fd);
      }
    }
    // Closed clients drop out because the list is rebuilt from the kept ones.
    clients_ = std::move(keep);
  }
}

bool InternalPeer::Consume(Client& client) {
  // A frame opens with the STX byte and a 16-bit big-endian length of the whole packet, so three
  // bytes are enough to learn its size; e.g. 02 00 30 announces 48 bytes.
  while (client.in.size() >= 3) {
    const size_t length = static_cast<uint8_t>(client.in[1]) << 8 | static_cast<uint8_t>(client.in[2]);
    // A wrong first byte, or a length too short for a header plus one byte, returns false and the
    // connection closes.
    if (static_cast<uint8_t>(client.in[0]) != kStx || length < kPackageHeaderSize + 1) return false;
    // An incomplete packet stays in client.in until more bytes arrive.
    if (client.in.size() < length) return true;
    InternalPacket packet;
    packet.bytes = client.in.substr(0, length);
    client.in.erase(0, length);
    std::string header_bytes = packet.bytes;
    packet.header.decode(header_bytes);
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(packet);
    }
    cv_.notify_all();
    // Route queries go out with the flag 0 and are answered all the same.
    const bool answer = packet.header.flag == 1 || packet.header.command == kRouteRequestCommand;
    // A failed or deliberately closing send returns false, so Serve closes the client.
    if (answer && !SendShaped(client, Answer(packet))) return false;
  }
  return true;
}

std::optional<std::string> InternalPeer::AnswerTunnel(const std::string& datagram) {
  proto::ByteBuffer buffer;
  buffer.Append(datagram.data(), static_cast<uint32_t>(datagram.size()));
  proto::PttHeader header;
  header.Parse(buffer);
  const std::string body = datagram.substr(proto::kPttHeaderSize);
  TunnelHook hook;
  int32_t key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = tunnel_hook_;
    key = session_key_;
  }
  if (hook) {
    // A hook that returns nothing falls through to the built-in answer.
    if (auto reply = hook(header.Command, body)) return reply;
  }
  // Only a ping has a built-in answer; for anything else Answer sends an empty body.
  if (header.Command != proto::ToCode(proto::PttCommand::PingRequest)) return std::nullopt;
  ptt::PingResponse rep;
  rep.mutable_baseresponse()->set_ret(1);
  // The session key goes back as decimal text in the error message; e.g. key 42 is sent as "42".
  rep.mutable_baseresponse()->mutable_errmsg()->set_string(std::to_string(key));
  rep.mutable_currentsynckey()->set_ilen(0);
  rep.mutable_maxsynckey()->set_ilen(0);
  return Datagram(proto::ToCode(proto::PttCommand::PingResponse), rep.SerializeAsString());
}

std::string InternalPeer::Answer(const InternalPacket& packet) {
  proto::internal::PackageHeader header = packet.header;
  // Replies carry the request's command plus one and flag 0; e.g. a route query, 120, is answered
  // as 121.
  header.command = packet.header.command + 1;
  header.flag = 0;
  std::string out;
  if (auto datagram = TunnelledDatagram(packet.bytes)) {
    proto::internal::Message reply;
    reply.header = header;
    reply.body = AnswerTunnel(*datagram).value_or(std::string());
    reply.encode(out);
    return out;
  }
  // The lock covers result_ and result_text_ while the reply is built.
  std::lock_guard<std::mutex> lock(mu_);
  if (packet.header.command == kRouteRequestCommand) {
    proto::internal::RouteResponse reply;
    reply.header = header;
    reply.field1 = result_;
    reply.encode(out);
    return out;
  }
  proto::internal::Package reply;
  reply.header = header;
  reply.result = result_;
  reply.message = result_text_;
  reply.encode(out);
  return out;
}

bool InternalPeer::SendShaped(Client& client, std::string reply) {
  // Shape is copied under mu_, so a SetShape made during a send affects the next reply only.
  Shape shape;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shape = shape_;
  }
  switch (shape.corruption) {
    case Corruption::kNone:
      break;
    case Corruption::kStx:
      reply[0] = 7;
      break;
    case Corruption::kEtx:
      reply.back() = 0;
      break;
    case Corruption::kLength19:
      // Cuts the reply to 19 bytes and rewrites its length bytes to match, so the frame is short
      // but self-consistent.
      reply.resize(19);
      reply[1] = 0;
      reply[2] = 19;
      break;
    case Corruption::kCommandZero:
      // The command corruptions overwrite the four bytes at 11, kOtherSequence those at 7, with
      // big-endian values.
      PutBigEndian32(reply, 11, 0);
      break;
    case Corruption::kCommand192:
      PutBigEndian32(reply, 11, 192);
      break;
    case Corruption::kExtraBytes:
      // Appends two bytes, 0x02 and 0x00, after the whole reply.
      reply += std::string("\x02\x00", 2);
      break;
    case Corruption::kOtherSequence:
      PutBigEndian32(reply, 7, 0xFFFF0000u);
      break;
    case Corruption::kHeaderOnly:
      // Keeps only kPackageHeaderSize bytes, sets the length bytes to that size and ends them with
      // kEtx.
      reply.resize(kPackageHeaderSize);
      reply[1] = 0;
      reply[2] = static_cast<char>(kPackageHeaderSize);
      reply.back() = static_cast<char>(kEtx);
      break;
  }
  if (reply.size() > kMaxPacket) reply.resize(kMaxPacket);
  // close_after sends only a prefix and returns false so Serve closes the socket; with reset, a
  // zero linger makes that close send a reset.
  if (shape.close_after) {
    SendAll(client.fd, reply.data(), std::min(*shape.close_after, reply.size()));
    if (shape.reset) {
      linger hard{1, 0};  // closing now sends a reset
      ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    return false;
  }
  // stall_after sends a prefix and keeps the connection open without ever sending the rest.
  if (shape.stall_after) {
    SendAll(client.fd, reply.data(), std::min(*shape.stall_after, reply.size()));
    return true;
  }
  // The pause between the two parts runs on the serving thread, so no other client is served
  // meanwhile.
  if (shape.split_at > 0 && shape.split_at < reply.size()) {
    SendAll(client.fd, reply.data(), shape.split_at);
    std::this_thread::sleep_for(shape.split_pause);
    SendAll(client.fd, reply.data() + shape.split_at, reply.size() - shape.split_at);
    return true;
  }
  SendAll(client.fd, reply.data(), reply.size());
  return true;
}

}  // namespace sim
