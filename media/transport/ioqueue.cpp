#include "media/transport/ioqueue.h"

#include <arpa/inet.h>

#include <algorithm>

#include "media/transport/rtpobject.h"

namespace media {

IOQueue::IOQueue(int32_t channel, const sockaddr_in& peer)
    : peer_(peer), channel_(channel), write_timer_(this), close_timer_(this) {
  Init();
}

IOQueue::IOQueue(int32_t channel, uint32_t address, uint16_t port)
    : channel_(channel), write_timer_(this), close_timer_(this) {
  peer_.sin_family = AF_INET;
  peer_.sin_port = htons(port);
  peer_.sin_addr.s_addr = htonl(address);
  Init();
}

IOQueue::IOQueue(int32_t channel, const char* dotted_address, uint16_t port)
    : channel_(channel), write_timer_(this), close_timer_(this) {
  in_addr addr{};
  // inet_pton, not inet_addr: an empty or malformed text must not turn into
  // the broadcast address.
  if (dotted_address != nullptr && inet_pton(AF_INET, dotted_address, &addr) == 1) {
    peer_.sin_family = AF_INET;
    peer_.sin_addr = addr;
  } else {
    peer_.sin_family = AF_UNSPEC;
  }
  peer_.sin_port = htons(port);
  Init();
}

void IOQueue::Init() {
  filter_lists_.push_back(std::make_unique<const std::vector<IOFilter*>>());
  filters_.store(filter_lists_.back().get());
  observers_ = std::make_shared<const std::vector<IOQObserver*>>();
}

IOQueue::~IOQueue() {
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

void IOQueue::Subscribe(IOQObserver* observer) {
  std::lock_guard<std::mutex> lock(hooks_mu_);
  auto next = std::make_shared<std::vector<IOQObserver*>>(*observers_);
  next->push_back(observer);
  observers_ = std::move(next);
}

void IOQueue::Unsubscribe(IOQObserver* observer) {
  std::unique_lock<std::mutex> lock(hooks_mu_);
  auto it = std::find(observers_->begin(), observers_->end(), observer);
  if (it == observers_->end()) return;
  auto next = std::make_shared<std::vector<IOQObserver*>>(*observers_);
  next->erase(next->begin() + (it - observers_->begin()));
  observers_ = std::move(next);
  // A pusher may have taken its snapshot just before: the observer's owner
  // may destroy it as soon as this returns, so wait until those
  // notifications are over. Later ones use the new list; the caller's own
  // notification (an observer leaving from its callback) is not waited for.
  const uint64_t before = next_notification_;
  const std::thread::id self = std::this_thread::get_id();
  hooks_cv_.wait(lock, [&] {
    return std::none_of(notifying_.begin(), notifying_.end(), [&](const Notifying& n) {
      return n.number < before && n.thread != self &&
             std::find(n.observers->begin(), n.observers->end(), observer) != n.observers->end();
    });
  });
}

size_t IOQueue::ObserverCount() const {
  std::lock_guard<std::mutex> lock(hooks_mu_);
  return observers_->size();
}

bool IOQueue::SamePeer(const sockaddr_in* other) const {
  return other != nullptr && peer_.sin_family == AF_INET && other->sin_family == AF_INET &&
         other->sin_addr.s_addr == peer_.sin_addr.s_addr && other->sin_port == peer_.sin_port;
}

int IOQueue::Accept(Transmittable* item) {
  if (open_.load() == 0 || item == nullptr) return 0;
  if (ExternalMatcher* any = admit_any_matcher_.load(); any != nullptr && any->Match(item) == 1) return 1;
  if (item->Channel() == channel_ && SamePeer(item->Peer())) {
    ExternalMatcher* matcher = peer_matcher_.load();
    return (matcher == nullptr || matcher->Match(item) == 1) ? 1 : 0;
  }
  return 0;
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
      const auto* rtp = dynamic_cast<const RTPObject*>(item->Packet());
      notify = !(rtp != nullptr && IsVideoPayloadType(rtp->PayloadType()) && rtp->Marker() == 1);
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
  std::list<Notifying>::iterator mine;
  std::shared_ptr<const std::vector<IOQObserver*>> observers;
  {
    std::lock_guard<std::mutex> lock(hooks_mu_);
    if (observers_->empty()) return;
    observers = observers_;
    mine = notifying_.insert(notifying_.end(), Notifying{next_notification_++, std::this_thread::get_id(), observers});
  }
  for (IOQObserver* o : *observers) o->OnQueueEvent();
  {
    std::lock_guard<std::mutex> lock(hooks_mu_);
    notifying_.erase(mine);
  }
  hooks_cv_.notify_all();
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
