/*
 * Tests IOQueue, which admits items for one channel and peer address only once it is enabled and
 * open, and otherwise either refuses them, leaving the caller to release them, or, while not
 * enabled, takes and frees them. Each admitted push runs the filters in order, may be judged the
 * end of the stream, and tells every subscription of an observer. The close and write timers are
 * driven here by calling their counters' OnTick directly. The thread tests check that Unsubscribe
 * waits for a notification in flight and that one producer and one consumer see every item once,
 * in order.
 */
#include "media/transport/ioqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/transport/rtpobject.h"
#include "media/transport/tickmanager.h"
#include "tests/media/media_test_util.h"

namespace {

using media::IOQueue;
using media::BuiltRtpObject;
using media::RTPObject;
using media::Transmittable;
using media_test::CountingPool;
using media_test::Ipv4;
using media_test::FixedMatcher;

// The count is atomic because notifications can arrive from pusher threads other than the test's.
class CountingObserver : public media::IOQObserver {
 public:
  void OnQueueEvent() override { events.fetch_add(1); }
  std::atomic<int> events{0};
};

// Answers 1 for an RTP packet with its marker set; the end-of-stream test uses this to make the
// marker packet end the stream.
class MarkerJudge : public media::ExternalJudgeEOF {
 public:
  int Judge(Transmittable* item) override {
    auto* rtp = dynamic_cast<RTPObject*>(item->Packet());
    return rtp != nullptr && rtp->Marker() == 1 ? 1 : 0;
  }
};

// Appends its id on each call, so a log shared by several filters shows the order they ran in.
class OrderFilter : public media::IOFilter {
 public:
  OrderFilter(std::vector<int>* log, int id) : log_(log), id_(id) {}
  int Filter(Transmittable*) override {
    log_->push_back(id_);
    return 0;
  }

 private:
  std::vector<int>* log_;
  int id_;
};

class QueueTest : public ::testing::Test {
 protected:
  // The address every queue here is built for and that Item() sends from by default.
  const sockaddr_in peer_ = Ipv4("10.0.0.1", 5000);

  // Builds a 16-byte RTP packet over a buffer from pool_, so each release shows up in
  // pool_.Frees(); the default channel 1 matches the queues built with channel 1.
  Transmittable* Item(const sockaddr_in& from, int channel = 1, uint8_t pt = 96, int marker = 0, uint16_t seq = 0) {
    auto* p = new BuiltRtpObject(pool_.Alloc(16), 16, &pool_);
    p->SetPayloadType(pt);
    p->SetMarker(marker);
    p->SetSequenceNumber(seq);
    p->SetProtocolId(media::kRtpProtocolId);
    return Transmittable::Received(channel, from, p);
  }
  Transmittable* Item() { return Item(peer_); }

  CountingPool pool_;
};

TEST_F(QueueTest, NewQueueTakesAndReleasesButPopsNothing) {
  IOQueue q(1, peer_);
  EXPECT_EQ(q.IsEnabled(), 0);
  EXPECT_EQ(q.IsOpen(), 1);
  EXPECT_EQ(q.CloseState(), media::kCloseRunning);
  // Not yet enabled: the push still answers 0 and counts as written, but the item is freed at once
  // instead of queued.
  EXPECT_EQ(q.Push(Item()), 0);
  EXPECT_EQ(pool_.Frees(), 1);  // released, not stored
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.Written(), 1);
}

TEST_F(QueueTest, RefusedItemsStayWithTheCaller) {
  struct Case {
    const char* name;
    sockaddr_in from;
    int channel;
    bool close_first;
  } cases[] = {
      {"other port", Ipv4("10.0.0.1", 5001), 1, false},
      {"other address", Ipv4("10.0.0.2", 5000), 1, false},
      {"other channel", Ipv4("10.0.0.1", 5000), 0, false},
      {"closed queue", Ipv4("10.0.0.1", 5000), 1, true},
  };
  // In every case Accept answers 0 and Push refuses, so the item is still the caller's; the three
  // mismatches and the closed queue give the four frees checked below, while the refused null
  // frees nothing.
  for (const Case& c : cases) {
    IOQueue q(1, peer_);
    q.Enable();
    if (c.close_first) q.Close();
    Transmittable* item = Item(c.from, c.channel);
    EXPECT_EQ(q.Accept(item), 0) << c.name;
    EXPECT_EQ(q.Push(item), media::kErrQueueRefused) << c.name;
    EXPECT_EQ(q.Size(), 0u) << c.name;
    media::ReleaseItem(item);
  }
  IOQueue q(1, peer_);
  EXPECT_EQ(q.Push(nullptr), media::kErrQueueRefused);
  EXPECT_EQ(pool_.Frees(), 4);  // each freed once, by the caller
}

TEST_F(QueueTest, MatchersNarrowAndWiden) {
  FixedMatcher no(0), yes(1);
  IOQueue q(1, peer_);
  q.Enable();
  // A peer matcher decides on its own: the item from peer_ itself is refused under `no`, and since
  // a refused item stays with the caller, the same pointer can be pushed again under `yes`.
  q.SetPeerMatcher(&no);
  Transmittable* item = Item();
  EXPECT_EQ(q.Push(item), media::kErrQueueRefused);
  q.SetPeerMatcher(&yes);
  EXPECT_EQ(q.Push(item), 0);

  // The admit-any matcher lets in an item from another address on channel 0, which the peer check
  // alone would refuse.
  q.SetAdmitAnyMatcher(&yes);
  EXPECT_EQ(q.Push(Item(Ipv4("192.168.9.9", 1), 0)), 0);
  EXPECT_EQ(q.Size(), 2u);
}

TEST_F(QueueTest, VideoFrameNotifiesOnItsLastFragmentVoiceOnEveryPacket) {
  CountingObserver video_obs, voice_obs;
  IOQueue video(1, peer_), voice(1, peer_);
  video.Subscribe(&video_obs);
  voice.Subscribe(&voice_obs);
  video.Enable();
  voice.Enable();
  // Three video pushes give a single notification while three voice pushes give three; all three
  // video items are queued either way.
  for (int marker : {1, 1, 0}) video.Push(Item(peer_, 1, media::kPayloadVideo, marker));
  for (int i = 0; i < 3; ++i) voice.Push(Item());
  EXPECT_EQ(video_obs.events.load(), 1);
  EXPECT_EQ(voice_obs.events.load(), 3);
  EXPECT_EQ(video.Size(), 3u);
}

TEST_F(QueueTest, JudgedEndClosesAndTheDrainingPopEndsTheQueue) {
  MarkerJudge judge;
  CountingObserver obs;
  IOQueue q(1, peer_);
  q.SetEofJudge(&judge);
  q.Subscribe(&obs);
  q.Enable();
  // One notification per push gives the count of 2; the drained pop of the end packet adds the
  // third.
  EXPECT_EQ(q.Push(Item(peer_, 1, 96, 0, 1)), 0);
  EXPECT_EQ(q.Push(Item(peer_, 1, 96, 1, 2)), 0);
  EXPECT_EQ(q.Size(), 2u);  // the end packet stays queued
  EXPECT_EQ(q.StreamState(), media::kStreamEnded);
  EXPECT_EQ(q.IsOpen(), 0);
  EXPECT_EQ(obs.events.load(), 2);

  // Popping the first item leaves the queue running; only popping the judged end packet finishes
  // the close, disables the queue and notifies.
  Transmittable* first = q.Pop();
  EXPECT_EQ(q.CloseState(), media::kCloseRunning);
  Transmittable* last = q.Pop();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(q.CloseState(), media::kCloseClosed);
  EXPECT_EQ(q.IsEnabled(), 0);
  EXPECT_EQ(obs.events.load(), 3);
  EXPECT_EQ(q.Pop(), nullptr);
  media::ReleaseItem(first);
  media::ReleaseItem(last);
}

TEST_F(QueueTest, CloseTimerZeroClosesAtOnceAndOnlyOnce) {
  CountingObserver obs;
  IOQueue q(1, peer_);
  q.Subscribe(&obs);
  q.Enable();
  // A zero timeout closes, disables and notifies immediately; calling it again answers 0 without a
  // second notification.
  EXPECT_EQ(q.StartCloseTimer(0), 0);
  EXPECT_EQ(q.CloseState(), media::kCloseClosed);
  EXPECT_EQ(q.IsEnabled(), 0);
  EXPECT_EQ(q.IsOpen(), 0);
  EXPECT_EQ(obs.events.load(), 1);
  EXPECT_EQ(q.StartCloseTimer(0), 0);
  EXPECT_EQ(obs.events.load(), 1);
}

TEST_F(QueueTest, CloseTimerWithTimeoutIsArmedButNeverFires) {
  IOQueue q(1, peer_);
  q.Enable();
  q.Push(Item());
  // With an item still queued, a nonzero timeout only arms the close: 2500 ms becomes 3 ticks,
  // rounded up.
  EXPECT_EQ(q.StartCloseTimer(2500), media::kErrQueueClosing);
  EXPECT_EQ(q.CloseState(), media::kCloseClosing);
  EXPECT_EQ(q.CloseTimeoutTicks(), 3u);
  // A closed, empty queue closes at once whatever the timeout.
  IOQueue idle(1, peer_);
  idle.Close();
  EXPECT_EQ(idle.StartCloseTimer(2500), 0);
  EXPECT_EQ(idle.CloseState(), media::kCloseClosed);
}

TEST_F(QueueTest, WriteTimerIsSetUpButNeverChangesTheStream) {
  IOQueue q(1, peer_);
  q.Enable();
  // 2500 ms becomes 3 ticks here as well; setting up the timer leaves the stream streaming and the
  // queue enabled.
  q.StartWriteTimer(2500, 60000);
  EXPECT_EQ(q.WriteTimeoutTicks(), 3u);
  // Add answers 1 even for a null counter.
  EXPECT_EQ(media::TickManager::Instance1000().Add(nullptr), 1);
  EXPECT_EQ(q.StreamState(), media::kStreamStreaming);
  EXPECT_EQ(q.IsEnabled(), 1);
}

// The timers' own rules, for a manager that would tick them.
TEST_F(QueueTest, TimerCountersAnswerTheirActions) {
  CountingObserver obs;
  IOQueue q(1, peer_);
  q.Subscribe(&obs);
  q.Enable();
  q.StartWriteTimer(2000, 60000);
  media::WriteTimerCB write(&q);
  // A write since the last tick makes the next tick restart the period and clear the written count
  // to 0.
  q.MarkWritten();
  EXPECT_EQ(write.OnTick(5), media::kTickRestart);  // alive: written since
  EXPECT_EQ(q.Written(), 0);
  // Tick 1 is under the 2-tick timeout, so the timer keeps counting; at tick 2, with nothing
  // written, the first idle period ends.
  EXPECT_EQ(write.OnTick(1), media::kTickContinue);
  EXPECT_EQ(write.OnTick(2), media::kTickRestart);  // first idle period
  EXPECT_EQ(q.StreamState(), media::kStreamIdleOnce);
  // After the first idle period the timeout switches to the second argument, 60000 ms = 60 ticks,
  // and the queue is disabled; the second idle period removes the timer, and the two notifications
  // are one per idle period.
  EXPECT_EQ(q.WriteTimeoutTicks(), 60u);
  EXPECT_EQ(q.IsEnabled(), 0);
  EXPECT_EQ(write.OnTick(60), media::kTickRemove);  // second idle period
  EXPECT_EQ(q.StreamState(), media::kStreamIdleTwice);
  EXPECT_EQ(obs.events.load(), 2);

  IOQueue c(1, peer_);
  c.Enable();
  c.Push(Item());
  // 3000 ms = 3 ticks; the queued item keeps the close from finishing, so at tick 3 the timer
  // removes itself and marks the close timed out.
  c.StartCloseTimer(3000);
  media::CloseTimer close(&c);
  EXPECT_EQ(close.OnTick(1), media::kTickContinue);
  EXPECT_EQ(close.OnTick(3), media::kTickRemove);
  EXPECT_EQ(c.CloseState(), media::kCloseTimedOut);
}

// Each subscription is its own entry: two entries give two notifications per push, and Unsubscribe
// takes away only one.
TEST_F(QueueTest, ObserversSubscribedTwiceAreToldTwice) {
  CountingObserver obs;
  IOQueue q(1, peer_);
  q.Subscribe(&obs);
  q.Subscribe(&obs);
  q.Enable();
  q.Push(Item());
  EXPECT_EQ(obs.events.load(), 2);
  q.Unsubscribe(&obs);
  EXPECT_EQ(q.ObserverCount(), 1u);
  q.Push(Item());
  EXPECT_EQ(obs.events.load(), 3);
}

// Holds each notification until the test opens the gate.
class GateObserver : public media::IOQObserver {
 public:
  // Marks itself inside and blocks until Open, so a pusher thread is held inside its notification
  // for as long as the test needs.
  void OnQueueEvent() override {
    std::unique_lock<std::mutex> lock(mu_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    inside_ = false;
  }
  void WaitInside() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return inside_; });
  }
  bool Inside() {
    std::lock_guard<std::mutex> lock(mu_);
    return inside_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool inside_ = false;
  bool open_ = false;
};

// The owner of an observer may destroy it once Unsubscribe returns (an
// endpoint taking its waker off a talk's queue, then going away): a pusher
// that took its snapshot of the observers before must be done with it by then,
// also when another subscription replaced that snapshot meanwhile.
TEST_F(QueueTest, UnsubscribeWaitsForANotificationInFlight) {
  // In the second pass another observer subscribes while the pusher is held, which replaces the
  // list the pusher took its snapshot of.
  for (const bool replaced_meanwhile : {false, true}) {
    SCOPED_TRACE(replaced_meanwhile ? "list replaced meanwhile" : "same list");
    IOQueue q(1, peer_);
    GateObserver gate;
    CountingObserver other;
    q.Subscribe(&gate);
    q.Enable();
    std::thread pusher([&] { q.Push(Item()); });
    gate.WaitInside();
    if (replaced_meanwhile) q.Subscribe(&other);
    std::atomic<pid_t> remover_id{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> still_inside_at_return{true};
    // The remover records its thread id so the main thread can tell when it is blocked; Inside()
    // read right after Unsubscribe returns must be false.
    std::thread remover([&] {
      remover_id = media_test::ThisThreadId();
      q.Unsubscribe(&gate);
      still_inside_at_return = gate.Inside();
      returned = true;
    });
    // The gate opens only once Unsubscribe has either returned (early: a
    // fault) or sleeps in its wait for the notification.
    EXPECT_TRUE(media_test::Eventually([&] {
      return returned.load() || (remover_id.load() != 0 && media_test::ThreadIsWaiting(remover_id.load()));
    }));
    gate.Open();
    remover.join();
    pusher.join();
    EXPECT_FALSE(still_inside_at_return.load());
    // When the list was replaced, `other` is still subscribed and is removed below.
    EXPECT_EQ(q.ObserverCount(), replaced_meanwhile ? 1u : 0u);
    q.Unsubscribe(&other);
  }
}

// An observer may leave from its own notification without waiting for itself.
TEST_F(QueueTest, AnObserverMayUnsubscribeFromItsOwnNotification) {
  IOQueue q(1, peer_);
  // Unsubscribes itself from inside its own callback; this must neither wait for its own
  // notification nor let the second push reach it.
  struct Leaver : media::IOQObserver {
    IOQueue* queue = nullptr;
    int events = 0;
    void OnQueueEvent() override {
      ++events;
      queue->Unsubscribe(this);
    }
  } leaver;
  leaver.queue = &q;
  q.Subscribe(&leaver);
  q.Enable();
  q.Push(Item());
  q.Push(Item());
  EXPECT_EQ(leaver.events, 1);
  EXPECT_EQ(q.ObserverCount(), 0u);
}

TEST_F(QueueTest, FiltersRunInOrderOnAcceptedItemsOnly) {
  std::vector<int> log;
  OrderFilter a(&log, 1), b(&log, 2);
  IOQueue q(1, peer_);
  q.AddFilter(&a);
  q.AddFilter(&b);
  q.Enable();
  // The item from a foreign peer is refused before any filter runs, so the log holds only the
  // accepted item's two entries.
  q.Push(Item());
  Transmittable* foreign = Item(Ipv4("10.9.9.9", 1));
  q.Push(foreign);
  media::ReleaseItem(foreign);
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST_F(QueueTest, AddressFormsBuildTheSamePeer) {
  IOQueue numeric(1, 0x0A000001u, 5000);
  IOQueue text(1, "10.0.0.1", 5000);
  for (IOQueue* q : {&numeric, &text}) {
    EXPECT_EQ(q->PeerAddress()->sin_family, AF_INET);
    EXPECT_EQ(q->PeerAddress()->sin_addr.s_addr, peer_.sin_addr.s_addr);
    EXPECT_EQ(q->PeerAddress()->sin_port, peer_.sin_port);
  }
}

// Text that does not parse names no peer: not the broadcast address that
// inet_addr would make of it.
TEST_F(QueueTest, UnparsableAddressTextMatchesNothing) {
  for (const char* text : {"", "bogus", "1.2.3.4\r\n", "255.255.255.256"}) {
    IOQueue q(1, text, 5000);
    EXPECT_NE(q.PeerAddress()->sin_family, AF_INET) << text;
    Transmittable* item = Item(Ipv4("255.255.255.255", 5000));
    EXPECT_EQ(q.Accept(item), 0) << text;
    media::ReleaseItem(item);
  }
  IOQueue q(1, static_cast<const char*>(nullptr), 5000);
  EXPECT_NE(q.PeerAddress()->sin_family, AF_INET);
}

TEST_F(QueueTest, DestructionReleasesWhatIsLeft) {
  {
    // Leaving this scope destroys the queue, which frees the five items it still holds.
    IOQueue q(1, peer_);
    q.Enable();
    for (int i = 0; i < 5; ++i) q.Push(Item());
  }
  EXPECT_EQ(pool_.Frees(), 5);
}

// One producer, one consumer, and a third thread reading the size: every item
// comes out once, in order, and the size is read under the queue's lock.
TEST_F(QueueTest, ProducerConsumerAcrossThreads) {
  // 20000 fits in the 16-bit sequence number, so the expected order never wraps.
  constexpr int kItems = 20000;
  IOQueue q(1, peer_);
  CountingObserver obs;
  q.Subscribe(&obs);
  q.Enable();
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(q.Push(Item(peer_, 1, 96, 0, static_cast<uint16_t>(i))), 0);
  });
  // Reads Size and Empty while the other two threads push and pop; it stops only after the
  // producer is joined and done is set.
  std::thread watcher([&] {
    size_t most = 0;
    while (!done.load()) {
      most = std::max(most, q.Size());
      if (q.Empty()) std::this_thread::yield();
    }
    EXPECT_LE(most, static_cast<size_t>(kItems));
  });
  int popped = 0;
  uint16_t expect = 0;
  while (popped < kItems) {
    // Pop answers null when the queue is empty, so the consumer spins until all items are in; one
    // notification per push is checked at the end.
    if (Transmittable* item = q.Pop()) {
      auto* rtp = dynamic_cast<RTPObject*>(item->Packet());
      ASSERT_NE(rtp, nullptr);
      EXPECT_EQ(rtp->SequenceNumber(), expect);
      ++expect;
      ++popped;
      media::ReleaseItem(item);
    }
  }
  producer.join();
  done.store(true);
  watcher.join();
  EXPECT_EQ(pool_.Frees(), kItems);
  EXPECT_EQ(obs.events.load(), kItems);
}

}  // namespace
