#include "media/transport/ioqueue.h"

#include <arpa/inet.h>

#include <algorithm>

#include "media/transport/peer_address.h"
#include "media/transport/rtpobject.h"

namespace media {

IOQueue::IOQueue(int32_t channel, const sockaddr_in& peer)
    : peer_(peer), channel_(channel), write_timer_(this), close_timer_(this) {
  Init();
}

IOQueue::IOQueue(int32_t channel, uint32_t address, uint16_t port)
    : IOQueue(channel, Ipv4Peer(address, port)) {}

IOQueue::IOQueue(int32_t channel, const char* dotted_address, uint16_t port)
    : IOQueue(channel, ParsePeer(dotted_address, port)) {}

void IOQueue::Init() {
  filter_lists_.push_back(std::make_unique<const std::vector<IOFilter*>>());
  filters_.store(filter_lists_.back().get());
  observers_ = std::make_shared<ObserverList>();
}

std::atomic<int> IOQueue::admit_any_queues_{0};

void IOQueue::SetAdmitAnyMatcher(ExternalMatcher* matcher) {
  ExternalMatcher* before = admit_any_matcher_.exchange(matcher);
  if (before == nullptr && matcher != nullptr) admit_any_queues_.fetch_add(1);
  if (before != nullptr && matcher == nullptr) admit_any_queues_.fetch_sub(1);
}

IOQueue::~IOQueue() {
  SetAdmitAnyMatcher(nullptr);
  TickManager::Instance1000().Remove(&write_timer_);
  TickManager::Instance1000().Remove(&close_timer_);
  std::deque<Transmittable*> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(items_);
  }
  for (Transmittable* item : left) ReleaseItem(item);
}

int IOQueue::Enable() {
  enabled_.store(1);
  return 0;
}

int IOQueue::Disable() {
  enabled_.store(0);
  return 0;
}

int IOQueue::IsEnabled() const { return enabled_.load(); }

int IOQueue::Close() {
  open_.store(0);
  return 0;
}

int IOQueue::Open() {
  open_.store(1);
  return 0;
}

int IOQueue::IsOpen() const { return open_.load(); }

int IOQueue::AddFilter(IOFilter* filter) {
  std::lock_guard<std::mutex> lock(hooks_mu_);
  auto next = std::make_unique<std::vector<IOFilter*>>(*filters_.load());
  next->push_back(filter);
  filters_.store(next.get());
  filter_lists_.push_back(std::move(next));
  return 0;
}

namespace {

// The observer lists this thread is notifying now (nested notifications push
// more), so that an observer leaving from its own callback does not wait for
// itself.
thread_local std::vector<const void*> t_notifying;

uint32_t OwnNotifications(const void* list) {
  return static_cast<uint32_t>(std::count(t_notifying.begin(), t_notifying.end(), list));
}

}  // namespace

void IOQueue::ReplaceObservers(std::shared_ptr<ObserverList> next) {
  // A replaced list nobody is notifying can never be called again: only the
  // current list gains notifications, under this lock.
  std::erase_if(retired_observers_, [](const std::shared_ptr<ObserverList>& l) { return l->active.load() == 0; });
  if (observers_->active.load() != 0) retired_observers_.push_back(std::move(observers_));
  observers_ = std::move(next);
}

void IOQueue::Subscribe(IOQObserver* observer) {
  std::lock_guard<std::mutex> lock(hooks_mu_);
  auto next = std::make_shared<ObserverList>();
  next->observers = observers_->observers;
  next->observers.push_back(observer);
  ReplaceObservers(std::move(next));
}

void IOQueue::Unsubscribe(IOQObserver* observer) {
  std::vector<std::shared_ptr<ObserverList>> in_use;
  {
    std::lock_guard<std::mutex> lock(hooks_mu_);
    const auto& current = observers_->observers;
    auto it = std::find(current.begin(), current.end(), observer);
    if (it == current.end()) return;
    auto next = std::make_shared<ObserverList>();
    next->observers = current;
    next->observers.erase(next->observers.begin() + (it - current.begin()));
    ReplaceObservers(std::move(next));
    for (const auto& l : retired_observers_) {
      if (std::find(l->observers.begin(), l->observers.end(), observer) != l->observers.end()) in_use.push_back(l);
    }
  }
  // A pusher may have taken its list just before: the observer's owner may
  // destroy it as soon as this returns, so wait until those notifications are
  // over. Later ones use the new list; the caller's own notification (an
  // observer leaving from its callback) is not waited for.
  for (const auto& l : in_use) {
    const uint32_t own = OwnNotifications(l.get());
    l->waiting.fetch_add(1);
    for (uint32_t n = l->active.load(); n > own; n = l->active.load()) l->active.wait(n);
    l->waiting.fetch_sub(1);
  }
}

size_t IOQueue::ObserverCount() const {
  std::lock_guard<std::mutex> lock(hooks_mu_);
  return observers_->observers.size();
}

int IOQueue::Accept(Transmittable* item) {
  if (open_.load() == 0 || item == nullptr) return 0;
  if (ExternalMatcher* any = admit_any_matcher_.load(); any != nullptr && any->Match(item) == 1) return 1;
  if (SentBy(*item, channel_, peer_)) {
    ExternalMatcher* matcher = peer_matcher_.load();
    return (matcher == nullptr || matcher->Match(item) == 1) ? 1 : 0;
  }
  return 0;
}

int IOQueue::AcceptFromBacklog(Transmittable* item) {
  if (Accept(item) != 1) return 0;
  ExternalMatcher* matcher = backlog_matcher_.load();
  return (matcher == nullptr || matcher->Match(item) == 1) ? 1 : 0;
}

int IOQueue::Push(Transmittable* item) { return Store(item, true); }

int IOQueue::PushQuietly(Transmittable* item) { return Store(item, false); }

int IOQueue::Store(Transmittable* item, bool tell) {
  if (Accept(item) != 1) return kErrQueueRefused;

  for (IOFilter* f : *filters_.load()) f->Filter(item);

  ExternalJudgeEOF* judge = eof_judge_.load();
  const bool ends_stream = judge != nullptr && judge->Judge(item) == 1;

  bool notify = false;
  if (enabled_.load() != 0) {
    // Observers hear of a video frame only with its last fragment (marker 0).
    // Decided before the item is stored: once stored, the consumer may pop and
    // release it at any moment.
    if (tell) {
      const auto* rtp = AsRtp(item->Packet());
      notify = !(rtp != nullptr && IsVideoPayloadType(rtp->PayloadType()) && !EndsVideoFrame(*rtp));
    }
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(item);
  } else {
    ReleaseItem(item);
  }
  written_.store(1);
  if (ends_stream) {
    stream_state_.store(kStreamEnded);
    Close();
  }
  // Told last, so that an observer woken by the end of the stream already sees
  // the queue closed.
  if (notify) NotifyAll();
  return 0;
}

Transmittable* IOQueue::Pop() {
  if (enabled_.load() == 0) return nullptr;
  Transmittable* item = nullptr;
  bool drained_and_closed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!items_.empty()) {
      item = items_.front();
      items_.pop_front();
    }
    drained_and_closed = items_.empty() && open_.load() == 0;
  }
  if (drained_and_closed) SetCloseState(kCloseClosed);
  return item;
}

Transmittable* IOQueue::PopQuietly() {
  if (enabled_.load() == 0) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return nullptr;
  Transmittable* item = items_.front();
  items_.pop_front();
  return item;
}

void IOQueue::OnTick() {}

size_t IOQueue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

bool IOQueue::Empty() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.empty();
}

void IOQueue::NotifyAll() {
  std::shared_ptr<ObserverList> list;
  {
    std::lock_guard<std::mutex> lock(hooks_mu_);
    if (observers_->observers.empty()) return;
    list = observers_;
    list->active.fetch_add(1);
  }
  t_notifying.push_back(list.get());
  for (IOQObserver* o : list->observers) o->OnQueueEvent();
  t_notifying.pop_back();
  // Counted out with no lock; a waiting Unsubscribe is woken only when there
  // is one (seq_cst on both sides: either it sees the new count or this sees
  // it waiting).
  list->active.fetch_sub(1);
  if (list->waiting.load() != 0) list->active.notify_all();
}

void IOQueue::SetCloseState(int value) {
  close_state_.store(value);
  if (value == kCloseClosed || value == kCloseTimedOut) {
    Disable();
    Close();
  }
  NotifyAll();
}

int IOQueue::StartCloseTimer(uint32_t ms) {
  TickManager& manager = TickManager::Instance1000();
  manager.Remove(&close_timer_);
  if (close_state_.load() == kCloseClosed) return 0;
  if (ms == 0 || (open_.load() == 0 && Empty())) {
    SetCloseState(kCloseClosed);
    return 0;
  }
  close_state_.store(kCloseClosing);
  close_timeout_.store(manager.MsToTicks(ms));
  manager.Add(&close_timer_);
  return kErrQueueClosing;
}

void IOQueue::StartWriteTimer(uint32_t first_ms, uint32_t next_ms) {
  TickManager& manager = TickManager::Instance1000();
  manager.Remove(&write_timer_);
  if (first_ms > 0) {
    write_timeout_.store(manager.MsToTicks(first_ms));
    next_write_timeout_.store(manager.MsToTicks(next_ms));
    manager.Add(&write_timer_);
  }
}

int WriteTimerCB::OnTick(uint32_t ticks) {
  IOQueue* q = owner_;
  if (q->IsOpen() == 0) return kTickRemove;
  if (q->written_.load() == 1) {
    q->written_.store(0);
    return kTickRestart;
  }
  if (ticks < q->write_timeout_.load()) return kTickContinue;
  q->Disable();
  if (q->stream_state_.load() == kStreamStreaming) {
    q->stream_state_.store(kStreamIdleOnce);
    q->write_timeout_.store(q->next_write_timeout_.load());
    q->NotifyAll();
    return kTickRestart;
  }
  q->stream_state_.store(kStreamIdleTwice);
  q->NotifyAll();
  return kTickRemove;
}

int CloseTimer::OnTick(uint32_t ticks) {
  IOQueue* q = owner_;
  if (q->IsOpen() == 0 && q->Empty()) {
    q->SetCloseState(kCloseClosed);
    return kTickRemove;
  }
  if (ticks >= q->close_timeout_.load()) {
    q->SetCloseState(kCloseTimedOut);
    return kTickRemove;
  }
  return kTickContinue;
}

}  // namespace media
