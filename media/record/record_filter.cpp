#include "media/record/record_filter.h"

#include "media/voice/frame_list.h"
#include "media/transport/payload_types.h"
#include "media/transport/rtpobject.h"
#include "media/transport/transmittable.h"

namespace media {

RecordFilter::RecordFilter(const std::string& path, int32_t codec, int32_t rate_index)
    : storage_(path, SilkStorage::kAppend), codec_(codec), rate_index_(rate_index) {
  if (codec_ == 1 || codec_ == 2) storage_.SetCodec(codec_);
}

RecordFilter::~RecordFilter() = default;

int RecordFilter::Filter(Transmittable* item) {
  if (item == nullptr) return 0;
  auto* packet = dynamic_cast<RTPObject*>(item->Packet());
  if (packet == nullptr || packet->ProtocolId() != kRtpProtocolId) return 0;
  const int32_t kind = PayloadTypeCodec(packet->PayloadType());
  const int32_t rate = PayloadTypeRateIndex(packet->PayloadType());
  if (kind != 1 && kind != 2) return 0;
  if (codec_ != 1 && codec_ != 2) {
    codec_ = kind;
    rate_index_ = rate;
    storage_.SetCodec(kind);
  } else if (kind != codec_ || rate != rate_index_) {
    return 0;
  }
  if (packet->Payload() == nullptr || packet->PayloadLength() == 0) return 0;
  if (kind == 2) {
    storage_.WriteRecord(SilRecord{rate, static_cast<int32_t>(packet->PayloadLength()), packet->Timestamp(),
                                   packet->Payload()});
    return 0;
  }
  FrameList list(packet->Payload(), packet->PayloadLength(), 0, nullptr, 1);
  list.SetCodecKind(kind);
  const uint8_t* entry = nullptr;
  while (uint16_t length = list.NextFrame(&entry)) {
    storage_.WriteRecord(SilRecord{rate, length, packet->Timestamp(), const_cast<uint8_t*>(entry)});
  }
  return 0;
}

}  // namespace media
