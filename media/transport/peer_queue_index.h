// The receive queues of an endpoint by the address and port of their peer,
// for the receive thread's lookup of every datagram's sender.
//
// One flat open-addressing table (linear probing, at most half full): a
// lookup reads one slot, which holds the peer's first queue itself, so a
// datagram's queue is found with no node or list to follow. A peer's queues
// keep the order they were added in. Not thread-safe: its endpoint guards it
// with the receive-list lock; it owns only its table, not the queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace media {

class IOQueue;

class PeerQueueIndex {
 public:
  // Appends queue to the queues of key (a queue is added once per key).
  void Add(uint64_t key, IOQueue* queue);
  // Removes queue from the queues of key, if it is there.
  void Remove(uint64_t key, IOQueue* queue);
  // The queues of key in the order they were added; an empty answer when
  // there are none. The answer is valid until the next Add or Remove.
  struct Queues {
    IOQueue* first = nullptr;
    const std::vector<IOQueue*>* more = nullptr;  // after first; null when none
  };
  Queues Find(uint64_t key) const;
  size_t Peers() const { return used_; }

 private:
  struct Slot {
    uint64_t key = 0;
    IOQueue* first = nullptr;  // null: a free slot
    std::vector<IOQueue*> more;
  };
  size_t Home(uint64_t key) const;
  // The slot of key, or of the free slot where it would go.
  size_t Probe(uint64_t key) const;
  void Grow();
  // Empties slot i and moves later slots of the same probe run back, so that
  // no lookup stops short at the hole.
  void Vacate(size_t i);

  std::vector<Slot> slots_;  // a power of two in size, or empty
  size_t used_ = 0;
  int shift_ = 64;
};

}  // namespace media
