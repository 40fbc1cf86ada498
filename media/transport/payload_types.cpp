/*
 * Maps voice RTP payload types to a codec kind, a rate index and a sample rate using plain
 * comparisons and one constant table. The sample-rate lookup chains the rate-index mapping into
 * the rate table.
 */
#include "media/transport/payload_types.h"

namespace media {

int32_t PayloadTypeCodec(int32_t payload_type) {
  if (payload_type >= kPayloadSilk8k && payload_type <= kPayloadSilk24k) return 1;
  if (payload_type == kPayloadEvrc8k || payload_type == kPayloadEvrc16k) return 2;
  return -1;
}

int32_t PayloadTypeRateIndex(int32_t payload_type) {
  // SILK types are consecutive, so the offset from 96 is the index: 98 gives 2, which
  // RateIndexSampleRate turns into 16000.
  if (payload_type >= kPayloadSilk8k && payload_type <= kPayloadSilk24k) return payload_type - kPayloadSilk8k;
  if (payload_type == kPayloadEvrc8k) return 0;
  if (payload_type == kPayloadEvrc16k) return 2;
  return -1;
}

int32_t RateIndexSampleRate(int32_t rate_index) {
  static constexpr int32_t kRates[4] = {8000, 12000, 16000, 24000};
  return rate_index >= 0 && rate_index < 4 ? kRates[rate_index] : 0;
}

int32_t PayloadTypeSampleRate(int32_t payload_type) {
  // An unknown type gives -1, which falls outside the rate table and yields 0.
  return RateIndexSampleRate(PayloadTypeRateIndex(payload_type));
}

// Rows follow payload types 96..99, and each row's mode equals that type's rate index.
const SilkModeRow SilkModeTable[4] = {
    {96, "silk", 0, {5000, 10000, 20000}, {}, 3},
    {97, "silk", 1, {7000, 13000, 25000}, {}, 3},
    {98, "silk", 2, {8000, 19000, 30000}, {}, 3},
    {99, "silk", 3, {20000, 30000, 40000}, {}, 3},
};

}  // namespace media
