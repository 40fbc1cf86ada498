/*
 * Runs the video server's one thread, which waits on the socket and the wake event, answers
 * heartbeats and sends frames when due. BeginCall sets the phase to ringing, MembersAnswered to
 * answered, and StreamTo to streaming once a caller's address is known; EndCall and Stop return to
 * idle. StreamTo builds one sender per answering member, and SendDueFrames steps them all at one
 * pace. The calling threads share call state, clips, senders and counts with the loop under mu_.
 */
#include "tools/sim/video_media_server.h"

#include <arpa/inet.h>

#include <algorithm>

#include "media/transport/memorypool.h"
#include "media/transport/rtpobject.h"
#include "media/transport/rtpprotocol.h"
#include "media/transport/transmittable.h"
#include "media/video/send_video_transaction.h"
#include "media/video/video_stream.h"
#include "platform/sys/udp_socket.h"
#include "tools/sim/media_server.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

// One member's video towards the stream: the console's sender with the
// member's extension, and where in the clip the member is.
struct VideoMediaServer::Sender {
  uint32_t member = 0;
  std::unique_ptr<media::SendVideoTransaction> transaction;
  // Frames sent so far, never wrapped: the frame is taken modulo the clip's length, and the
  // timestamp grows from it.
  size_t position = 0;
};

VideoMediaServer::VideoMediaServer(std::string bind_ip, uint16_t port) : bind_ip_(std::move(bind_ip)), port_(port) {}

VideoMediaServer::~VideoMediaServer() { Stop(); }

bool VideoMediaServer::Start() {
  if (thread_.joinable()) return true;
  fd_ = sys::OpenUdpSocket();
  if (fd_ < 0) return false;
  if (!sys::BindUdpSocket(fd_, bind_ip_, port_)) {
    sys::CloseSocket(fd_);
    fd_ = -1;
    return false;
  }
  port_ = sys::LocalPort(fd_);
  stop_ = false;
  wake_.Wait(std::chrono::milliseconds(0));  // a stop signal left by an earlier run
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void VideoMediaServer::Stop() {
  if (thread_.joinable()) {
    // Set before the wake, so the woken loop sees it and ends.
    stop_ = true;
    Wake();
    thread_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    senders_.clear();
    phase_ = Phase::kIdle;
  }
  sys::CloseSocket(fd_);
  fd_ = -1;
}

void VideoMediaServer::SetFrameInterval(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> lock(mu_);
  // At least 1 ms, so next_frame_ always moves forward in SendDueFrames.
  interval_ = std::max(interval, std::chrono::milliseconds(1));
}

void VideoMediaServer::SetClip(uint32_t member, std::vector<std::vector<uint8_t>> frames) {
  std::lock_guard<std::mutex> lock(mu_);
  clips_[member] = std::move(frames);
  for (auto& s : senders_) {
    // Restarts that member's sender at frame 0, the clip's key frame.
    if (s->member == member) s->position = 0;
  }
}

void VideoMediaServer::BeginCall(uint32_t group, uint32_t user) {
  std::lock_guard<std::mutex> lock(mu_);
  phase_ = Phase::kRinging;
  group_ = group;
  user_ = user;
  members_.clear();
  heard_.clear();
  senders_.clear();
}

void VideoMediaServer::MembersAnswered(uint32_t group, std::vector<uint32_t> members) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the first answer to the ringing call counts; later ones and other groups change nothing.
  if (group != group_ || phase_ != Phase::kRinging) return;
  members_ = std::move(members);
  phase_ = Phase::kAnswered;
  // A heartbeat already heard starts the video at once, to its last address; otherwise OnDatagram
  // starts it with the next heartbeat while the phase is answered.
  if (!heard_.empty()) StreamTo(last_heard_);
}

void VideoMediaServer::EndCall(uint32_t group) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (group == 0 || group != group_) return;
    phase_ = Phase::kIdle;
    group_ = 0;
    members_.clear();
    heard_.clear();
    senders_.clear();
  }
  // The loop recomputes its wait now that no frame is due.
  Wake();
}

std::optional<sockaddr_in> VideoMediaServer::StreamAddress() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ != Phase::kStreaming) return std::nullopt;
  return stream_;
}

VideoCounts VideoMediaServer::Counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

void VideoMediaServer::Loop() {
  std::vector<uint8_t> buffer(65536);
  while (!stop_) {
    std::chrono::milliseconds wait{1000};
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (phase_ == Phase::kStreaming) {
        // Rounded up so the wait does not end just before the frame is due: 37.2 ms left waits 38
        // ms, and a past deadline gives 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_frame_ - Clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
    }
    const sys::WaitResult result = sys::WaitReadable(fd_, wait, wake_.Fd());
    if (result == sys::WaitResult::kWoken) wake_.Wait(std::chrono::milliseconds(0));  // taken: the next wait waits
    if (result == sys::WaitResult::kReadable) {
      size_t length = 0;
      sockaddr_in from{};
      while (sys::ReceiveDatagram(fd_, buffer.data(), buffer.size(), &length, &from) == sys::ReceiveStatus::kOk) {
        if (!LoseDatagram(received_loss_)) OnDatagram(buffer.data(), length, from);
      }
    }
    SendDueFrames();
  }
}

void VideoMediaServer::OnDatagram(const uint8_t* data, size_t length, const sockaddr_in& from) {
  if (!IsMediaHeartbeat(data, length)) return;  // the stream receives only; voice is not relayed here
  const std::vector<uint8_t> reply = BuildHeartbeatReply(data, length);
  // Every heartbeat is answered, whatever its user and whatever the phase.
  Send(reply.data(), reply.size(), from);
  // Bytes 4 to 7, big-endian, name the heartbeat's user.
  const uint32_t user = static_cast<uint32_t>(data[4]) << 24 | static_cast<uint32_t>(data[5]) << 16 |
                        static_cast<uint32_t>(data[6]) << 8 | data[7];
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_.heartbeats;
  if (phase_ == Phase::kIdle || user != user_) return;
  const bool known = std::any_of(heard_.begin(), heard_.end(), [&](const sockaddr_in& a) { return SameAddress(a, from); });
  if (!known) heard_.push_back(from);
  last_heard_ = from;
  // While answered, the first heartbeat starts the video; while streaming, only an address new to
  // the call takes it over, so repeats from a known address do not restart the clips. While
  // ringing, the address is only recorded.
  if (phase_ == Phase::kAnswered || (phase_ == Phase::kStreaming && !known)) StreamTo(from);
}

void VideoMediaServer::StreamTo(const sockaddr_in& to) {
  stream_ = to;
  senders_.clear();
  for (uint32_t member : members_) {
    auto sender = std::make_unique<Sender>();
    sender->member = member;
    uint8_t extension[12];
    media::BuildVideoExtension(member, group_, 0, extension);
    sender->transaction = std::make_unique<media::SendVideoTransaction>(
        ntohl(to.sin_addr.s_addr), ntohs(to.sin_port), nullptr, &media::VideoPacketPool, member, extension,
        static_cast<int32_t>(sizeof extension), 0);
    senders_.push_back(std::move(sender));
  }
  phase_ = Phase::kStreaming;
  // The first frame is due at once; the wake makes the loop, which may be waiting up to a second,
  // recompute its wait.
  next_frame_ = Clock::now();
  Wake();
}

void VideoMediaServer::SendDueFrames() {
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ != Phase::kStreaming) return;
  const auto now = Clock::now();
  if (now < next_frame_) return;
  for (auto& sender : senders_) {
    auto clip = clips_.find(sender->member);
    // A member without a clip, or with an empty one, is skipped and its position stays.
    if (clip == clips_.end() || clip->second.empty()) continue;
    const auto& frames = clip->second;
    // Position times the interval: position 45 at 100 ms gives 4500 while a 40-frame clip sends
    // frame 5, so timestamps keep rising across loops.
    const uint32_t timestamp = static_cast<uint32_t>(sender->position * static_cast<size_t>(interval_.count()));
    if (SendFrame(*sender, frames[sender->position % frames.size()], timestamp)) {
      ++counts_.frames_sent;
    } else {
      ++counts_.frames_refused;
    }
    ++sender->position;
  }
  next_frame_ += interval_;
  // After a stall the clip goes on from now rather than racing to catch up.
  if (next_frame_ < now) next_frame_ = now + interval_;
}

bool VideoMediaServer::SendFrame(Sender& sender, const std::vector<uint8_t>& frame, uint32_t timestamp) {
  media::SendVideoTransaction& tx = *sender.transaction;
  // A return of 0 means the frame was cut into packets; anything else refuses it.
  const bool cut = tx.SendFrame(frame.data(), static_cast<int32_t>(frame.size()), &timestamp, nullptr, nullptr) == 0;
  // A refused frame's packets queued so far are dropped: half a frame is no use.
  while (media::Transmittable* item = tx.Queue()->Pop()) {
    auto* rtp = dynamic_cast<media::RTPObject*>(item->Packet());
    // Only RTP packets that encode are sent, and only when the whole frame was cut.
    if (cut && rtp != nullptr && media::GlobalRtpProtocol.Encode(rtp, nullptr, nullptr) == 0) {
      if (Send(rtp->Buffer(), rtp->DatagramLength(), stream_)) ++counts_.datagrams_sent;
    }
    media::ReleaseItem(item);
  }
  return cut;
}

bool VideoMediaServer::Send(const void* data, size_t size, const sockaddr_in& to) {
  // A lost datagram reports success, so it still counts as sent.
  if (LoseDatagram(sent_loss_)) return true;
  return sys::SendDatagram(fd_, data, size, to) == static_cast<long>(size);
}

}  // namespace sim
