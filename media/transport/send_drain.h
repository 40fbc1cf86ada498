// SendDrain: the send side of one UDP endpoint. It keeps the endpoint's send
// queues (by channel, each list in the order the queues were added), observes
// them, and drains them: each item's packet is encoded with the channel's
// codec, re-stamped with the moment of sending and sent as one datagram to
// its queue's peer.
//
// Who drains: a push onto a send queue tells the drain (its observer). The
// pushing thread drains itself when no drain is in progress and the socket
// takes the datagrams at once (saving the hand-over to another thread);
// otherwise it wakes the send thread, which drains and may wait for the
// socket. Drains never overlap (the send lock), so each queue's packets leave
// in push order. An item that a drain on a pushing thread could not send
// without waiting is parked: the send thread sends it first, then drains. A
// drain on a pushing thread leaves the end of a closed queue (a Pop that runs
// its observers) to the send thread. A queue's observers may run inside a
// drain, so a drain never starts a second one on the same thread (a
// thread-local mark).
//
// Threads: the send thread (Run, its own); producers pushing onto send queues
// (OnQueueEvent through the observer); session and video owners (Add, Remove);
// the endpoint's Start, Stop and destructor. Locks, outermost first: send lock
// -> a queue's locks; the wake lock is a leaf, so queues may signal while a
// drain holds the send lock. A producer only tries the send lock, so it may
// hold its own locks while it pushes.
//
// Owns the parked item and its send thread; borrows the queues (each owner
// removes its queue before it goes; the destructor of the endpoint stops
// observing those still attached) and the Link, its endpoint, which outlives
// it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "media/transport/eptprotocol.h"
#include "media/transport/ioqueue.h"
#include "media/transport/ioqueue_roles.h"
#include "media/transport/transmittable.h"

namespace media {

inline constexpr int32_t kSendChannels = 2;

class SendDrain {
 public:
  // What a drain needs of its endpoint.
  class Link {
   public:
    virtual ~Link() = default;
    // The codec of channel (0 or 1), or null.
    virtual const EptProtocol* ChannelCodec(int32_t channel) const = 0;
    // Sends one datagram (see DatagramIo::Send); any thread, under the send
    // lock.
    virtual long SendDatagram(const sockaddr_in& to, const uint8_t* data, uint32_t length, bool may_block,
                              int* error) = 0;
    // length bytes of a queued packet went out whole.
    virtual void CountSent(uint32_t length) = 0;
  };

  explicit SendDrain(Link* link) : link_(link) {}
  // Stops the send thread, then stops observing the queues still attached
  // and releases the parked item.
  ~SendDrain();
  SendDrain(const SendDrain&) = delete;
  SendDrain& operator=(const SendDrain&) = delete;

  // Starts the send thread; false when it could not start.
  bool Start();
  // Asks the send thread to end (after one more drain) and returns at once.
  void RequestStop();
  // Ends the send thread (after one more drain) and waits for a drain running
  // on a producer's thread; later pushes are no longer sent.
  void Stop();

  // Adds a queue of channel 0 or 1 (once) and observes it; true when it was
  // added now.
  bool Add(IOQueue* queue);
  // Removes a queue and stops observing it (a queue may outlive its
  // endpoint); nothing when it was not there.
  void Remove(IOQueue* queue);

  // A send queue has something (or changed state): drains on the calling
  // thread when it can, else wakes the send thread.
  void OnQueueEvent();
  // Wakes the send thread.
  void Wake();
  // The observer subscribed to every send queue.
  IOQObserver* Observer() { return &waker_; }

 private:
  class QueueWaker : public IOQObserver {
   public:
    explicit QueueWaker(SendDrain* owner) : owner_(owner) {}
    void OnQueueEvent() override { owner_->OnQueueEvent(); }

   private:
    SendDrain* owner_;
  };

  void Run();
  bool DrainOnCaller();
  // Every send queue on the calling thread; false when the send thread must
  // take over (see DrainQueue). With the send lock.
  bool DrainAll(bool may_block);
  // Drains one send queue. may_block false: a drain on a pushing thread,
  // which answers false (stopping there) when the send thread must go on: an
  // item the socket would not take at once is parked for it, or the queue
  // was closed and emptied and must be ended by a Pop.
  bool DrainQueue(IOQueue* queue, bool may_block);
  // Encodes, re-stamps and sends one item's packet to to; false only when
  // may_block is false and the socket would have blocked (nothing sent).
  bool SendItem(Transmittable* item, int32_t channel, const sockaddr_in& to, bool may_block);
  // Sends the parked item, waiting for the socket; with the send lock.
  void SendParked();

  Link* link_;
  std::atomic<int> running_{0};
  std::thread thread_;

  // The send lock guards the queue lists, the whole drain and the parked
  // item.
  std::mutex mu_;
  std::vector<IOQueue*> queues_[kSendChannels];
  // A popped item a drain on a pushing thread could not send without
  // waiting. Its destination is copied (its queue may be removed meanwhile).
  Transmittable* parked_ = nullptr;
  int32_t parked_channel_ = 0;
  sockaddr_in parked_to_{};

  // Wake-ups of the send thread; a leaf lock.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;

  QueueWaker waker_{this};
};

}  // namespace media
