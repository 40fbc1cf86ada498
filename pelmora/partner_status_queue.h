// PartnerStatusQueue: the member statuses (NotifyUserStatusReq pushes) that
// the receive thread hands to the UI thread, folded so that a flood of them
// costs the UI thread, and the page, a bounded amount of work however long
// the UI thread is busy.
//
// Each push names the member it is about. The UI thread acts only on the
// statuses of the call's partner as it is when it takes them (the partner
// may change between the push and the take: a hang-up and a new call), so
// the statuses fold per member, each member's into at most two actions, in
// this order:
// - when the member's latest acting status is kPartnerAnswered and a status
//   that ended the call (PartnerStatusEndsTheCall, pelmora/call_codes.h)
//   came before it since the last take, the last such ending status: the
//   call ended before it was answered again;
// - the member's latest acting status (answered or an ending one).
// So the page always gets the partner's last status, after the hang-up when
// one came between; repeats and superseded statuses fold away, and another
// member's statuses never fold into the partner's. Statuses that change
// nothing (any other value) only count. Every push counts once: the
// protocol acknowledges each push, and the UI thread sends the count of
// acknowledgements after it acted. A take holds one entry per member heard
// of since the last take, and only the partner's can reach the page.
// A push that arrives while a take waits for the UI thread folds into that
// take, so it is acted on at that take's place among the UI thread's work,
// as long as it came during the same call: each push carries the number of
// the console's call that was current when it arrived, and statuses of
// different calls never fold together (the UI thread drops those of a call
// that is gone). A push after Seal (an incoming call was handed over) starts
// a take of its own too, so that it is acted on after the incoming call.
// Each Add that answers true asks for one take, and each take takes the
// oldest waiting batch.
//
// Threads: Add and Seal on the receive thread, Take on the UI thread,
// Pending on any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "proto/push_signalling.h"

namespace pelmora {

// Most statuses a take can act on for one member (page calls it can make).
inline constexpr size_t kMaxPendingPartnerStatusCalls = 2;

class PartnerStatusQueue {
 public:
  struct Batch {
    // To act on, in order: by member, each member's in its order, at most
    // kMaxPendingPartnerStatusCalls of one member.
    std::vector<proto::MemberStatus> statuses;
    uint32_t pushes = 0;  // acknowledgements owed
    uint64_t call = 0;    // the call current when they arrived
  };

  // Adds one push's status about member uin, arrived while call was
  // current. True when it starts a new take: the caller hands one to the UI
  // thread.
  bool Add(uint32_t uin, int32_t status, uint64_t call = 0);
  // The next Add starts a take of its own.
  void Seal();
  // The oldest waiting take, removed (empty when none waits).
  Batch Take();
  // Statuses waiting to be acted on.
  size_t Pending() const;

 private:
  // One member's statuses since the last take.
  struct Folded {
    std::optional<int32_t> ended;  // set only while latest is 2
    std::optional<int32_t> latest;
  };
  struct Waiting {
    uint64_t call = 0;
    std::map<uint32_t, Folded> members;  // members with an acting status only
    uint32_t pushes = 0;
  };

  mutable std::mutex mu_;
  std::deque<Waiting> waiting_;  // oldest first; one take asked for each
  bool sealed_ = false;
};

}  // namespace pelmora
