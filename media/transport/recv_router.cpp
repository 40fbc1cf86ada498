/*
 * Chooses a receive queue for each offered item under one mutex, hands it back pinned, and records
 * pins so that Remove and Add can wait out another thread's push. FirstAccepting does the
 * choosing, and the pin list with its condition variable does the waiting. The counted server list
 * decides whether an unclaimed item may be kept.
 */
#include "media/transport/recv_router.h"

#include <algorithm>

#include "media/transport/peer_address.h"

namespace media {

RecvRouter::Claim RecvRouter::Offer(int32_t ch, Transmittable* item) {
  std::unique_lock<std::mutex> lock(mu_);
  // Loops because a wait releases the lock, after which the lists and pins may have changed.
  for (;;) {
    IOQueue* q = FirstAccepting(ch, item);
    if (q == nullptr) {
      const bool from_server = std::any_of(servers_.begin(), servers_.end(),
                                           [&](const auto& s) { return SentBy(*item, ch, s.first); });
      // The lock moves into the claim, so the caller stores the item in the backlog before any Add
      // can call take.
      return Claim(Pin(), std::move(lock), from_server);
    }
    if (!PinnedByOther(q)) {
      Pin pin = PinLocked(q);
      lock.unlock();
      // An empty lock: the caller pushes with no router lock held.
      return Claim(std::move(pin), std::unique_lock<std::mutex>());
    }
    // Another thread is pushing to that queue (its backlog): wait, then
    // choose afresh, since the lists may have changed meanwhile.
    WaitUnpinnedLocked(lock, q);
  }
}

void RecvRouter::Warm(int32_t ch, const sockaddr_in& source) {
  // Under admit-any matching the first queue cannot be known from the sender alone, so nothing is
  // fetched.
  if (source.sin_family != AF_INET || IOQueue::AdmitAnyInUse()) return;
  std::lock_guard<std::mutex> lock(mu_);
  const IOQueue* queue = by_peer_[ch].Find(PeerKey(source)).first;
  if (queue == nullptr) return;
  const auto* bytes = reinterpret_cast<const char*>(queue);
  // 640 bytes in 64-byte steps make ten prefetch requests.
  for (size_t at = 0; at < kQueueWarmBytes; at += 64) __builtin_prefetch(bytes + at);
}

void RecvRouter::Remove(IOQueue* queue) {
  const int32_t ch = queue->Channel();
  std::unique_lock<std::mutex> lock(mu_);
  auto& list = queues_[ch];
  auto it = std::find(list.begin(), list.end(), queue);
  if (it != list.end()) {
    list.erase(it);
    const sockaddr_in& peer = *queue->PeerAddress();
    // by_peer_ holds only AF_INET peers, as AddLocked entered them.
    if (peer.sin_family == AF_INET) by_peer_[ch].Remove(PeerKey(peer), queue);
  }
  // The queue is off the lists first, so no new pin on it can start; the wait only outlasts pins
  // already held. A queue that was never listed is still waited on.
  WaitUnpinnedLocked(lock, queue);
}

void RecvRouter::AddServer(const sockaddr_in& server) {
  if (server.sin_family != AF_INET) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& s : servers_) {
    if (SamePeer(s.first, server)) {
      // Another session to the same server is counted rather than listed twice.
      ++s.second;
      return;
    }
  }
  servers_.push_back({server, 1});
}

void RecvRouter::RemoveServer(const sockaddr_in& server) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = servers_.begin(); it != servers_.end(); ++it) {
    if (!SamePeer(it->first, server)) continue;
    // The entry goes with its last holder; returning right after the erase keeps the invalidated
    // iterator unused.
    if (--it->second == 0) servers_.erase(it);
    return;
  }
}

void RecvRouter::AddLocked(IOQueue* queue) {
  const int32_t ch = queue->Channel();
  auto& list = queues_[ch];
  if (std::find(list.begin(), list.end(), queue) != list.end()) return;
  list.push_back(queue);
  const sockaddr_in& peer = *queue->PeerAddress();
  if (peer.sin_family == AF_INET) by_peer_[ch].Add(PeerKey(peer), queue);
}

IOQueue* RecvRouter::FirstAccepting(int32_t ch, Transmittable* item) {
  // With admit-any matching in use, a lookup by peer could miss a matcher, so every queue of the
  // channel is asked in order.
  if (IOQueue::AdmitAnyInUse()) {
    for (IOQueue* q : queues_[ch]) {
      if (q->Accept(item) == 1) return q;
    }
    return nullptr;
  }
  const sockaddr_in source = item->Peer();
  // A sender without an IPv4 address has no entry in the index.
  if (source.sin_family != AF_INET) return nullptr;
  const PeerQueueIndex::Queues peer = by_peer_[ch].Find(PeerKey(source));
  if (peer.first == nullptr) return nullptr;
  // The first queue is asked before the rest, which keeps the order in which queues were added.
  if (peer.first->Accept(item) == 1) return peer.first;
  if (peer.more != nullptr) {
    for (IOQueue* q : *peer.more) {
      if (q->Accept(item) == 1) return q;
    }
  }
  return nullptr;
}

bool RecvRouter::PinnedByOther(IOQueue* queue) const {
  const std::thread::id self = std::this_thread::get_id();
  return std::any_of(pins_.begin(), pins_.end(), [&](const Pinned& p) { return p.queue == queue && p.by != self; });
}

void RecvRouter::WaitUnpinnedLocked(std::unique_lock<std::mutex>& lock, IOQueue* queue) {
  while (PinnedByOther(queue)) {
    // waiters_ lets Unpin skip notify_all when no thread waits.
    ++waiters_;
    unpinned_.wait(lock);
    --waiters_;
  }
}

RecvRouter::Pin RecvRouter::PinLocked(IOQueue* queue) {
  pins_.push_back({queue, std::this_thread::get_id()});
  return Pin(this, queue);
}

void RecvRouter::Unpin(IOQueue* queue) {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(pins_.begin(), pins_.end(), [&](const Pinned& p) { return p.queue == queue && p.by == self; });
  if (it == pins_.end()) return;
  *it = pins_.back();
  pins_.pop_back();
  if (waiters_ > 0) unpinned_.notify_all();
}

}  // namespace media
