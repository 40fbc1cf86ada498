// RecvRouter: the receive queues of one UDP endpoint and the choice of the
// queue a received item goes to: the first queue of the item's channel, in
// the order the queues were added, that accepts it. Queues are looked up by
// the sender's address and port (PeerQueueIndex), so that the cost does not
// grow with the queues attached; while an admit-any matcher is in use every
// queue of the channel is asked in turn.
//
// Routing without the lock: the router's lock guards the lists and the
// choice (IOQueue::Accept and the queue's matchers run under it), never a
// push. The chosen queue is pinned and the lock released before the caller
// pushes, so the queue's observers run with no lock of the endpoint held. A
// pin keeps the queue alive for the call: Remove waits until no other thread
// holds a pin on the queue, so once Remove returns the endpoint no longer
// touches it and its owner may delete it. Pushes to one queue never overlap:
// a claim waits while another thread holds the queue's pin (the backlog
// delivery of Add), so the backlog's items reach a new queue before anything
// received after it was added.
//
// Who detaches when: each queue's owner (an incoming talk, a video receiver)
// calls the endpoint's RemoveRecvQueue before it deletes the queue. It must
// not hold a lock then that the queue's observers take: Remove may wait for a
// push in progress on the receive thread, and that push runs the observers.
// An observer may remove its own queue (the wait skips the calling thread's
// pins), but must not delete it: the receive thread still reports the
// packet's talker to the queue once the push returns.
//
// Warming: a queue is reached once per packet of its sender, a voice talk's
// every 200 ms, and by then its memory is far from the processor; fetched
// only when the push reads it, it stalls the receive thread for longer than
// the rest of the routing. So the receive thread asks for it (Warm) as soon
// as it knows the datagram's sender, and the fetch overlaps the datagram's
// copy and decoding. A warming changes nothing: it only asks the processor
// to fetch.
//
// Media servers: only a packet from one of the endpoint's media servers
// (address and port, the same test a queue applies to its peer) may wait in
// the backlog and name a talker when no queue takes it. The media socket
// listens on every address, so anyone could otherwise make the console
// listen to talks that do not exist.
//
// Locks, outermost first: router lock -> backlog lock -> a queue's locks.
// Threads: the endpoint's receive thread (Claim); session and video owners
// (Add, Remove). Owns its lists and pins; borrows the queues.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "media/transport/ioqueue.h"
#include "media/transport/peer_queue_index.h"
#include "media/transport/transmittable.h"

namespace media {

inline constexpr int32_t kRouterChannels = 2;

// How much of a queue Warm fetches: a queue object's state as a push reads
// it, the largest kind (the voice receive queue) whole.
inline constexpr size_t kQueueWarmBytes = 640;

class RecvRouter {
 public:
  // A queue pinned for the holder's thread; unpinned when the pin goes.
  class Pin {
   public:
    Pin() = default;
    Pin(Pin&& other) noexcept
        : router_(std::exchange(other.router_, nullptr)), queue_(std::exchange(other.queue_, nullptr)) {}
    Pin& operator=(Pin&&) = delete;
    Pin(const Pin&) = delete;
    ~Pin() {
      if (router_ != nullptr) router_->Unpin(queue_);
    }
    IOQueue* Queue() const { return queue_; }

   private:
    friend class RecvRouter;
    Pin(RecvRouter* router, IOQueue* queue) : router_(router), queue_(queue) {}
    RecvRouter* router_ = nullptr;
    IOQueue* queue_ = nullptr;
  };

  // Where an offered item goes: a pinned queue that accepted it (the lock
  // released), or no queue with the router's lock still held, so that the
  // caller can keep the item in the backlog before a queue that is being
  // added looks there. Release the claim before anything slow.
  class Claim {
   public:
    IOQueue* Queue() const { return pin_.Queue(); }
    // No queue took the item, and it came from one of the media servers.
    bool FromServer() const { return from_server_; }
    Claim(Claim&&) = default;

   private:
    friend class RecvRouter;
    Claim(Pin pin, std::unique_lock<std::mutex> lock, bool from_server = false)
        : pin_(std::move(pin)), lock_(std::move(lock)), from_server_(from_server) {}
    Pin pin_;
    std::unique_lock<std::mutex> lock_;
    bool from_server_;
  };

  RecvRouter() = default;
  RecvRouter(const RecvRouter&) = delete;
  RecvRouter& operator=(const RecvRouter&) = delete;

  // The first queue of channel ch that accepts item, pinned; see Claim.
  Claim Offer(int32_t ch, Transmittable* item);

  // Adds queue of channel 0 or 1 (once), then, under the router's lock,
  // calls take (which returns the backlog's items the queue accepts, in
  // order) and answers them with the queue pinned: the caller pushes them
  // before the pin goes.
  template <typename Take>
  std::pair<Pin, std::vector<Transmittable*>> Add(IOQueue* queue, Take&& take) {
    std::unique_lock<std::mutex> lock(mu_);
    // Added, emptied of its backlog and pinned in one hold of the lock: an
    // item offered meanwhile is either in the backlog before take looks, or
    // is routed to the queue after its backlog, never neither.
    WaitUnpinnedLocked(lock, queue);
    AddLocked(queue);
    std::vector<Transmittable*> waiting = take();
    return {PinLocked(queue), std::move(waiting)};
  }

  // Asks the processor to fetch the first kQueueWarmBytes of the queue an
  // item of channel ch from source would be offered to first, without
  // waiting for them (see "Warming"). Nothing while an admit-any matcher is
  // in use: then every queue of the channel is asked.
  void Warm(int32_t ch, const sockaddr_in& source);

  // Removes queue and waits until no other thread holds a pin on it.
  void Remove(IOQueue* queue);

  // A media server of the endpoint (IPv4 address and port), counted: the
  // sessions to one server share the endpoint, and each adds and removes it.
  void AddServer(const sockaddr_in& server);
  void RemoveServer(const sockaddr_in& server);

 private:
  struct Pinned {
    IOQueue* queue;
    std::thread::id by;
  };

  IOQueue* FirstAccepting(int32_t ch, Transmittable* item);
  void AddLocked(IOQueue* queue);
  // Waits while a thread other than the caller holds a pin on queue.
  void WaitUnpinnedLocked(std::unique_lock<std::mutex>& lock, IOQueue* queue);
  bool PinnedByOther(IOQueue* queue) const;
  Pin PinLocked(IOQueue* queue);
  void Unpin(IOQueue* queue);

  std::mutex mu_;
  std::condition_variable unpinned_;
  int waiters_ = 0;  // threads waiting on unpinned_
  // The queues of each channel in the order they were added, and the same
  // by peer (IPv4 address and port), each peer's list in that order.
  std::vector<IOQueue*> queues_[kRouterChannels];
  PeerQueueIndex by_peer_[kRouterChannels];
  // The pins held now (a handful at most: the receive thread's and those of
  // backlog deliveries).
  std::vector<Pinned> pins_;
  // The media servers, once each, with the number of their holders.
  std::vector<std::pair<sockaddr_in, int>> servers_;
};

}  // namespace media
