// PartnerStatusQueue: the partner statuses (NotifyUserStatusReq pushes) that
// the receive thread hands to the UI thread, folded so that a flood of them
// costs the UI thread, and the page, a bounded amount of work however long
// the UI thread is busy.
//
// The console has one call partner at a time (PeerId) and acts on every
// partner status for it, whatever user the push names: all waiting statuses
// are that one peer's. They fold into at most two actions, in this order:
// - when the latest acting status is kPartnerAnswered and a status that
//   ended the call (PartnerStatusEndsTheCall, pelmora/call_codes.h) came
//   before it since the last take, the last such ending status: the call
//   ended before it was answered again;
// - the latest acting status (answered or an ending one).
// So the page always gets the partner's last status, after the hang-up when
// one came between; repeats and superseded statuses fold away. Statuses that
// change nothing (any other value) only count. Every push counts once: the
// protocol acknowledges each push, and the UI thread sends the count of
// acknowledgements after it acted.
// A push that arrives while a take waits for the UI thread folds into that
// take, so it is acted on at that take's place among the UI thread's work.
//
// Threads: Add on the receive thread, Take on the UI thread, Pending on any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace pelmora {

// Most statuses a take can act on (page calls it can make).
inline constexpr size_t kMaxPendingPartnerStatusCalls = 2;

class PartnerStatusQueue {
 public:
  struct Batch {
    std::vector<int32_t> statuses;  // to act on, in order; at most kMaxPendingPartnerStatusCalls
    uint32_t pushes = 0;            // acknowledgements owed
  };

  // Adds one push's status. True when no take waits yet: the caller hands
  // one to the UI thread.
  bool Add(int32_t status);
  // What waits, emptied; the next Add asks for a new take.
  Batch Take();
  // Statuses waiting to be acted on.
  size_t Pending() const;

 private:
  mutable std::mutex mu_;
  std::optional<int32_t> ended_;  // set only while latest_ is 2
  std::optional<int32_t> latest_;
  uint32_t pushes_ = 0;
  bool take_waiting_ = false;
};

}  // namespace pelmora
