/*
 * Keeps a linear-probing table from peer key to queues. Home picks a slot from the key's top bits,
 * and Probe walks forward to the key or to a free slot. Add and Remove edit that slot's queue
 * lists, and Vacate closes the gap a removed key leaves. Grow doubles the table before it passes
 * half full.
 */
#include "media/transport/peer_queue_index.h"

#include <algorithm>
#include <utility>

namespace media {

size_t PeerQueueIndex::Home(uint64_t key) const {
  // Fibonacci hashing: the top bits of the product spread neighbouring ports
  // and addresses over the table.
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
}

size_t PeerQueueIndex::Probe(uint64_t key) const {
  const size_t mask = slots_.size() - 1;
  // The table is at most half full, so the walk always reaches a free slot and ends.
  size_t i = Home(key);
  while (slots_[i].first != nullptr && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

PeerQueueIndex::Queues PeerQueueIndex::Find(uint64_t key) const {
  // slots_ stays empty until the first Add, so Probe must not run then, because its mask would
  // wrap.
  if (used_ == 0) return {};
  const Slot& s = slots_[Probe(key)];
  if (s.first == nullptr) return {};
  return {s.first, s.more.empty() ? nullptr : &s.more};
}

void PeerQueueIndex::Add(uint64_t key, IOQueue* queue) {
  if (queue == nullptr) return;
  // Grows before the table would pass half full: an add while 16 slots hold 8 keys doubles the
  // table to 32.
  if (2 * (used_ + 1) > slots_.size()) Grow();
  Slot& s = slots_[Probe(key)];
  if (s.first == nullptr) {
    s.key = key;
    s.first = queue;
    ++used_;
  } else if (s.first != queue && std::find(s.more.begin(), s.more.end(), queue) == s.more.end()) {
    s.more.push_back(queue);
  }
}

void PeerQueueIndex::Remove(uint64_t key, IOQueue* queue) {
  if (used_ == 0 || queue == nullptr) return;
  const size_t i = Probe(key);
  Slot& s = slots_[i];
  if (s.first == nullptr) return;
  if (s.first != queue) {
    std::erase(s.more, queue);
    return;
  }
  // Promoting the front of more keeps the remaining queues in the order they were added.
  if (!s.more.empty()) {
    s.first = s.more.front();
    s.more.erase(s.more.begin());
    return;
  }
  Vacate(i);
  --used_;
}

void PeerQueueIndex::Vacate(size_t i) {
  const size_t mask = slots_.size() - 1;
  size_t hole = i;
  for (size_t j = (i + 1) & mask; slots_[j].first != nullptr; j = (j + 1) & mask) {
    // A slot whose home lies cyclically in (hole, j] stays; any other moves
    // back into the hole.
    const size_t home = Home(slots_[j].key);
    // For a wrapped run (hole above j), home is in range when it is above hole or at most j. For
    // example, with 16 slots, hole 14 and j 1, a home of 15, 0 or 1 stays and a home of 14 moves.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole] = std::move(slots_[j]);
    hole = j;
  }
  slots_[hole] = Slot{};
}

void PeerQueueIndex::Grow() {
  std::vector<Slot> old = std::move(slots_);
  const size_t size = old.empty() ? 16 : 2 * old.size();
  slots_.assign(size, Slot{});
  // shift_ keeps the top log2(size) bits of the product: 16 slots give 60, so Home answers 0..15.
  shift_ = 64 - __builtin_ctzll(size);
  // Every live slot is rehashed into the new table, which leaves no stale probe runs.
  for (Slot& s : old) {
    if (s.first != nullptr) slots_[Probe(s.key)] = std::move(s);
  }
}

}  // namespace media
