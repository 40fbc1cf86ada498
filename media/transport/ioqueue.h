// IOQueue: a first-in first-out queue of Transmittable items bound to one
// remote party (IPv4 address and port) and one endpoint channel.
//
// Senders push packets onto a send queue that a UDP endpoint drains; the
// endpoint's receive thread offers every received packet to the receive queues
// of its channel and the first queue that accepts it keeps it. A queue admits
// items by channel and peer (plus optional matchers), runs its filters on every
// admitted item, recognises the end of the stream through its judge, and tells
// its observers when something happened.
//
// Threads: producers push from any thread (sound-card and video threads, an
// endpoint's receive thread, a jitter buffer); one consumer pops. The items,
// their count and the hook lists are guarded by the queue's locks; the state
// words are atomic. Observers are called with no queue lock held. The owner
// installs matchers, judge and filters before it enables the queue.
// Unsubscribe waits until no other thread is still inside a notification of
// the observer, so the observer may be destroyed once it returns; a caller of
// Unsubscribe therefore must not hold a lock that the observer's
// OnQueueEvent takes.
//
// Ownership: an item that Push answers 0 for belongs to the queue (stored, or
// released at once when the queue is disabled); an item Push refuses stays
// with the caller. A popped item belongs to the consumer. Matchers, judge,
// filters and observers are not owned.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/transport/ioqueue_roles.h"
#include "media/transport/tickmanager.h"
#include "media/transport/transmittable.h"

namespace media {

// Result codes.
inline constexpr int kErrQueueClosing = -19201;  // StartCloseTimer armed the close timer
inline constexpr int kErrQueueRefused = -19206;  // Push: Accept refused the item

// Close states.
inline constexpr int kCloseRunning = 0;
inline constexpr int kCloseClosing = 1;
inline constexpr int kCloseClosed = 2;
inline constexpr int kCloseTimedOut = 3;

// Stream states.
inline constexpr int kStreamStreaming = 0;
inline constexpr int kStreamIdleOnce = 1;
inline constexpr int kStreamEnded = 2;
inline constexpr int kStreamIdleTwice = 3;

class IOQueue;

// Idle timeout of a queue: acts when no item was pushed for its timeout.
class WriteTimerCB : public TickCounter {
 public:
  explicit WriteTimerCB(IOQueue* owner) : owner_(owner) {}
  int OnTick(uint32_t ticks) override;

 private:
  IOQueue* owner_;
};

// Close timeout of a closing queue: closes it by force when it runs out.
class CloseTimer : public TickCounter {
 public:
  explicit CloseTimer(IOQueue* owner) : owner_(owner) {}
  int OnTick(uint32_t ticks) override;

 private:
  IOQueue* owner_;
};

class IOQueue {
 public:
  // peer: the destination of a send queue, the expected source of a receive
  // queue (16-byte IPv4 socket address, network byte order).
  IOQueue(int32_t channel, const sockaddr_in& peer);
  // The same from an IPv4 address and port in host byte order.
  IOQueue(int32_t channel, uint32_t address, uint16_t port);
  // The same from dotted text. Text that does not parse as an IPv4 address
  // leaves the peer unset (family AF_UNSPEC): nothing is sent to it and no
  // received item matches it.
  IOQueue(int32_t channel, const char* dotted_address, uint16_t port);
  // Releases every item still queued.
  virtual ~IOQueue();
  IOQueue(const IOQueue&) = delete;
  IOQueue& operator=(const IOQueue&) = delete;

  virtual int Enable();
  virtual int Disable();
  virtual int IsEnabled() const;
  virtual int Close();
  virtual int Open();
  virtual int IsOpen() const;
  // Appends a filter (duplicates allowed); filters run in the order added.
  virtual int AddFilter(IOFilter* filter);
  // 1 when the queue would take the item: the queue is open and either the
  // admit-any matcher admits it, or channel and peer (address and port) match
  // and the peer matcher, when set, admits it. An override may refuse more or
  // accept more from its peer, but an item from another party only through
  // the admit-any matcher: endpoints offer an item to the queues of its
  // sender only, unless an admit-any matcher is in use.
  virtual int Accept(Transmittable* item);
  // The oldest item, or null (also while disabled). Popping a closed queue
  // empty ends it: close state 2, disabled, observers told.
  virtual Transmittable* Pop();
  // The oldest item like Pop, but an emptied closed queue is left for a later
  // Pop to end: for a consumer that must not run the queue's observers on its
  // thread (an endpoint sending on a producer's thread).
  Transmittable* PopQuietly();
  // Periodic hook of receive queues; nothing here.
  virtual void OnTick();
  // 0: the queue took the item (stored when enabled, released at once when
  // disabled). kErrQueueRefused: Accept refused it; the caller keeps it.
  virtual int Push(Transmittable* item);
  // The base push without telling the observers: for a producer that stores
  // a batch of items and then tells them once (NotifyAll).
  int PushQuietly(Transmittable* item);
  // Closes the queue at once when ms is 0 or it is already closed and empty
  // (answers 0); otherwise arms the close timer (answers kErrQueueClosing),
  // which never ticks in this system.
  virtual int StartCloseTimer(uint32_t ms);
  // Calls every observer in subscription order, on this thread, no lock held.
  virtual void NotifyAll();

  // Appends an observer (subscribing twice means being told twice).
  void Subscribe(IOQObserver* observer);
  // Removes the first subscription of observer, if any, and waits for the
  // notifications of other threads that may still call it (an observer may
  // unsubscribe itself from its own notification).
  void Unsubscribe(IOQObserver* observer);
  size_t ObserverCount() const;

  void SetPeerMatcher(ExternalMatcher* matcher) { peer_matcher_.store(matcher); }
  // What the queue takes of the items that waited for it before it was
  // added (an endpoint's backlog): those it accepts that this matcher, when
  // set, admits too. Items offered once the queue is in place are not asked.
  void SetBacklogMatcher(ExternalMatcher* matcher) { backlog_matcher_.store(matcher); }
  int AcceptFromBacklog(Transmittable* item);
  // An admit-any matcher that admits an item makes it acceptable whatever its
  // channel and peer.
  void SetAdmitAnyMatcher(ExternalMatcher* matcher);
  // Whether some queue of the process has an admit-any matcher: only then
  // can a queue accept an item from a party other than its peer.
  static bool AdmitAnyInUse() { return admit_any_queues_.load() != 0; }
  void SetEofJudge(ExternalJudgeEOF* judge) { eof_judge_.store(judge); }
  // The talk listened to through this queue reports its own talker changes;
  // without a listener the endpoint reports them itself.
  void SetTalkerListener(TalkerListener* listener) { talker_listener_.store(listener); }
  TalkerListener* Talkers() const { return talker_listener_.load(); }

  // Items queued, read under the queue's lock.
  size_t Size() const;
  bool Empty() const;

  const sockaddr_in* PeerAddress() const { return &peer_; }
  int32_t Channel() const { return channel_; }

  int CloseState() const { return close_state_.load(); }
  // close state = value; 2 or 3 also disable and close the queue; observers
  // are told in every case.
  void SetCloseState(int value);
  int StreamState() const { return stream_state_.load(); }
  void SetStreamState(int value) { stream_state_.store(value); }

  // Idle timeouts (ms) before and after the first idle period; the write timer
  // is added to the 1000-ms TickManager, which registers nothing.
  void StartWriteTimer(uint32_t first_ms, uint32_t next_ms);
  // Set by every push; a jitter buffer that takes items itself sets it too.
  void MarkWritten() { written_.store(1); }
  int Written() const { return written_.load(); }
  uint32_t WriteTimeoutTicks() const { return write_timeout_.load(); }
  uint32_t CloseTimeoutTicks() const { return close_timeout_.load(); }

 private:
  friend class WriteTimerCB;
  friend class CloseTimer;

  void Init();
  int Store(Transmittable* item, bool tell);

  sockaddr_in peer_{};
  int32_t channel_;
  std::atomic<int> enabled_{0};
  std::atomic<int> open_{1};
  std::atomic<int> close_state_{kCloseRunning};
  WriteTimerCB write_timer_;
  std::atomic<int> written_{0};
  std::atomic<uint32_t> write_timeout_{0};
  std::atomic<uint32_t> next_write_timeout_{0};
  std::atomic<int> stream_state_{kStreamStreaming};
  CloseTimer close_timer_;
  std::atomic<uint32_t> close_timeout_{0};
  std::atomic<ExternalMatcher*> admit_any_matcher_{nullptr};
  static std::atomic<int> admit_any_queues_;  // queues with an admit-any matcher
  std::atomic<ExternalMatcher*> peer_matcher_{nullptr};
  std::atomic<ExternalMatcher*> backlog_matcher_{nullptr};
  std::atomic<ExternalJudgeEOF*> eof_judge_{nullptr};
  std::atomic<TalkerListener*> talker_listener_{nullptr};

  // Hook lists are replaced, never changed in place, so that a push can run
  // them from a snapshot without holding a lock. A push reads the filter list
  // with one atomic load; every list ever installed lives as long as the
  // queue (filters are only added, a few per queue).
  mutable std::mutex hooks_mu_;
  std::atomic<const std::vector<IOFilter*>*> filters_{nullptr};
  std::vector<std::unique_ptr<const std::vector<IOFilter*>>> filter_lists_;

  // An observer list and the notifications calling it now. A notification
  // takes the current list and counts itself in under the hooks lock (the
  // only time it takes it) and counts itself out with one atomic step.
  // Unsubscribe installs a new list, then waits until the replaced lists
  // that call the observer have no notification left but the caller's own.
  struct ObserverList {
    std::vector<IOQObserver*> observers;
    std::atomic<uint32_t> active{0};
    std::atomic<uint32_t> waiting{0};
  };
  // Installs next as the current list; under the hooks lock.
  void ReplaceObservers(std::shared_ptr<ObserverList> next);
  std::shared_ptr<ObserverList> observers_;  // the current list, under hooks_mu_
  // Replaced lists some notification may still be calling; under hooks_mu_.
  std::vector<std::shared_ptr<ObserverList>> retired_observers_;

  mutable std::mutex mu_;
  std::deque<Transmittable*> items_;
};

}  // namespace media
