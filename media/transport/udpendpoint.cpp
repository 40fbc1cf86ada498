#include "media/transport/udpendpoint.h"

#include <sys/socket.h>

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

bool SendWhole(int fd, const sockaddr_in& to, const uint8_t* data, uint32_t length, bool* failed) {
  ssize_t n = ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  *failed = n < 0;
  return n == static_cast<ssize_t>(length);
}

bool ChannelInRange(int32_t ch) { return ch >= 0 && ch < kEndpointChannels; }

}  // namespace

static_assert(kSendChannels == kEndpointChannels && kRouterChannels == kEndpointChannels);

UdpEndPoint::UdpEndPoint(uint16_t local_port, MemoryPool* pool, int32_t backlog_capacity)
    : EndPoint(local_port, SOCK_DGRAM, pool, backlog_capacity) {}

UdpEndPoint::~UdpEndPoint() {
  StopSendThread();
  JoinRecvThread();
}

int UdpEndPoint::Start() {
  // Without its wake descriptor the receive thread's back-off after an error
  // could not be cut short by a stop; a socket an earlier stop shut for
  // reading would end every read at once; without a socket there is nothing
  // to serve.
  if (!io_.Ready() || io_.ReadShut() || SocketHandle() < 0) return kErrEndpointThread;
  if (!recv_thread_.joinable()) {
    recv_running_.store(1);
    try {
      recv_thread_ = std::thread(&UdpEndPoint::ReceiveLoop, this);
    } catch (const std::system_error&) {
      recv_running_.store(0);
      return kErrEndpointThread;
    }
  }
  if (!drain_.Start()) return kErrEndpointThread;
  state_.store(kEndpointStarted);
  return 0;
}

int UdpEndPoint::Stop() {
  recv_running_.store(0);
  drain_.RequestStop();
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
  drain_.Stop();
  return 0;
}

void UdpEndPoint::WakeReceiveThread() { io_.Wake(SocketHandle(), recv_thread_.joinable()); }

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
  const sockaddr_in to = item->Peer();
  if (to.sin_family != AF_INET) return kErrEndpointSend;
  bool failed = false;
  if (SendWhole(SocketHandle(), to, packet->Buffer(), packet->DatagramLength(), &failed)) {
    bytes_sent_.fetch_add(packet->DatagramLength());
  }
  return failed ? kErrEndpointSend : 0;
}

int UdpEndPoint::AddSendQueue(IOQueue* queue) {
  if (queue == nullptr) return kErrEndpointNoQueue;
  if (!ChannelInRange(queue->Channel())) return kErrEndpointChannel;
  if (drain_.Add(queue) && queue->Channel() == kRtpChannel && SocketHandle() > 0) {
    int size = kSendBufferBytes;
    ::setsockopt(SocketHandle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  return 0;
}

int UdpEndPoint::RemoveSendQueue(IOQueue* queue) {
  if (queue == nullptr) return kErrEndpointNoQueue;
  if (!ChannelInRange(queue->Channel())) return kErrEndpointChannel;
  drain_.Remove(queue);
  return 0;
}

int UdpEndPoint::AddRecvQueue(IOQueue* queue) {
  if (queue == nullptr) return kErrEndpointNoQueue;
  if (!ChannelInRange(queue->Channel())) return kErrEndpointChannel;
  // The queue stays pinned while its backlog is pushed: the receive thread
  // routes nothing to it before that.
  auto [pin, waiting] = router_.Add(queue, [&] { return TakeBacklog(queue); });
  for (Transmittable* item : waiting) {
    // A queue that accepted the item but then refused the push does not own it.
    if (queue->Push(item) != 0) ReleaseItem(item);
  }
  return 0;
}

int UdpEndPoint::RemoveRecvQueue(IOQueue* queue) {
  if (queue == nullptr) return kErrEndpointNoQueue;
  if (!ChannelInRange(queue->Channel())) return kErrEndpointChannel;
  router_.Remove(queue);
  return 0;
}

int UdpEndPoint::SetProtocol(const EptProtocol* codec) {
  if (codec == nullptr) return kErrEndpointChannel;
  const int32_t ch = codec->Channel();
  if (!ChannelInRange(ch)) return kErrEndpointChannel;
  protocols_[ch].store(codec);
  return 0;
}

long UdpEndPoint::SendDatagram(const sockaddr_in& to, const uint8_t* data, uint32_t length, bool may_block,
                               int* error) {
  return DatagramIo::Send(SocketHandle(), to, data, length, may_block, error);
}

long UdpEndPoint::ReceiveDatagram(const uint8_t** data, sockaddr_in* source, int* error) {
  return io_.Receive(SocketHandle(), data, source, error);
}

void UdpEndPoint::ReceiveLoop() {
  sys::NameThisThread("media-recv");
  // A wake-up left by an earlier Stop must not cut the error back-off short.
  io_.ClearWake();
  // The read itself is the wait, with no time-out: a read with one arms a
  // kernel timer at every wait, a cost as large as the rest of a lone
  // datagram's handling. Stop's wake-up ends it (DatagramIo::Wake).
  while (recv_running_.load() != 0) {
    sockaddr_in source{};
    int error = 0;
    const uint8_t* data = nullptr;
    const long got = ReceiveDatagram(&data, &source, &error);
    if (recv_running_.load() == 0) break;
    if (got < 0) {
      // Nothing came (EAGAIN). Transient errors (EINTR,
      // ECONNREFUSED after an ICMP message, which the read clears, ENOMEM,
      // ENOBUFS) are read past; anything else is waited out briefly so that
      // a persistent error does not spin.
      if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK && error != ECONNREFUSED && error != ENOMEM &&
          error != ENOBUFS) {
        io_.PauseAfterError(100);
      }
      continue;
    }
    // Empty or truncated: dropped.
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
    router_.Warm(ch, source);

    Transmittable* item = codec->Receive(ch, source, data, length);
    if (item == nullptr) return;
    const int decoded = codec->Decode(item->Packet(), data, length);
    const auto* rtp = AsRtp(item->Packet());
    const bool video = rtp != nullptr && IsVideoPayloadType(rtp->PayloadType());
    if (decoded != 0 || (!video && length > kMaxVoiceDatagram)) {
      ReleaseItem(item);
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

    bool notify_shell = false;
    uint32_t previous_talker = 0;
    bool post_change = false;
    {
      RecvRouter::Claim claim = router_.Offer(ch, item);
      if (IOQueue* q = claim.Queue()) {
        // Pinned, no lock held: the queue's observers run now. The queue owns
        // the item from here; one that accepted it but then refused the push
        // does not, so it is released.
        if (q->Push(item) != 0) ReleaseItem(item);
        if (!SuppressTalkerReports.load() && has_talker) {
          if (TalkerListener* talkers = q->Talkers()) {
            // The talk orders its own reports with its player's and its
            // close's; the pin keeps the queue (and its talk) here.
            talkers->Heard(talk.talker_id);
          } else {
            previous_talker = CurrentTalkerId.load();
            if (talk.talker_id != previous_talker) {
              post_change = true;
              CurrentTalkerId.store(talk.talker_id);
            }
          }
        }
      } else if (!claim.FromServer()) {
        // Nobody the console talks to: it names no talker and waits for no
        // listen.
        ReleaseItem(item);
        foreign_dropped_.fetch_add(1);
      } else {
        // Still under the router's lock: a queue being added finds the item
        // in the backlog.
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
      post::PostToMainWindow(post::WM_TALK_STATUS, static_cast<intptr_t>(previous_talker), post::kTalkerStopped);
      post::PostToMainWindow(post::WM_TALK_STATUS, static_cast<intptr_t>(talk.talker_id), post::kTalkerTalking);
    }
    if (notify_shell) NotifyTalkerFromMedia(talk.group_flag, talk.talker_id, talk.peer_id, ssrc);
    return;
  }
}

}  // namespace media
