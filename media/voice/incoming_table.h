// IncomingTable: the incoming voice transactions of one media session, shared
// by the session and each of its transactions (shared_ptr), so that either
// may go first.
//
// by_ssrc is the session's incoming map (StartListen / StopListen); live
// names every transaction of the session that still exists, also one whose
// SSRC was already taken in the map. A transaction enters live when it is
// built (its builder holds the lock) and leaves both at the start of its
// destruction, under the lock, so
// that whoever finds a transaction here under the lock may use it until it
// lets the lock go (the stream scheduler deletes finished transactions on
// its own thread).
//
// Lock order: the stream scheduler's state lock -> this lock -> a
// transaction's own lock -> the audio device's player lock / the endpoint
// pool's lock. It is taken once: nothing done under it (building, detaching
// or destroying a transaction) takes it again.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace media {

class IncomingTransaction;

struct IncomingTable {
  std::mutex mu;
  std::map<uint32_t, IncomingTransaction*> by_ssrc;
  std::set<IncomingTransaction*> live;
};

}  // namespace media
