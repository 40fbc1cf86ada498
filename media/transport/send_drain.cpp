#include "media/transport/send_drain.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "media/transport/protoobject.h"
#include "platform/sys/thread_name.h"

namespace media {
namespace {

// The drain this thread is running now, if any: a queue's observers run
// inside a drain (a Pop that ends a queue), and a drain must not start a
// second one on the same thread.
thread_local const SendDrain* t_draining = nullptr;

class DrainingMark {
 public:
  explicit DrainingMark(const SendDrain* drain) : previous_(t_draining) { t_draining = drain; }
  ~DrainingMark() { t_draining = previous_; }
  DrainingMark(const DrainingMark&) = delete;
  DrainingMark& operator=(const DrainingMark&) = delete;

 private:
  const SendDrain* previous_;
};

}  // namespace

SendDrain::~SendDrain() {
  Stop();
  // A send queue still attached outlives the endpoint (a talk whose session
  // was closed under it): it must not go on telling the drain.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& list : queues_) {
    for (IOQueue* q : list) q->Unsubscribe(&waker_);
    list.clear();
  }
  ReleaseItem(parked_);
  parked_ = nullptr;
}

bool SendDrain::Start() {
  if (thread_.joinable()) return true;
  running_.store(1);
  try {
    thread_ = std::thread(&SendDrain::Run, this);
  } catch (const std::system_error&) {
    running_.store(0);
    return false;
  }
  return true;
}

void SendDrain::RequestStop() {
  running_.store(0);
  Wake();
}

void SendDrain::Stop() {
  RequestStop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // A drain on a producer's thread that began before the stop is over once
  // this returns: nothing sends on the endpoint afterwards.
  if (t_draining != this) std::lock_guard<std::mutex> wait_for_drain(mu_);
}

bool SendDrain::Add(IOQueue* queue) {
  const int32_t ch = queue->Channel();
  std::lock_guard<std::mutex> lock(mu_);
  auto& list = queues_[ch];
  if (std::find(list.begin(), list.end(), queue) != list.end()) return false;
  list.push_back(queue);
  queue->Subscribe(&waker_);
  return true;
}

void SendDrain::Remove(IOQueue* queue) {
  const int32_t ch = queue->Channel();
  std::lock_guard<std::mutex> lock(mu_);
  auto& list = queues_[ch];
  auto it = std::find(list.begin(), list.end(), queue);
  if (it != list.end()) {
    list.erase(it);
    queue->Unsubscribe(&waker_);
  }
}

void SendDrain::Wake() {
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
}

void SendDrain::OnQueueEvent() {
  if (!DrainOnCaller()) Wake();
}

bool SendDrain::DrainOnCaller() {
  // Not before the send thread runs (items wait for Start) nor after it was
  // asked to end, and never inside a drain of this thread.
  if (t_draining == this || running_.load() == 0) return false;
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || running_.load() == 0 || parked_ != nullptr) return false;
  DrainingMark mark(this);
  return DrainAll(false);
}

void SendDrain::Run() {
  sys::NameThisThread("media-send");
  DrainingMark mark(this);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wake_mu_);
      wake_cv_.wait(lock, [&] { return wake_pending_ || running_.load() == 0; });
      wake_pending_ = false;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      SendParked();
      DrainAll(true);
    }
    if (running_.load() == 0) return;  // stopped: drained once more
  }
}

bool SendDrain::DrainAll(bool may_block) {
  for (int ch = 0; ch < kSendChannels; ++ch) {
    for (IOQueue* q : queues_[ch]) {
      if (!DrainQueue(q, may_block)) return false;
    }
  }
  return true;
}

void SendDrain::SendParked() {
  if (parked_ == nullptr) return;
  SendItem(parked_, parked_channel_, parked_to_, true);
  ReleaseItem(parked_);
  parked_ = nullptr;
}

bool SendDrain::DrainQueue(IOQueue* queue, bool may_block) {
  if (queue == nullptr || queue->Channel() < 0 || queue->Channel() > 3) return true;
  const int32_t ch = queue->Channel();
  const sockaddr_in* to = queue->PeerAddress();
  while (Transmittable* item = may_block ? queue->Pop() : queue->PopQuietly()) {
    if (!SendItem(item, ch, *to, may_block)) {
      parked_ = item;
      parked_channel_ = ch;
      parked_to_ = *to;
      return false;
    }
    ReleaseItem(item);
  }
  // A closed queue just emptied is ended by the send thread's Pop.
  return may_block || queue->IsOpen() != 0 || queue->IsEnabled() == 0;
}

bool SendDrain::SendItem(Transmittable* item, int32_t channel, const sockaddr_in& to, bool may_block) {
  ProtoObject* packet = item->Packet();
  if (packet == nullptr) return true;
  const EptProtocol* codec = channel < kSendChannels ? link_->ChannelCodec(channel) : nullptr;
  bool ready = true;
  if (channel == kRtpChannel && codec != nullptr) {
    if (packet->Encoded() != 1) ready = codec->Encode(packet, nullptr, nullptr) == 0;
    // The timestamp on the wire is the moment of sending.
    if (ready) packet->Restamp();
  }
  const uint32_t length = packet->DatagramLength();
  if (!ready || packet->Encoded() != 1 || length == 0 || length > packet->Capacity() || to.sin_family != AF_INET) {
    return true;
  }
  int error = 0;
  // A failed or partial send is not retried.
  const long n = link_->SendDatagram(to, packet->Buffer(), length, may_block, &error);
  if (n < 0 && !may_block && (error == EAGAIN || error == EWOULDBLOCK)) return false;
  if (n == static_cast<long>(length)) link_->CountSent(length);
  return true;
}

}  // namespace media
