/*
 * Implements the RTP header codec. Encode writes a packet's fields as a header in front of a
 * payload that the sender already placed at the reserved header length. It writes into a caller's
 * output or into the packet's own buffer, then marks the packet encoded with its datagram length.
 * Decode checks a datagram with RtpHeaderFits and hands it to the packet's TakeHeader. IsMine
 * classifies incoming datagrams, and Receive and CreatePacket make the received and the built
 * packet kinds.
 */
#include "media/transport/rtpprotocol.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "media/transport/byte_order.h"
#include "media/transport/rtpobject.h"

namespace media {

constinit const RTPProtocol GlobalRtpProtocol;
static_assert(std::is_trivially_destructible_v<RTPProtocol>, "the global codec must never be torn down");

// For example, 2 CSRCs and 3 extension words give 12 + 8 + 4 + 12 = 36 bytes; the 4 is the
// extension's profile-and-length word.
int32_t RtpHeaderLength(const RtpHeaderLayout* layout) {
  if (layout == nullptr) return kRtpFixedHeaderLength;
  int32_t h = kRtpFixedHeaderLength;
  if (layout->csrc_count != 0) h += 4 * layout->csrc_count;
  if (layout->extension_words != 0) h += 4 + 4 * layout->extension_words;
  return h;
}

int RTPProtocol::Encode(ProtoObject* packet, uint8_t* out, uint32_t* out_size) const {
  uint8_t* buf = nullptr;
  uint32_t size = 0;
  bool own_buffer = false;
  // A caller's output with a nonzero size takes precedence. Otherwise the header goes into the
  // packet's own buffer, which must then also hold the payload.
  if (out != nullptr && out_size != nullptr && *out_size > 0) {
    buf = out;
    size = *out_size;
  } else if (packet != nullptr) {
    buf = packet->Buffer();
    size = packet->Capacity();
    own_buffer = true;
  }
  if (buf == nullptr || size < kRtpFixedHeaderLength) return kErrRtpNoOutput;
  if (packet == nullptr) return kErrRtpNoPacket;
  auto* rtp = AsRtp(packet);
  if (rtp == nullptr || rtp->ProtocolId() != kRtpProtocolId) return kErrRtpNotRtp;
  const int32_t cc = rtp->CsrcCount();
  if (cc < 0 || cc > 15) return kErrRtpCsrcCount;
  // The CSRC words lie in the packet's own buffer; without them there is
  // nothing to write.
  if (cc > 0 && rtp->CsrcList() == nullptr) return kErrRtpNoOutput;
  const uint8_t pt = rtp->PayloadType();
  // 72 and 73 with the marker set would read as RTCP sender / receiver reports.
  if (pt == 72 || pt == 73 || pt > 127) return kErrRtpPayloadType;

  // The extension bit is set only when there is data to copy.
  const bool ext = rtp->HasExtension() == 1 && rtp->ExtensionData() != nullptr;
  // The sum is computed in 64 bits so that a large extension length cannot wrap it.
  const uint64_t header = kRtpFixedHeaderLength + 4u * static_cast<uint32_t>(cc) +
                          (ext ? 4u + static_cast<uint64_t>(rtp->ExtensionLength()) : 0u);
  // The header must fit the output, and a datagram sent from the packet's own
  // buffer must lie inside it, whatever layout the sender reserved.
  if (header > size || header + rtp->PayloadLength() > kMaxDatagramBytes) return kErrRtpNoOutput;
  if (own_buffer && header + rtp->PayloadLength() > size) return kErrRtpNoOutput;

  // 0x80 is version 2; Encode never sets the padding bit.
  buf[0] = static_cast<uint8_t>(0x80 | (ext ? 0x10 : 0x00) | cc);
  // Only a marker of exactly 1 sets the bit.
  buf[1] = static_cast<uint8_t>((rtp->Marker() == 1 ? 0x80 : 0x00) | pt);
  StoreBe16(buf + 2, rtp->SequenceNumber());
  StoreBe32(buf + 4, rtp->Timestamp());
  StoreBe32(buf + 8, rtp->Ssrc());
  // memmove is used because, for a built packet encoding into its own buffer, the CSRC words
  // already lie at buf + 12.
  if (cc > 0) std::memmove(buf + kRtpCsrcOffset, rtp->CsrcList(), 4u * cc);
  if (ext) {
    uint8_t* e = buf + 12 + 4 * cc;
    StoreBe16(e, rtp->ExtensionProfile());
    StoreBe16(e + 2, static_cast<uint16_t>(rtp->ExtensionLength() / 4));
    std::memmove(e + 4, rtp->ExtensionData(), rtp->ExtensionLength());
  }
  // The datagram is the header plus the payload, for example 12 + 160 = 172 bytes with no CSRCs or
  // extension; SendDrain sends that many bytes from the buffer.
  rtp->SetEncoded(1, static_cast<uint32_t>(header) + rtp->PayloadLength());
  return 0;
}

int RTPProtocol::Decode(ProtoObject* packet, const uint8_t* data, uint32_t length) const {
  if (packet == nullptr || data == nullptr || length < kRtpFixedHeaderLength) return kErrRtpShortDatagram;
  auto* rtp = AsRtp(packet);
  // The packet's capacity must hold the whole datagram, because a built packet copies it into its
  // buffer.
  if (rtp == nullptr || rtp->Buffer() == nullptr || rtp->Capacity() < length) return kErrRtpShortDatagram;
  uint32_t h = 0;
  uint32_t pad = 0;
  if (!RtpHeaderFits(data, length, &h, &pad)) return kErrRtpShortDatagram;
  rtp->TakeHeader(data, length, h, pad);
  // The protocol id is set only after the header was taken, and Encode refuses packets that lack
  // it.
  rtp->SetProtocolId(kRtpProtocolId);
  return 0;
}

int RTPProtocol::IsMine(const uint8_t* data, uint32_t length) const {
  if (data == nullptr || length < kRtpFixedHeaderLength) return 0;
  // The top two bits are the version, which must be 2.
  if ((data[0] >> 6) != 2) return 0;
  const uint8_t pt = rtp_wire::PayloadType(data);
  if (rtp_wire::Marker(data) != 0 && (pt == 72 || pt == 73)) return 0;  // RTCP SR / RR
  uint32_t h = 0;
  uint32_t pad = 0;
  return RtpHeaderFits(data, length, &h, &pad) ? 1 : 0;
}

ProtoObject* RTPProtocol::CreatePacket(uint8_t* data, uint32_t length) const {
  // With nothrow, a failed allocation returns null instead of throwing.
  return new (std::nothrow) BuiltRtpObject(data, length, nullptr);
}

Transmittable* RTPProtocol::Receive(int32_t channel, const sockaddr_in& source, const uint8_t* data,
                                    uint32_t length) const {
  return ReceivedRtpObject::CopyWithItem(channel, source, data, length);
}

void RTPProtocol::DestroyPacket(ProtoObject* packet) const {
  // Packets that are not RTP are left alone.
  if (auto* rtp = AsRtp(packet)) delete rtp;
}

}  // namespace media
