#include "media/transport/udpendpoint.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "media/transport/payload_types.h"
#include "media/transport/peer_address.h"
#include "media/transport/rtpobject.h"
#include "media/transport/talk_extension.h"
#include "media/shell_hooks.h"
#include "platform/post/poster.h"
#include "platform/post/window_messages.h"
#include "platform/sys/thread_name.h"

namespace media {
namespace {

constexpr int kSendBufferBytes = 8192;
constexpr int kReceiveWaitMs = 500;

bool SendWhole(int fd, const sockaddr_in& to, const uint8_t* data, uint32_t length, bool* failed) {
  ssize_t n = ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  *failed = n < 0;
  return n == static_cast<ssize_t>(length);
}

// The endpoint whose send queues this thread is draining now, if any: a
// queue's observers run inside a drain (a Pop that ends a queue), and a drain
// must not start a second one on the same thread.
thread_local const UdpEndPoint* t_draining = nullptr;

class DrainingMark {
 public:
  explicit DrainingMark(const UdpEndPoint* endpoint) : previous_(t_draining) { t_draining = endpoint; }
  ~DrainingMark() { t_draining = previous_; }
  DrainingMark(const DrainingMark&) = delete;
  DrainingMark& operator=(const DrainingMark&) = delete;

 private:
  const UdpEndPoint* previous_;
};

}  // namespace

UdpEndPoint::UdpEndPoint(uint16_t local_port, MemoryPool* pool, int32_t backlog_capacity)
    : EndPoint(local_port, SOCK_DGRAM, pool, backlog_capacity) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

UdpEndPoint::~UdpEndPoint() {
  StopSendThread();
  JoinRecvThread();
  {
    // A send queue still attached outlives the endpoint (a talk whose session
    // was closed under it): it must not go on telling the endpoint's waker.
    std::lock_guard<std::mutex> lock(send_mu_);
    for (auto& list : send_queues_) {
      for (IOQueue* q : list) q->Unsubscribe(&waker_);
      list.clear();
    }
  }
  ReleaseItem(parked_);
  parked_ = nullptr;
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

int UdpEndPoint::Start() {
  // Without its wake descriptor the receive thread's back-off after an error
  // could not be cut short by a stop; without a socket there is nothing to
  // serve.
  if (wake_fd_ < 0 || SocketHandle() < 0) return kErrEndpointThread;
  if (!recv_thread_.joinable()) {
    recv_running_.store(1);
    try {
      recv_thread_ = std::thread(&UdpEndPoint::ReceiveLoop, this);
    } catch (const std::system_error&) {
      recv_running_.store(0);
      return kErrEndpointThread;
    }
  }
  if (!send_thread_.joinable()) {
    send_running_.store(1);
    try {
      send_thread_ = std::thread(&UdpEndPoint::SendLoop, this);
    } catch (const std::system_error&) {
      send_running_.store(0);
      return kErrEndpointThread;
    }
  }
  state_.store(kEndpointStarted);
  return 0;
}

int UdpEndPoint::Stop() {
  recv_running_.store(0);
  send_running_.store(0);
  OnQueueEvent();
  WakeReceiveThread();
  return 0;
}

int UdpEndPoint::JoinRecvThread() {
  recv_running_.store(0);
  WakeReceiveThread();
  if (recv_thread_.joinable() && recv_thread_.get_id() != std::this_thread::get_id()) recv_thread_.join();
  return 0;
}

int UdpEndPoint::StopSendThread() {
  send_running_.store(0);
  OnQueueEvent();
  if (send_thread_.joinable() && send_thread_.get_id() != std::this_thread::get_id()) send_thread_.join();
  // A drain on a producer's thread that began before the stop is over once
  // this returns: nothing sends on the endpoint afterwards.
  if (t_draining != this) std::lock_guard<std::mutex> wait_for_drain(send_mu_);
  return 0;
}

void UdpEndPoint::OnQueueEvent() {
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
}

void UdpEndPoint::OnSendQueueEvent() {
  if (!SendOnCaller()) OnQueueEvent();
}

bool UdpEndPoint::SendOnCaller() {
  // Not before the send thread runs (items wait for Start) nor after it was
  // asked to end, and never inside a drain of this thread.
  if (t_draining == this || send_running_.load() == 0) return false;
  std::unique_lock<std::mutex> lock(send_mu_, std::try_to_lock);
  if (!lock.owns_lock() || send_running_.load() == 0 || parked_ != nullptr) return false;
  DrainingMark mark(this);
  return DrainSendQueues(false);
}

void UdpEndPoint::WakeReceiveThread() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  // The receive thread waits in the socket's own read: an empty datagram to
  // the socket's own port ends that wait (and is dropped there).
  const int fd = SocketHandle();
  if (!recv_thread_.joinable() || fd < 0) return;
  sockaddr_in self{};
  socklen_t len = sizeof(self);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return;
  if (self.sin_port == 0) {
    // Never bound nor sent from: take the port the first send would have
    // taken, so that the wake-up has somewhere to go.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    len = sizeof(self);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_port == 0) return;
  }
  if (self.sin_addr.s_addr == htonl(INADDR_ANY)) self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, &one, 0, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&self), sizeof(self));
}

int UdpEndPoint::SendTo(uint32_t address, uint16_t port, const uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0) return kErrEndpointNoData;
  const sockaddr_in to = Ipv4Peer(address, port);
  bool failed = false;
  if (SendWhole(SocketHandle(), to, data, length, &failed)) bytes_sent_.fetch_add(length);
  return failed ? kErrEndpointSend : 0;
}

int UdpEndPoint::SendPacket(Transmittable* item) {
  if (item == nullptr) return kErrEndpointNoItem;
  ProtoObject* packet = item->Packet();
  if (packet == nullptr) return kErrEndpointNoData;
  const sockaddr_in* to = item->Peer();
  if (to == nullptr || to->sin_family != AF_INET) return kErrEndpointSend;
  bool failed = false;
  if (SendWhole(SocketHandle(), *to, packet->Buffer(), packet->DatagramLength(), &failed)) {
    bytes_sent_.fetch_add(packet->DatagramLength());
  }
  return failed ? kErrEndpointSend : 0;
}

int UdpEndPoint::AddSendQueue(IOQueue* queue) {
  if (queue == nullptr) return kErrEndpointNoQueue;
  const int32_t ch = queue->Channel();
  if (ch < 0 || ch >= kEndpointChannels) return kErrEndpointChannel;
  std::lock_guard<std::mutex> lock(send_mu_);
  auto& list = send_queues_[ch];
  if (std::find(list.begin(), list.end(), queue) == list.end()) {
    list.push_back(queue);
    queue->Subscribe(&waker_);
    if (ch == kRtpChannel && SocketHandle() > 0) {
      int size = kSendBufferBytes;
      ::setsockopt(SocketHandle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
  }
  return 0;
}

int UdpEndPoint::RemoveSendQueue(IOQueue* queue) {
  if (queue == nullptr) return kErrEndpointNoQueue;
  const int32_t ch = queue->Channel();
  if (ch < 0 || ch >= kEndpointChannels) return kErrEndpointChannel;
  std::lock_guard<std::mutex> lock(send_mu_);
  auto& list = send_queues_[ch];
  auto it = std::find(list.begin(), list.end(), queue);
  if (it != list.end()) {
    list.erase(it);
    // A queue may outlive its endpoint: it must not keep telling it.
    queue->Unsubscribe(&waker_);
  }
  return 0;
}

int UdpEndPoint::AddRecvQueue(IOQueue* queue) {
  if (queue == nullptr) return kErrEndpointNoQueue;
  const int32_t ch = queue->Channel();
  if (ch < 0 || ch >= kEndpointChannels) return kErrEndpointChannel;
  // The backlog is delivered under the receive-list lock: a datagram that the
  // receive thread is offering meanwhile either reaches the new queue or is in
  // the backlog before the delivery, never in neither.
  std::lock_guard<std::mutex> lock(recv_mu_);
  auto& list = recv_queues_[ch];
  if (std::find(list.begin(), list.end(), queue) == list.end()) {
    list.push_back(queue);
    const sockaddr_in& peer = *queue->PeerAddress();
    if (peer.sin_family == AF_INET) recv_by_peer_[ch].Add(PeerKey(peer), queue);
  }
  DeliverBacklog(queue);
  return 0;
}

int UdpEndPoint::RemoveRecvQueue(IOQueue* queue) {
  if (queue == nullptr) return kErrEndpointNoQueue;
  const int32_t ch = queue->Channel();
  if (ch < 0 || ch >= kEndpointChannels) return kErrEndpointChannel;
  std::lock_guard<std::mutex> lock(recv_mu_);
  auto& list = recv_queues_[ch];
  auto it = std::find(list.begin(), list.end(), queue);
  if (it == list.end()) return 0;
  list.erase(it);
  const sockaddr_in& peer = *queue->PeerAddress();
  if (peer.sin_family == AF_INET) recv_by_peer_[ch].Remove(PeerKey(peer), queue);
  return 0;
}

int UdpEndPoint::SetProtocol(const EptProtocol* codec) {
  if (codec == nullptr) return kErrEndpointChannel;
  const int32_t ch = codec->Channel();
  if (ch < 0 || ch >= kEndpointChannels) return kErrEndpointChannel;
  protocols_[ch].store(codec);
  return 0;
}

void UdpEndPoint::SendLoop() {
  sys::NameThisThread("media-send");
  DrainingMark mark(this);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wake_mu_);
      wake_cv_.wait(lock, [&] { return wake_pending_ || send_running_.load() == 0; });
      wake_pending_ = false;
    }
    {
      std::lock_guard<std::mutex> lock(send_mu_);
      SendParked();
      DrainSendQueues(true);
    }
    if (send_running_.load() == 0) return;  // stopped: drained once more
  }
}

bool UdpEndPoint::DrainSendQueues(bool may_block) {
  for (int ch = 0; ch < kEndpointChannels; ++ch) {
    for (IOQueue* q : send_queues_[ch]) {
      if (!SendQueue(q, may_block)) return false;
    }
  }
  return true;
}

void UdpEndPoint::SendParked() {
  if (parked_ == nullptr) return;
  SendItem(parked_, parked_channel_, parked_to_, true);
  ReleaseItem(parked_);
  parked_ = nullptr;
}

bool UdpEndPoint::SendQueue(IOQueue* queue, bool may_block) {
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

bool UdpEndPoint::SendItem(Transmittable* item, int32_t channel, const sockaddr_in& to, bool may_block) {
  ProtoObject* packet = item->Packet();
  if (packet == nullptr) return true;
  const EptProtocol* codec = channel < kEndpointChannels ? protocols_[channel].load() : nullptr;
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
  const long n = SendDatagram(to, packet->Buffer(), length, may_block, &error);
  if (n < 0 && !may_block && (error == EAGAIN || error == EWOULDBLOCK)) return false;
  if (n == static_cast<long>(length)) bytes_sent_.fetch_add(length);
  return true;
}

long UdpEndPoint::SendDatagram(const sockaddr_in& to, const uint8_t* data, uint32_t length, bool may_block,
                               int* error) {
  const int flags = MSG_NOSIGNAL | (may_block ? 0 : MSG_DONTWAIT);
  const ssize_t n = ::sendto(SocketHandle(), data, length, flags, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  if (n < 0) *error = errno;
  return static_cast<long>(n);
}

long UdpEndPoint::ReceiveDatagram(const uint8_t** data, sockaddr_in* source, int* error) {
  if (batch_next_ == batch_count_) {
    if (batch_.empty()) SetUpBatch();
    // One call both waits and drains: MSG_WAITFORONE blocks for the first
    // datagram only and takes whatever else waits without blocking.
    // MSG_TRUNC: each length is the datagram's real one, so an oversized one
    // is seen.
    const int n = ::recvmmsg(SocketHandle(), batch_headers_.data(), kReceiveBatch, MSG_TRUNC | MSG_WAITFORONE, nullptr);
    if (n <= 0) {
      *error = n < 0 ? errno : EAGAIN;
      return -1;
    }
    batch_count_ = static_cast<uint32_t>(n);
    batch_next_ = 0;
  }
  const uint32_t slot = batch_next_++;
  const mmsghdr& m = batch_headers_[slot];
  *source = batch_sources_[slot];
  *data = batch_.data() + size_t(slot) * kReceiveBufferSize;
  return static_cast<long>(m.msg_len);
}

void UdpEndPoint::SetUpBatch() {
  batch_.assign(size_t(kReceiveBatch) * kReceiveBufferSize, 0);
  batch_headers_.assign(kReceiveBatch, mmsghdr{});
  batch_vectors_.assign(kReceiveBatch, iovec{});
  batch_sources_.assign(kReceiveBatch, sockaddr_in{});
  for (uint32_t i = 0; i < kReceiveBatch; ++i) {
    batch_vectors_[i] = iovec{batch_.data() + size_t(i) * kReceiveBufferSize, kReceiveBufferSize};
    msghdr& h = batch_headers_[i].msg_hdr;
    h.msg_name = &batch_sources_[i];
    h.msg_namelen = sizeof(sockaddr_in);
    h.msg_iov = &batch_vectors_[i];
    h.msg_iovlen = 1;
  }
}

void UdpEndPoint::WaitForWake(int timeout_ms) {
  pollfd fd{wake_fd_, POLLIN, 0};
  ::poll(&fd, 1, timeout_ms);
}

void UdpEndPoint::ReceiveLoop() {
  sys::NameThisThread("media-recv");
  // A wake-up left by an earlier Stop must not cut the error back-off short.
  uint64_t stale = 0;
  [[maybe_unused]] ssize_t r = ::read(wake_fd_, &stale, sizeof(stale));
  // The read itself is the wait; the time-out only bounds how long a lost
  // wake-up could keep the thread.
  const timeval backstop{kReceiveWaitMs / 1000, (kReceiveWaitMs % 1000) * 1000};
  ::setsockopt(SocketHandle(), SOL_SOCKET, SO_RCVTIMEO, &backstop, sizeof(backstop));
  while (recv_running_.load() != 0) {
    sockaddr_in source{};
    int error = 0;
    const uint8_t* data = nullptr;
    const long got = ReceiveDatagram(&data, &source, &error);
    if (recv_running_.load() == 0) break;
    if (got < 0) {
      // Nothing came (EAGAIN: the time-out). Transient errors (EINTR,
      // ECONNREFUSED after an ICMP message, which the read clears, ENOMEM,
      // ENOBUFS) are read past; anything else is waited out briefly so that
      // a persistent error does not spin.
      if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK && error != ECONNREFUSED && error != ENOMEM &&
          error != ENOBUFS) {
        WaitForWake(100);
      }
      continue;
    }
    // Empty (a wake-up of Stop's among them) or truncated: dropped.
    if (got == 0 || got > static_cast<long>(kReceiveBufferSize)) continue;
    const uint32_t length = static_cast<uint32_t>(got);
    bytes_received_.fetch_add(length);
    DispatchDatagram(data, length, source);
  }
}

void UdpEndPoint::Dispatch(uint8_t* data, uint32_t length, const sockaddr_in& source) {
  DispatchDatagram(data, length, source);
  HeapFree(data);
}

void UdpEndPoint::DispatchDatagram(const uint8_t* data, uint32_t length, const sockaddr_in& source) {
  if (CreditHeartbeatReply(data, length, source)) return;
  for (int32_t ch = 0; ch < kEndpointChannels; ++ch) {
    const EptProtocol* codec = protocols_[ch].load();
    if (codec == nullptr || codec->IsMine(data, length) != 1) continue;

    ProtoObject* packet = codec->CopyPacket(data, length);
    if (packet == nullptr) return;
    const int decoded = codec->Decode(packet, data, length);
    const auto* rtp = AsRtp(packet);
    const bool video = rtp != nullptr && IsVideoPayloadType(rtp->PayloadType());
    if (decoded != 0 || (!video && length > kMaxVoiceDatagram)) {
      codec->DestroyPacket(packet);
      return;
    }
    // Everything the talker reports need is read now: once a queue holds the
    // packet its consumer may release it at any moment.
    const std::optional<TalkExtension> extension = rtp != nullptr ? TalkExtension::Read(*rtp) : std::nullopt;
    const TalkExtension talk = extension.value_or(TalkExtension{});
    const bool has_talker = extension.has_value() && talk.IsWhole();
    const uint32_t ssrc = rtp != nullptr ? rtp->Ssrc() : 0;
    // Only voice names a talker to listen to. An end-of-talk packet belongs
    // to a talk already received or missed, and a listen started on it would
    // stop the talk still playing out; other payload types carry no talk at
    // all.
    const bool names_talker = has_talker && (video || (IsVoicePayloadType(rtp->PayloadType()) && !EndsTalk(*rtp)));

    Transmittable* item = Transmittable::Received(ch, source, packet);
    bool taken = false;
    bool notify_shell = false;
    uint32_t previous_talker = 0;
    bool post_change = false;
    {
      std::lock_guard<std::mutex> lock(recv_mu_);
      if (IOQueue* q = FirstAccepting(ch, item)) {
        // The queue owns the item from here; one that accepted it but then
        // refused the push does not, so it is released.
        if (q->Push(item) != 0) ReleaseItem(item);
        taken = true;
        if (!SuppressTalkerReports.load() && has_talker) {
          if (TalkerListener* talkers = q->Talkers()) {
            // The talk orders its own reports with its player's and its
            // close's; the queue cannot go while the list lock is held.
            talkers->Heard(talk.talker_id);
          } else {
            previous_talker = CurrentTalkerId.load();
            if (talk.talker_id != previous_talker) {
              post_change = true;
              CurrentTalkerId.store(talk.talker_id);
            }
          }
        }
      }
      if (!taken) {
        if (ch == kRtpChannel && extension.has_value()) {
          if (names_talker) CurrentTalkerId.store(talk.talker_id);
          if (video) {
            ReleaseItem(item);
            item = nullptr;
          } else {
            notify_shell = names_talker;
          }
        }
        // In the backlog before the shell hears of the talker, so that a queue
        // it attaches in answer finds the packet there.
        if (item != nullptr && !AddToBacklog(item)) ReleaseItem(item);
      }
    }
    if (post_change) {
      post::PostToMainWindow(post::WM_TALK_STATUS, static_cast<intptr_t>(previous_talker), 0);
      post::PostToMainWindow(post::WM_TALK_STATUS, static_cast<intptr_t>(talk.talker_id), -1);
    }
    if (notify_shell) NotifyTalkerFromMedia(talk.group_flag, talk.talker_id, talk.peer_id, ssrc);
    return;
  }
}

IOQueue* UdpEndPoint::FirstAccepting(int32_t ch, Transmittable* item) {
  if (IOQueue::AdmitAnyInUse()) {
    for (IOQueue* q : recv_queues_[ch]) {
      if (q->Accept(item) == 1) return q;
    }
    return nullptr;
  }
  const sockaddr_in* source = item->Peer();
  if (source == nullptr || source->sin_family != AF_INET) return nullptr;
  const PeerQueueIndex::Queues peer = recv_by_peer_[ch].Find(PeerKey(*source));
  if (peer.first == nullptr) return nullptr;
  if (peer.first->Accept(item) == 1) return peer.first;
  if (peer.more != nullptr) {
    for (IOQueue* q : *peer.more) {
      if (q->Accept(item) == 1) return q;
    }
  }
  return nullptr;
}

}  // namespace media
