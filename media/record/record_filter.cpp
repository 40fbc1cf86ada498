/*
 * Collects a talk's SILK or EVRC frames into an in-memory byte buffer on the pushing thread. They
 * reach the ".sil" storage when the RecordWriter thread, or the destructor, calls WritePending.
 * Keep appends a 7-byte head and the frame, and reports whether the filter still has to be queued
 * at the writer. WritePending takes the whole buffer and clears that mark, so each batch is
 * submitted once.
 */
#include "media/record/record_filter.h"

#include <cstring>
#include <utility>

#include "media/record/record_writer.h"
#include "media/voice/frame_list.h"
#include "media/transport/payload_types.h"
#include "media/transport/rtpobject.h"
#include "media/transport/transmittable.h"

namespace media {
namespace {

constexpr size_t kPendingHeadBytes = 7;

}  // namespace

RecordFilter::RecordFilter(const std::string& path, int32_t codec, int32_t rate_index, RecordWriter* writer)
    : writer_(writer != nullptr ? writer : &RecordWriter::Instance()),
      storage_(path, SilkStorage::kAppend),
      codec_(codec),
      rate_index_(rate_index) {
  // Only codecs 1 and 2 are set now; otherwise Filter sets the codec from the first recordable
  // packet.
  if (codec_ == 1 || codec_ == 2) storage_.SetCodec(codec_);
}

RecordFilter::~RecordFilter() {
  // The filter is withdrawn first, so the writer thread is no longer writing it and cannot take it
  // later; what is left is then written here.
  writer_->Withdraw(this);
  WritePending();
}

bool RecordFilter::Keep(int32_t rate_index, uint32_t length, uint32_t timestamp, const uint8_t* data) {
  std::lock_guard<std::mutex> hold(pending_mu_);
  const size_t at = pending_.size();
  pending_.resize(at + kPendingHeadBytes + length);
  uint8_t* p = pending_.data() + at;
  p[0] = static_cast<uint8_t>(rate_index);
  // The length goes big-endian into two bytes, so 300 becomes 0x01, 0x2C. The timestamp is copied
  // in host order and read back the same way.
  p[1] = static_cast<uint8_t>(length >> 8);
  p[2] = static_cast<uint8_t>(length);
  std::memcpy(p + 3, &timestamp, sizeof(timestamp));
  std::memcpy(p + kPendingHeadBytes, data, length);
  // True only for the first record since WritePending last took the buffer.
  return !std::exchange(submitted_, true);
}

int RecordFilter::Filter(Transmittable* item) {
  if (item == nullptr) return 0;
  auto* packet = AsRtp(item->Packet());
  if (packet == nullptr || packet->ProtocolId() != kRtpProtocolId) return 0;
  const int32_t kind = PayloadTypeCodec(packet->PayloadType());
  const int32_t rate = PayloadTypeRateIndex(packet->PayloadType());
  if (kind != 1 && kind != 2) return 0;
  if (codec_ != 1 && codec_ != 2) {
    codec_ = kind;
    rate_index_ = rate;
    // Before the first record is kept: the writer reads the codec only
    // after taking the records (under pending_mu_).
    storage_.SetCodec(kind);
  } else if (kind != codec_ || rate != rate_index_) {
    return 0;
  }
  if (packet->Payload() == nullptr || packet->PayloadLength() == 0) return 0;
  // What the file could not take is refused here already, as a write would.
  if (rate < 0 || rate > 3) return 0;
  bool tell = false;
  if (kind == 2) {
    if (packet->PayloadLength() <= kMaxRecordBytes)
      tell = Keep(rate, packet->PayloadLength(), packet->Timestamp(), packet->Payload());
  } else {
    FrameList list(packet->Payload(), packet->PayloadLength(), 0, nullptr, 1);
    list.SetCodecKind(kind);
    const uint8_t* entry = nullptr;
    // A zero length ends the list; every frame of the packet carries the packet's timestamp.
    while (uint16_t length = list.NextFrame(&entry)) {
      if (length <= kMaxRecordBytes && Keep(rate, length, packet->Timestamp(), entry)) tell = true;
    }
  }
  if (tell) writer_->Submit(this);
  return 0;
}

void RecordFilter::WritePending() {
  std::lock_guard<std::mutex> file(file_mu_);
  std::vector<uint8_t> records;
  {
    std::lock_guard<std::mutex> hold(pending_mu_);
    // The buffer is swapped out under pending_mu_ so Filter can keep appending while the file is
    // written. file_mu_ keeps the writer thread and the destructor from interleaving batches.
    records.swap(pending_);
    submitted_ = false;
  }
  if (records.empty()) return;
  // The loop stops when fewer than a head's 7 bytes remain.
  for (size_t at = 0; at + kPendingHeadBytes <= records.size();) {
    const uint8_t* p = records.data() + at;
    SilRecord record;
    record.rate_index = p[0];
    record.length = static_cast<int32_t>(p[1] << 8 | p[2]);
    std::memcpy(&record.timestamp, p + 3, sizeof(record.timestamp));
    // record.data points into records, which lives until this method returns.
    record.data = const_cast<uint8_t*>(p + kPendingHeadBytes);
    // A record the disk refused is left out whole (the storage logs it);
    // the talk goes on and the next record is tried again.
    storage_.WriteRecord(record);
    at += kPendingHeadBytes + static_cast<size_t>(record.length);
  }
}

size_t RecordFilter::PendingBytes() {
  std::lock_guard<std::mutex> hold(pending_mu_);
  // The count includes each record's 7-byte head.
  return pending_.size();
}

}  // namespace media
