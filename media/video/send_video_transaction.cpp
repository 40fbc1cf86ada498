/*
 * Packs outgoing video into RTP packets on a send queue attached to the endpoint. The constructor
 * sizes the header extension (configured bytes rounded up to words, plus two value words) and
 * derives the header length from it. SendFrame splits an Annex B frame into NAL units, copies each
 * one after the header in a pool buffer, keeps a running length and CRC over the frame and appends
 * the trailer to the last unit. PushPacket fills in the header and the packet's own extension copy
 * and then pushes it. AndroidVideoTransaction instead carries the length and CRC across calls, one
 * chunk per packet, until the chunk marked kLastChunk.
 */
#include "media/video/send_video_transaction.h"

#include <cstring>

#include "media/transport/endpointpool.h"
#include "media/transport/byte_order.h"
#include "media/transport/rtpobject.h"
#include "media/transport/rtpprotocol.h"
#include "media/transport/transmittable.h"
#include "media/transport/udpendpoint.h"
#include "media/video/video_format.h"

namespace media {

SendVideoTransaction::SendVideoTransaction(uint32_t address, uint16_t port, UdpEndPoint* endpoint,
                                           MemoryPool* pool, uint32_t ssrc, const uint8_t* extension,
                                           int32_t extension_length, int32_t extension_profile)
    : pool_(pool),
      ssrc_(ssrc),
      queue_(std::make_unique<IOQueue>(kRtpChannel, address, port)),
      endpoint_(endpoint),
      extension_profile_(extension_profile) {
  if (extension != nullptr && extension_length > 0) {
    // Rounds up: 10 configured bytes give 3 words and 12 stored bytes (the last two zero), and
    // extension_words_ becomes 5 with the two value words.
    const int32_t configured_words = (extension_length + 3) / 4;
    extension_words_ = configured_words + 2;
    extension_.assign(static_cast<size_t>(configured_words) * 4, 0);
    std::memcpy(extension_.data(), extension, static_cast<size_t>(extension_length));
  }
  const RtpHeaderLayout layout{extension_words_, 0};
  // The header length depends on extension_words_, so it is computed only after the extension is
  // sized.
  header_length_ = RtpHeaderLength(&layout);
  queue_->Enable();
  if (endpoint_ != nullptr) EndPointPool::Instance().AddSendQueue(endpoint_, queue_.get());
}

SendVideoTransaction::~SendVideoTransaction() {
  if (endpoint_ != nullptr) EndPointPool::Instance().RemoveSendQueue(endpoint_, queue_.get());
  while (Transmittable* item = queue_->Pop()) ReleaseItem(item);
}

uint32_t SendVideoTransaction::Overhead() const {
  // Room besides the unit: the header, the trailer and a tail of 4 bytes per extension word where
  // the packet's extension copy goes; 5 words reserve a 20-byte tail.
  return static_cast<uint32_t>(header_length_) + kVideoTrailerLength + 4u * static_cast<uint32_t>(extension_words_);
}

int SendVideoTransaction::PushPacket(uint8_t* buffer, uint32_t capacity, uint32_t payload_length,
                                     uint8_t payload_type, uint32_t timestamp, int32_t marker, int32_t value_a,
                                     int32_t value_b) {
  auto* packet = new BuiltRtpObject(buffer, capacity, pool_);
  packet->SetPayloadType(payload_type);
  packet->SetSsrc(ssrc_);
  // sequence_ is uint16_t and wraps from 65535 to 0; a packet refused by the queue still uses up
  // its number.
  packet->SetSequenceNumber(sequence_++);
  packet->SetTimestamp(timestamp);
  packet->SetPayload(static_cast<uint32_t>(header_length_), payload_length);
  packet->SetMarker(marker);
  if (extension_words_ > 0) {
    // The packet's own copy, kept in the buffer's tail behind payload and trailer.
    uint8_t* ext = buffer + capacity - 4u * static_cast<uint32_t>(extension_words_);
    std::memcpy(ext, extension_.data(), extension_.size());
    // The two value words follow the configured bytes as the extension's last two words.
    StoreBe32(ext + extension_.size(), static_cast<uint32_t>(value_a));
    StoreBe32(ext + extension_.size() + 4, static_cast<uint32_t>(value_b));
    // The profile and the word count are cut to 16 bits.
    packet->SetExtension(static_cast<uint16_t>(extension_profile_), static_cast<uint16_t>(extension_words_), ext);
  }
  packet->SetProtocolId(kRtpProtocolId);
  auto* item = new Transmittable(kRtpChannel, queue_->PeerAddress(), packet);
  if (queue_->Push(item) == 0) return 0;
  // On refusal the item, its packet and the pool buffer are released here, and only here.
  ReleaseItem(item);  // the buffer goes back to the pool once
  return -1;
}

int SendVideoTransaction::SendFrame(const uint8_t* frame, int32_t length, const uint32_t* timestamp,
                                    const int32_t* value_a, const int32_t* value_b) {
  // The check runs before any unit is cut: with 41 items queued the whole frame is refused with
  // -1.
  if (frame == nullptr || length <= 0 || queue_->Size() > kMaxQueuedPackets) return -1;
  const uint32_t ts = timestamp != nullptr ? *timestamp : 0;
  const int32_t a = value_a != nullptr ? *value_a : 0;
  const int32_t b = value_b != nullptr ? *value_b : 0;
  uint32_t frame_length = 0;
  uint32_t crc = 0;
  int32_t position = 0;
  for (;;) {
    const uint8_t* unit = nullptr;
    int32_t unit_length = 0;
    // A nonzero answer ends the frame with -2; units already pushed stay queued with no trailer
    // packet after them.
    if (NextNalUnit(frame, length, &position, &unit, &unit_length) != 0) return -2;
    // Length and CRC cover only the unit bytes, the same bytes the receiver sums from each
    // payload.
    frame_length += static_cast<uint32_t>(unit_length);
    const uint32_t capacity = static_cast<uint32_t>(unit_length) + Overhead();
    uint8_t* buffer = pool_->Alloc(capacity);
    if (buffer == nullptr) return -2;
    uint8_t* payload = buffer + header_length_;
    std::memcpy(payload, unit, static_cast<size_t>(unit_length));
    crc = Crc16Ccitt(unit, unit_length, crc);
    // The unit is the last one once NextNalUnit has moved position to the end of the frame.
    const bool last = position >= length;
    uint32_t payload_length = static_cast<uint32_t>(unit_length);
    if (last) {
      // The trailer goes right after the unit inside the same buffer, in room that Overhead
      // reserved.
      StoreBe32(payload + payload_length, VideoTrailer(frame_length, crc));
      payload_length += kVideoTrailerLength;
    }
    // Marker 0 marks the frame's last packet and 1 every other packet. A refused push ends the
    // frame early but still answers 0.
    if (PushPacket(buffer, capacity, payload_length, kPayloadVideo, ts, last ? 0 : 1, a, b) != 0) return 0;
    if (last) return 0;
  }
}

int AndroidVideoTransaction::SendFrame(const uint8_t* chunk, int32_t length, const uint32_t* timestamp,
                                       const int32_t* value_a, const int32_t* value_b) {
  // A null chunk only restarts the running sums; nothing is sent.
  if (chunk == nullptr) {
    running_length_ = 0;
    running_crc_ = 0;
    return 0;
  }
  const uint32_t ts = timestamp != nullptr ? *timestamp : 0;
  const bool last = ts == kLastChunk;
  // With more than kMaxQueuedChunks items waiting at a last chunk, the sums restart, so its
  // trailer covers this chunk alone.
  if (last && Queue()->Size() > kMaxQueuedChunks) {
    running_length_ = 0;
    running_crc_ = 0;
  }
  const uint32_t chunk_length = length > 0 ? static_cast<uint32_t>(length) : 0;
  running_length_ += chunk_length;
  const uint32_t capacity = chunk_length + Overhead();
  uint8_t* buffer = pool_->Alloc(capacity);
  if (buffer == nullptr) return -2;
  uint8_t* payload = buffer + HeaderLength();
  if (chunk_length > 0) std::memcpy(payload, chunk, chunk_length);
  // A length of 0 or less sends an empty payload and adds no bytes to the sums.
  running_crc_ = Crc16Ccitt(chunk, static_cast<int32_t>(chunk_length), running_crc_);
  uint32_t payload_length = chunk_length;
  if (last) {
    StoreBe32(payload + payload_length, VideoTrailer(running_length_, running_crc_));
    payload_length += kVideoTrailerLength;
    running_length_ = 0;
    running_crc_ = 0;
  }
  // PushPacket's answer is not passed on: the call answers 0 whether the packet was pushed or
  // refused.
  PushPacket(buffer, capacity, payload_length, kPayloadVideoMobile, ts, last ? 0 : 1,
             value_a != nullptr ? *value_a : 0, value_b != nullptr ? *value_b : 0);
  return 0;
}

}  // namespace media
