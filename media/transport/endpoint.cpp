/*
 * Holds one UDP endpoint's socket, its heartbeat counters and a backlog of transmittable items
 * waiting for a queue to take them. Heartbeats are counted per server address and port: a send to
 * a server already listed only raises its pending count, an acknowledgement lowers it and drops
 * the counter at zero, and a reply from that server credits its counter. The backlog keeps items
 * oldest first, bounded by a capacity and an age limit; a queue takes from it what it accepts. The
 * heartbeat list and the backlog each have their own lock.
 */
#include "media/transport/endpoint.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include "media/transport/hbcounter.h"
#include "media/transport/media_clock.h"
#include "media/transport/tickmanager.h"

namespace media {

// Binds only for a nonzero local port; the state becomes kEndpointBound only when that bind
// succeeds, and port 0 leaves the socket unbound.
EndPoint::EndPoint(uint16_t local_port, int socket_type, MemoryPool* pool, int32_t backlog_capacity)
    : pool_(pool), socket_(socket_type), local_port_(local_port), backlog_capacity_(backlog_capacity) {
  if (socket_.IsValid()) {
    socket_.SetReuseAddress(true);
    if (local_port != 0) {
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_ANY);
      any.sin_port = htons(local_port);
      if (socket_.Bind(any) == 0) state_.store(kEndpointBound);
    }
  }
}

// Each counter is taken off the tick manager before it is deleted; every backlog item left is
// handed to ReleaseItem.
EndPoint::~EndPoint() {
  {
    std::lock_guard<std::mutex> lock(heartbeat_mu_);
    for (HBTimeOutRetryCounter* c : heartbeats_) {
      TickManager::Instance1000().Remove(c);
      delete c;
    }
    heartbeats_.clear();
  }
  std::lock_guard<std::mutex> lock(backlog_mu_);
  for (const BacklogEntry& e : backlog_) ReleaseItem(e.item);
  backlog_.clear();
}

int EndPoint::SocketHandle() const { return socket_.IsValid() ? socket_.Handle() : -1; }

// Asks the kernel rather than returning local_port_, so the port actually in use is answered; 0 on
// an invalid socket or a failed query.
uint16_t EndPoint::BoundPort() const {
  if (!socket_.IsValid()) return 0;
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(socket_.Handle(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// A channel outside 0 to kEndpointChannels - 1 answers null.
const EptProtocol* EndPoint::Protocol(int32_t channel) const {
  if (channel < 0 || channel >= kEndpointChannels) return nullptr;
  return protocols_[channel].load();
}

int EndPoint::SendHeartbeat(const EptHeartBeat& heartbeat) {
  std::lock_guard<std::mutex> lock(heartbeat_mu_);
  // A second heartbeat to a listed server sends nothing and makes no counter: its pending count
  // goes from 1 to 2, for example.
  for (HBTimeOutRetryCounter* c : heartbeats_) {
    if (c->Heartbeat().Address() == heartbeat.Address() && c->Heartbeat().Port() == heartbeat.Port()) {
      c->SetPending(static_cast<uint16_t>(c->Pending() + 1));
      return 0;
    }
  }
  // First heartbeat to this server: its packet goes out at once when GetPacket answers 0, then the
  // counter ticks every kHeartbeatIntervalMs.
  auto* counter = new HBTimeOutRetryCounter(this, heartbeat, kHeartbeatMaxRetries);
  const uint8_t* packet = nullptr;
  uint32_t length = 0;
  if (counter->Heartbeat().GetPacket(&packet, &length) == 0) {
    counter->MutableHeartbeat().CountSend();
    SendTo(heartbeat.Address(), heartbeat.Port(), packet, length);
  }
  TickManager& manager = TickManager::Instance1000();
  counter->SetInterval(manager.MsToTicks(kHeartbeatIntervalMs));
  manager.Add(counter);
  heartbeats_.push_back(counter);
  return 0;
}

int EndPoint::AckHeartbeat(uint32_t address, uint16_t port) {
  std::lock_guard<std::mutex> lock(heartbeat_mu_);
  for (auto it = heartbeats_.begin(); it != heartbeats_.end();) {
    HBTimeOutRetryCounter* c = *it;
    if (c->Heartbeat().Address() == address && c->Heartbeat().Port() == port) {
      // Each acknowledgement takes one from the pending count: two sends then two acks bring it to
      // 0, and the counter is removed and deleted.
      c->SetPending(static_cast<uint16_t>(c->Pending() - 1));
      if (c->Pending() < 1) {
        it = heartbeats_.erase(it);
        TickManager::Instance1000().Remove(c);
        delete c;
        continue;
      }
    }
    ++it;
  }
  return 0;
}

int EndPoint::ResetHeartbeats() {
  std::lock_guard<std::mutex> lock(heartbeat_mu_);
  for (HBTimeOutRetryCounter* c : heartbeats_) c->Reset();
  return 0;
}

bool EndPoint::CreditHeartbeatReply(const uint8_t* data, uint32_t length, const sockaddr_in& source) {
  // Only a datagram of exactly kHeartbeatReplyLength bytes starting with kHeartbeatReplyFirstByte
  // from an IPv4 source is a reply; true only when a counter for the sender was credited.
  if (data == nullptr || length != kHeartbeatReplyLength || data[0] != kHeartbeatReplyFirstByte ||
      source.sin_family != AF_INET) {
    return false;
  }
  // A reply names nothing but its sender: it counts for the heartbeat sent to
  // that server only, so that one server's answers never hide another's
  // silence (each session watches the link to its own server).
  const uint32_t address = ntohl(source.sin_addr.s_addr);
  const uint16_t port = ntohs(source.sin_port);
  std::lock_guard<std::mutex> lock(heartbeat_mu_);
  for (HBTimeOutRetryCounter* c : heartbeats_) {
    if (c->Heartbeat().Address() == address && c->Heartbeat().Port() == port) {
      c->CreditReply();
      return true;
    }
  }
  return false;
}

// Copies the values under the lock, so callers read them without holding it.
std::vector<HeartbeatCounterInfo> EndPoint::HeartbeatCounters() const {
  std::lock_guard<std::mutex> lock(heartbeat_mu_);
  std::vector<HeartbeatCounterInfo> out;
  for (const HBTimeOutRetryCounter* c : heartbeats_) {
    const EptHeartBeat& hb = c->Heartbeat();
    out.push_back({hb.Address(), hb.Port(), c->Pending(), hb.SendCount(), hb.ReplyCount()});
  }
  return out;
}

bool EndPoint::AddToBacklog(Transmittable* item) {
  if (backlog_capacity_ <= 0) return false;
  const int64_t now = MonotonicMs();
  Transmittable* evicted = nullptr;
  {
    std::lock_guard<std::mutex> lock(backlog_mu_);
    // Aged entries go first; if still full, the oldest is evicted: with capacity 3 and three fresh
    // entries, the front one is dropped before the push.
    DropAgedBacklog(now);
    if (backlog_.size() >= static_cast<size_t>(backlog_capacity_)) {
      evicted = backlog_.front().item;
      backlog_.pop_front();
    }
    backlog_.push_back({item, now});
  }
  // Released after the backlog lock is let go.
  ReleaseItem(evicted);
  return true;
}

void EndPoint::DropAgedBacklog(int64_t now_ms) {
  // Entries are appended with the current time, so the front is the oldest and the loop stops at
  // the first one young enough.
  while (!backlog_.empty() && now_ms - backlog_.front().arrived_ms > kBacklogMaxAgeMs) {
    ReleaseItem(backlog_.front().item);
    backlog_.pop_front();
  }
}

// Items the queue accepts (answer 1) leave the backlog and are returned in arrival order; the
// others stay.
std::vector<Transmittable*> EndPoint::TakeBacklog(IOQueue* queue) {
  std::vector<Transmittable*> taken;
  std::lock_guard<std::mutex> lock(backlog_mu_);
  DropAgedBacklog(MonotonicMs());
  for (auto it = backlog_.begin(); it != backlog_.end();) {
    if (queue->AcceptFromBacklog(it->item) == 1) {
      taken.push_back(it->item);
      it = backlog_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

size_t EndPoint::BacklogSize() const {
  std::lock_guard<std::mutex> lock(backlog_mu_);
  return backlog_.size();
}

}  // namespace media
