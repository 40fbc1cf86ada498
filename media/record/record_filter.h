// RecordFilter: records every voice packet that passes a talk's queue into a
// ".sil" voice file. Filter runs on the thread that pushes into the queue
// (the endpoint's receive thread for a received talk, under the receive
// list's and the jitter buffer's locks; the capture thread for a sent one),
// so it does no file work: it encodes the records into memory and hands the
// filter to a RecordWriter, whose thread writes them. Destroying
// the filter withdraws it from the writer and writes what is still pending,
// so nothing recorded is lost when a talk ends or its session closes.
//
// The first recordable packet (SILK or EVRC) fixes the codec and the rate
// index; packets of another codec or rate are not recorded. A SILK payload
// gives one record per frame-list entry, an EVRC payload one record.
//
// Filter is called by one pushing thread at a time; WritePending by the
// writer's thread or the destroying thread. The pending records have their
// own lock (held only to append or take them), the file another.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "media/transport/ioqueue_roles.h"
#include "media/record/silk_storage.h"

namespace media {

class RecordWriter;

class RecordFilter : public IOFilter {
 public:
  // codec -1 and rate index -1: taken from the first recordable packet.
  // writer: null for the process-wide one; borrowed, must outlive the filter.
  RecordFilter(const std::string& path, int32_t codec, int32_t rate_index, RecordWriter* writer = nullptr);
  // Withdraws from the writer, writes what is pending, closes the file.
  ~RecordFilter() override;
  RecordFilter(const RecordFilter&) = delete;
  RecordFilter& operator=(const RecordFilter&) = delete;

  // Always 0: the packet goes on through the queue whatever happens here.
  int Filter(Transmittable* item) override;
  // Writes the pending records into the file. Never called with a lock of
  // the receive path held.
  void WritePending();
  // Bytes of records waiting to be written.
  size_t PendingBytes();

  int32_t Codec() const { return codec_; }
  int32_t RateIndex() const { return rate_index_; }
  const SilkStorage& Storage() const { return storage_; }

 private:
  // Appends one record to pending_; true when the writer must be told.
  bool Keep(int32_t rate_index, uint32_t length, uint32_t timestamp, const uint8_t* data);

  RecordWriter* writer_;
  std::mutex file_mu_;  // storage_'s writes
  SilkStorage storage_;
  int32_t codec_;
  int32_t rate_index_;
  std::mutex pending_mu_;  // the two below
  // Records as rate index (1 byte), length (2), timestamp (4), then the data.
  std::vector<uint8_t> pending_;
  bool submitted_ = false;  // queued at the writer, not yet written
};

}  // namespace media
