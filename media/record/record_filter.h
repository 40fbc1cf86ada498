// RecordFilter: records every voice packet that passes a talk's queue into a
// ".sil" voice file. It runs on the thread that pushes into the queue (the
// endpoint's receive thread for a received talk, the capture thread for a
// sent one); each filter has its own file and no lock.
//
// The first recordable packet (SILK or EVRC) fixes the codec and the rate
// index; packets of another codec or rate are not recorded. A SILK payload
// gives one record per frame-list entry, an EVRC payload one record.
#pragma once

#include <string>

#include "media/transport/ioqueue_roles.h"
#include "media/record/silk_storage.h"

namespace media {

class RecordFilter : public IOFilter {
 public:
  // codec -1 and rate index -1: taken from the first recordable packet.
  RecordFilter(const std::string& path, int32_t codec, int32_t rate_index);
  ~RecordFilter() override;

  // Always 0: the packet goes on through the queue whatever happens here.
  int Filter(Transmittable* item) override;

  int32_t Codec() const { return codec_; }
  int32_t RateIndex() const { return rate_index_; }
  const SilkStorage& Storage() const { return storage_; }

 private:
  SilkStorage storage_;
  int32_t codec_;
  int32_t rate_index_;
};

}  // namespace media
