#include "media/transport/peer_queue_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace {

using media::IOQueue;
using media::PeerQueueIndex;

// The index never looks into a queue: numbers stand in for them.
IOQueue* Q(uintptr_t n) { return reinterpret_cast<IOQueue*>(n * 16); }

std::vector<IOQueue*> QueuesOf(const PeerQueueIndex& index, uint64_t key) {
  const PeerQueueIndex::Queues q = index.Find(key);
  std::vector<IOQueue*> out;
  if (q.first != nullptr) out.push_back(q.first);
  if (q.more != nullptr) out.insert(out.end(), q.more->begin(), q.more->end());
  return out;
}

// A peer's queues keep the order they came in, whichever of them goes.
TEST(PeerQueueIndex, KeepsEachPeersQueuesInOrder) {
  struct Step {
    bool add;
    uintptr_t queue;
    std::vector<uintptr_t> after;
  };
  const Step steps[] = {
      {true, 1, {1}},     {true, 2, {1, 2}},  {true, 3, {1, 2, 3}}, {true, 2, {1, 2, 3}},
      {false, 1, {2, 3}}, {false, 3, {2}},    {true, 1, {2, 1}},    {false, 9, {2, 1}},
      {false, 2, {1}},    {false, 1, {}},     {false, 1, {}},       {true, 4, {4}},
  };
  PeerQueueIndex index;
  const uint64_t key = (uint64_t{0x0100007F} << 16) | 0x1F90;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    if (s.add) {
      index.Add(key, Q(s.queue));
    } else {
      index.Remove(key, Q(s.queue));
    }
    std::vector<IOQueue*> want;
    for (uintptr_t n : s.after) want.push_back(Q(n));
    EXPECT_EQ(QueuesOf(index, key), want) << "step " << i;
    EXPECT_EQ(index.Peers(), s.after.empty() ? 0u : 1u) << "step " << i;
  }
}

// Many peers added and removed in a shuffled order (the table grows and its
// probe runs are mended after each removal): every peer left is still found
// with its own queue, and no removed one is.
TEST(PeerQueueIndex, FindsEveryPeerLeftAfterRemovalsInAnyOrder) {
  std::mt19937 random(7);
  std::vector<uint64_t> keys;
  // Neighbouring ports of a few addresses, as a media server's talks come.
  for (uint64_t address = 1; address <= 4; ++address) {
    for (uint64_t port = 20000; port < 20300; ++port) keys.push_back((address << 16) | port);
  }
  PeerQueueIndex index;
  std::map<uint64_t, IOQueue*> present;
  for (size_t i = 0; i < keys.size(); ++i) {
    index.Add(keys[i], Q(i + 1));
    present[keys[i]] = Q(i + 1);
  }
  std::shuffle(keys.begin(), keys.end(), random);
  for (size_t i = 0; i < keys.size(); ++i) {
    index.Remove(keys[i], present[keys[i]]);
    present.erase(keys[i]);
    if (i % 97 != 0 && i + 1 != keys.size()) continue;
    for (const auto& [key, queue] : present) ASSERT_EQ(index.Find(key).first, queue) << "after " << i + 1;
    for (size_t j = 0; j <= i; ++j) ASSERT_EQ(index.Find(keys[j]).first, nullptr) << "after " << i + 1;
  }
  EXPECT_EQ(index.Peers(), 0u);
  EXPECT_EQ(index.Find(keys.front()).first, nullptr);
}

}  // namespace
