/*
 * Runs a UDP media peer. Start binds the socket and starts Loop, which blocks in poll on the
 * socket and on an eventfd that Stop writes to. Each datagram first passes the receive loss. A
 * heartbeat is then counted and maybe answered, while RTP makes its sender a member and, with
 * relaying on, goes through Relay to the other members. Members, impairment state and counts sit
 * under relay_mu_; the received list sits under mu_, with cv_ waking anyone waiting on it.
 */
#include "tools/sim/media_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace sim {
namespace {

// Big-endian, as RTP's header fields are.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::vector<uint8_t> BuildVoiceDatagram(const VoicePacket& p) {
  std::vector<uint8_t> out;
  // 12 bytes of fixed header, 4 of extension header and 3 extension words.
  out.reserve(28 + p.payload.size());
  out.push_back(0x90);  // version 2, extension, no CSRC
  out.push_back(static_cast<uint8_t>((p.marker ? 0x80 : 0x00) | (p.payload_type & 0x7F)));
  Put16(out, p.sequence);
  Put32(out, p.timestamp);
  Put32(out, p.ssrc);
  // Profile word: second most significant byte of the peer id, then its most
  // significant byte.
  out.push_back(static_cast<uint8_t>(p.peer_id >> 16));
  // For example, peer id 0x12345678 gives the profile bytes 0x34 then 0x12.
  out.push_back(static_cast<uint8_t>(p.peer_id >> 24));
  // Extension length in 32-bit words: the talker id, the peer id and the flag word.
  Put16(out, 3);
  Put32(out, p.talker_id);
  Put32(out, p.peer_id);
  // Third word little-endian: flag | kind << 8.
  out.push_back(p.group_flag);
  out.push_back(static_cast<uint8_t>(p.talk_kind & 0x0F));
  out.push_back(0);
  out.push_back(0);
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

// RTP version 2 with a whole fixed header; RTCP (marker + 72/73) is not relayed.
bool LooksLikeRtp(const std::vector<uint8_t>& d) {
  // The version is the top two bits of byte 0. Payload types 72 and 73 with the marker bit set are
  // the RTCP sender and receiver report types 200 and 201, and these are excluded.
  return d.size() >= 12 && (d[0] >> 6) == 2 && !((d[1] & 0x80) != 0 && ((d[1] & 0x7F) == 72 || (d[1] & 0x7F) == 73));
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  // Only the IPv4 address and port are compared, both in network order, so the family and padding
  // bytes play no part.
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

bool IsMediaHeartbeat(const uint8_t* data, size_t length) {
  return data != nullptr && length == 16 && data[0] == 0x1C && data[15] == 0x1C;
}

std::vector<uint8_t> BuildHeartbeatReply(const uint8_t* heartbeat, size_t length) {
  // Byte 1 is set to 20, the reply's size; bytes 12 to 19 stay zero.
  std::vector<uint8_t> reply(20, 0);
  reply[0] = 0x1F;
  reply[1] = 20;
  // Echo the user id and heartbeat value; clients read only the first byte.
  if (heartbeat != nullptr && length >= 12) {
    for (size_t i = 4; i < 12; ++i) reply[i] = heartbeat[i];
  }
  return reply;
}

MediaServer::MediaServer(uint16_t port) : port_(port) {}

MediaServer::MediaServer(const std::string& bind_ip, uint16_t port) : port_(port), bind_ip_(bind_ip) {}

MediaServer::~MediaServer() { Stop(); }

bool MediaServer::Start() {
  // A second Start while running succeeds without binding again.
  if (running_.load()) return true;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  if (inet_pton(AF_INET, bind_ip_.c_str(), &addr.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  fd_.store(fd);
  running_.store(true);
  thread_ = std::thread(&MediaServer::Loop, this);
  return true;
}

void MediaServer::Stop() {
  // The exchange means only the first Stop does the work, so the destructor after an explicit Stop
  // does nothing.
  if (!running_.exchange(false)) return;
  const uint64_t one = 1;
  // Writing the eventfd wakes the poll in Loop, which then sees running_ false and leaves.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  // The thread is joined before the socket is closed, so Loop never reads from a closed or reused
  // descriptor.
  if (thread_.joinable()) thread_.join();
  ::close(fd_.exchange(-1));
  ::close(wake_fd_);
  wake_fd_ = -1;
}

bool MediaServer::SendVoice(const sockaddr_in& to, const VoicePacket& packet) {
  const std::vector<uint8_t> d = BuildVoiceDatagram(packet);
  return SendRaw(to, d.data(), d.size());
}

bool MediaServer::SendRaw(const sockaddr_in& to, const uint8_t* data, size_t length) {
  const int fd = fd_.load();
  if (fd < 0) return false;
  // A datagram the loss model drops still reports success, so the relay's sent count and the
  // heartbeat reply count include it.
  if (LoseDatagram(sent_loss_)) return true;
  ssize_t n = ::sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  return n == static_cast<ssize_t>(length);
}

std::vector<ReceivedDatagram> MediaServer::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void MediaServer::ClearReceived() {
  std::lock_guard<std::mutex> lock(mu_);
  received_.clear();
}

bool MediaServer::WaitForReceived(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void MediaServer::Loop() {
  std::vector<uint8_t> buffer(65536);
  while (running_.load()) {
    pollfd fds[2] = {{fd_.load(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    if (!running_.load()) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    ReceivedDatagram d;
    socklen_t len = sizeof(d.source);
    ssize_t n = ::recvfrom(fd_.load(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&d.source), &len);
    // A datagram lost on the way in is neither counted, answered, relayed nor recorded.
    if (n < 0 || LoseDatagram(received_loss_)) continue;
    d.bytes.assign(buffer.begin(), buffer.begin() + n);
    if (IsMediaHeartbeat(d.bytes.data(), d.bytes.size())) {
      heartbeats_.fetch_add(1);
      NoteMember(d.source, now_());
      if (answer_heartbeats_.load()) {
        const std::vector<uint8_t> reply = BuildHeartbeatReply(d.bytes.data(), d.bytes.size());
        if (SendRaw(d.source, reply.data(), reply.size())) replies_.fetch_add(1);
      }
    } else if (LooksLikeRtp(d.bytes)) {
      NoteMember(d.source, now_());
      if (relay_.load()) Relay(d);
    }
    // Heartbeats and datagrams of any other shape are recorded as well, not only RTP.
    if (!keep_received_.load()) continue;
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(std::move(d));
    cv_.notify_all();
  }
}

void MediaServer::SetImpairment(const RelayImpairment& impairment) {
  std::lock_guard<std::mutex> lock(relay_mu_);
  impairment_ = impairment;
  // Seed 0 becomes 1 because an xorshift state of zero stays zero forever. Resetting the state
  // here restarts the sequence, so the same seed repeats a run.
  rng_state_ = impairment.seed == 0 ? 1 : impairment.seed;
}

RelayCounts MediaServer::Counts() const {
  std::lock_guard<std::mutex> lock(relay_mu_);
  return counts_;
}

std::vector<sockaddr_in> MediaServer::Members() const {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(relay_mu_);
  std::vector<sockaddr_in> heard;
  for (const Member& m : members_) {
    // Quiet members are filtered here too, since NoteMember removes them only when the next
    // datagram arrives.
    if (!Quiet(m, now)) heard.push_back(m.address);
  }
  return heard;
}

void MediaServer::NoteMember(const sockaddr_in& source, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(relay_mu_);
  // Pruning comes before the lookup, so a member that returns after a long quiet is added again at
  // the end of the list.
  members_.erase(std::remove_if(members_.begin(), members_.end(), [now](const Member& m) { return Quiet(m, now); }),
                 members_.end());
  for (Member& m : members_) {
    if (SameAddress(m.address, source)) {
      m.last_heard = now;
      return;
    }
  }
  members_.push_back({source, now});
}

// Takes no lock itself; its only caller, Relay, already holds relay_mu_.
void MediaServer::SendToMembers(const std::vector<uint8_t>& bytes, const sockaddr_in& except) {
  // The members as the last datagram left them, quiet ones forgotten.
  for (const Member& m : members_) {
    if (SameAddress(m.address, except)) continue;
    if (SendRaw(m.address, bytes.data(), bytes.size())) ++counts_.sent;
  }
}

void MediaServer::Relay(const ReceivedDatagram& d) {
  std::lock_guard<std::mutex> lock(relay_mu_);
  ++counts_.relayed;
  // xorshift64*: small, seeded, the same sequence on every machine.
  auto percent = [this] {
    rng_state_ ^= rng_state_ >> 12;
    rng_state_ ^= rng_state_ << 25;
    rng_state_ ^= rng_state_ >> 27;
    // Each call advances the state. The loss, duplicate and reorder tests each take one draw in
    // that order, so a seed gives the same decisions only when the same datagrams arrive.
    return static_cast<int>(((rng_state_ * 2685821657736338717ULL) >> 33) % 100);
  };
  const bool marker = (d.bytes[1] & 0x80) != 0;
  // A marker datagram takes no draws and releases any held datagram right after itself, so the end
  // of a talk does not leave a datagram waiting.
  if (marker && impairment_.spare_marker) {
    SendToMembers(d.bytes, d.source);
    if (holding_) {
      SendToMembers(held_.bytes, held_.source);
      holding_ = false;
    }
    return;
  }
  // A dropped datagram leaves any held one waiting for the next datagram that gets through.
  if (percent() < impairment_.loss_percent) {
    ++counts_.dropped;
    return;
  }
  // Drawn before the reorder test, so a datagram that is then held still uses a draw for
  // duplication, yet is sent only once when released.
  const bool duplicate = percent() < impairment_.duplicate_percent;
  // Only one datagram is held at a time; while one waits, no further datagram is held back.
  if (!holding_ && percent() < impairment_.reorder_percent) {
    ++counts_.reordered;
    held_ = d;
    holding_ = true;
    return;
  }
  SendToMembers(d.bytes, d.source);
  if (duplicate) {
    ++counts_.duplicated;
    SendToMembers(d.bytes, d.source);
  }
  // The held datagram goes out after the current one, with its own source as the member left out.
  if (holding_) {
    SendToMembers(held_.bytes, held_.source);
    holding_ = false;
  }
}

}  // namespace sim
