/*
 * Receives a video stream's RTP packets through a queue attached to the endpoint and rebuilds them
 * into Annex B frames. The constructor wires the matcher, a filter that counts frame-ending
 * packets on the pushing thread, and this object as the queue's observer. OnQueueEvent compares
 * that count with the last one it told, so the sink wakes once per frame end. ReadFrame pops
 * packets in order, gives each sender a slot, depacketizes into the caller's buffer and keeps a
 * running length and CRC across calls, then checks the trailer on the last packet. Broken frames
 * go through DropBroken, which drains or drops them.
 */
#include "media/video/recv_video_transaction.h"

#include <arpa/inet.h>

#include <memory>
#include <optional>

#include "media/transport/endpointpool.h"
#include "media/transport/byte_order.h"
#include "media/transport/peer_address.h"
#include "media/transport/rtpobject.h"
#include "media/transport/transmittable.h"
#include "media/transport/udpendpoint.h"
#include "media/video/video_slots.h"

namespace media {
namespace {

RTPObject* RtpOf(Transmittable* item) {
  return item != nullptr ? AsRtp(item->Packet()) : nullptr;
}

// Extension word i of a packet, when the extension holds it.
std::optional<uint32_t> ExtensionWord(const RTPObject& rtp, uint32_t i) {
  // ExtensionLength is compared as bytes: word i needs 4*(i+1) of them, so word 4 needs at least
  // 20.
  if (rtp.HasExtension() != 1 || rtp.ExtensionData() == nullptr || rtp.ExtensionLength() < 4 * (i + 1)) {
    return std::nullopt;
  }
  return LoadBe32(rtp.ExtensionData() + 4 * i);
}

}  // namespace

int RecvVideoTransaction::FrameEndCounter::Filter(Transmittable* item) {
  const RTPObject* rtp = RtpOf(item);
  // Always answers 0; the filter only counts.
  if (rtp != nullptr && EndsVideoFrame(*rtp)) count_.fetch_add(1);
  return 0;
}

int RecvVideoTransaction::SSRCMatcher::Match(Transmittable* item) {
  const RTPObject* rtp = RtpOf(item);
  // Only protocol and payload type are looked at, so every sender on the channel is admitted.
  return (rtp != nullptr && rtp->ProtocolId() == kRtpProtocolId && rtp->PayloadType() == kPayloadVideo) ? 1 : 0;
}

RecvVideoTransaction::RecvVideoTransaction(uint32_t address, uint16_t port, UdpEndPoint* endpoint,
                                           MemoryPool* pool, uint32_t ssrc)
    : ssrc_(ssrc),
      queue_(std::make_unique<RTPRecvIOQueue>(kRtpChannel, Ipv4Peer(address, port))),
      pool_(pool),
      endpoint_(endpoint),
      matcher_(ssrc) {
  queue_->Subscribe(this);
  queue_->SetPeerMatcher(&matcher_);
  queue_->AddFilter(&frame_ends_);
  queue_->Enable();
  // attached_ becomes true even without an endpoint, so Start does nothing until Stop has run.
  if (endpoint_ != nullptr) EndPointPool::Instance().AddRecvQueue(endpoint_, queue_.get());
  attached_ = true;
}

RecvVideoTransaction::~RecvVideoTransaction() {
  if (attached_ && endpoint_ != nullptr) EndPointPool::Instance().RemoveRecvQueue(endpoint_, queue_.get());
  attached_ = false;
  Flush();
}

void RecvVideoTransaction::OnQueueEvent() {
  const uint64_t ends = frame_ends_.Count();
  // exchange stores the new count and returns the old one. If 5 was told and the count is now 7, 7
  // is stored and the sink is notified; a second event while the count is still 7 returns here
  // without notifying.
  if (frame_ends_told_.exchange(ends) == ends) return;
  if (SubscribeEvent* sink = sink_.load()) sink->Notify();
}

void RecvVideoTransaction::Start() {
  if (attached_) return;
  // Flush runs before the queue is attached, so the depacketizer starts clean on the first new
  // frame.
  Flush();
  if (endpoint_ != nullptr) EndPointPool::Instance().AddRecvQueue(endpoint_, queue_.get());
  attached_ = true;
}

void RecvVideoTransaction::Stop() {
  if (attached_ && endpoint_ != nullptr) EndPointPool::Instance().RemoveRecvQueue(endpoint_, queue_.get());
  attached_ = false;
  Flush();
}

void RecvVideoTransaction::Flush() {
  queue_->Open();
  while (Transmittable* item = queue_->Pop()) ReleaseItem(item);
  // The running length and CRC survive this; ResetFrame clears them as well.
  depacketizer_ = DepacketizerState{};
}

void RecvVideoTransaction::ResetFrame() {
  running_length_ = 0;
  running_crc_ = 0;
  depacketizer_ = DepacketizerState{};
}

bool RecvVideoTransaction::DrainToFrameEnd() {
  for (;;) {
    queue_->Open();
    Transmittable* item = queue_->Pop();
    if (item == nullptr) return false;
    const RTPObject* rtp = RtpOf(item);
    const bool end = rtp != nullptr && EndsVideoFrame(*rtp);
    ReleaseItem(item);
    if (end) {
      depacketizer_ = DepacketizerState{};
      return true;
    }
  }
}

FrameRead RecvVideoTransaction::DropBroken(bool frame_end) {
  running_length_ = 0;
  running_crc_ = 0;
  if (!frame_end) {
    // The result is not used. A queue that empties first leaves the frame's later packets for the
    // next call.
    DrainToFrameEnd();
    return FrameRead::kBrokenDrained;
  }
  depacketizer_ = DepacketizerState{};
  return FrameRead::kBrokenAtEnd;
}

bool RecvVideoTransaction::TakeSlot(const RTPObject* rtp) {
  const std::optional<uint32_t> source = rtp != nullptr ? ExtensionWord(*rtp, 0) : std::nullopt;
  if (!source.has_value()) return false;
  // AssignSlot may update slot_counter_; a negative slot means the sender gets none.
  const int32_t slot = VideoSlots().AssignSlot(static_cast<int32_t>(*source), &slot_counter_);
  if (slot < 0) return false;
  current_slot_ = slot;
  current_source_ = static_cast<int32_t>(*source);
  return true;
}

FrameRead RecvVideoTransaction::ReadFrame(uint8_t* buffer, int32_t capacity, int32_t* bytes, int64_t* timestamp,
                                          int32_t* value_a, int32_t* value_b) {
  if (bytes != nullptr) *bytes = 0;
  int64_t count = 0;
  // A frame that cannot be delivered (a gap before a packet that does not end
  // it, an empty packet, no room, a wrong trailer) is read on and dropped.
  bool rejected = false;
  bool popped = false;
  bool complete = false;
  std::optional<uint16_t> previous;
  while (!complete) {
    queue_->Open();
    // The unique_ptr passes each popped item to ReleaseItem on every way out, including the early
    // returns and the continues.
    std::unique_ptr<Transmittable, void (*)(Transmittable*)> item(queue_->Pop(), &ReleaseItem);
    if (!item) break;
    popped = true;
    RTPObject* rtp = RtpOf(item.get());
    // A packet that cannot be shown drops its frame like a broken one.
    if (!TakeSlot(rtp)) return DropBroken(rtp != nullptr && EndsVideoFrame(*rtp));
    const bool last = EndsVideoFrame(*rtp);
    const uint16_t seq = rtp->SequenceNumber();
    // The uint16_t cast makes 0 after 65535 consecutive, so it is not a gap.
    const bool gap = previous.has_value() && seq != static_cast<uint16_t>(*previous + 1);
    previous = seq;
    if (gap && last) return DropBroken(true);
    // A gap inside a frame keeps reading without writing until the frame's end, so the next call
    // starts on a frame boundary.
    if (gap) {
      rejected = true;
      continue;
    }
    // A rejected flag set by an earlier empty packet or gap ends the frame here, at the next
    // consecutive packet.
    if (buffer == nullptr || rejected || count >= capacity) return DropBroken(last);

    const uint8_t* payload = rtp->Payload();
    int32_t length = static_cast<int32_t>(rtp->PayloadLength());
    if (payload == nullptr || length < 1) {
      rejected = true;
      continue;
    }
    // 64 bytes are held back: with capacity 1000 and 900 written, a payload of 36 or more is
    // refused, since 36+900+64 reaches 1000.
    if (static_cast<int64_t>(length) + count + 64 >= capacity) {
      rejected = true;
      if (last) break;
      continue;
    }
    // Only the last packet carries the trailer, and it must be longer than the trailer; otherwise
    // checked stays false.
    const bool has_trailer = last && length > static_cast<int32_t>(kVideoTrailerLength);
    if (has_trailer) length -= static_cast<int32_t>(kVideoTrailerLength);
    // Length and CRC cover payload bytes without the trailer, summed over all of the frame's
    // packets, as the sender sums them.
    running_crc_ = Crc16Ccitt(payload, length, running_crc_);
    running_length_ += static_cast<uint32_t>(length);

    // A unit that does not depacketize is left out of the output, but counted
    // as the sender counted it.
    int32_t written = 0;
    if (DepacketizeH264Rtp(payload, length, buffer + count, static_cast<int32_t>(capacity - count), &written,
                           &depacketizer_) == 0) {
      count += written;
    }
    if (!last) continue;
    const bool checked = has_trailer && LoadBe32(payload + length) == VideoTrailer(running_length_, running_crc_);
    running_length_ = 0;
    running_crc_ = 0;
    if (!checked) {
      rejected = true;
      break;
    }
    complete = true;
    if (timestamp != nullptr) *timestamp = rtp->Timestamp();
    const std::optional<uint32_t> a = ExtensionWord(*rtp, 3);
    const std::optional<uint32_t> b = ExtensionWord(*rtp, 4);
    // The caller's values are written only when both words 3 and 4 are present.
    if (a && b) {
      if (value_a != nullptr) *value_a = static_cast<int32_t>(*a);
      if (value_b != nullptr) *value_b = static_cast<int32_t>(*b);
    }
  }
  if (rejected || count >= capacity) {
    // Reached after a reject, once the frame has ended or the queue has emptied; the running sums
    // and the depacketizer start over.
    ResetFrame();
    return FrameRead::kRejected;
  }
  if (bytes != nullptr) *bytes = static_cast<int32_t>(count);
  if (complete) return FrameRead::kFrame;
  // kPart keeps the running sums and the depacketizer state, so the next call continues the same
  // frame.
  return popped ? FrameRead::kPart : FrameRead::kNothing;
}

}  // namespace media
