/*
 * Implements the speech codec on top of libopus, inside state blocks the caller owns: each block
 * is a small header followed by the libopus encoder or decoder. Encode checks the control block,
 * restarts libopus when the API rate changes, and applies only the settings that changed. It then
 * codes each 20-ms frame separately and prefixes a tag-and-count byte and one length byte per
 * frame. Decode checks a packet's layout once and copies it with a table of frame offsets. Later
 * calls that pass the same packet bytes each decode the next frame until the packet is used up.
 */
#include "platform/silk/speech_codec.h"

#include <opus.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace silk {
namespace {

constexpr uint32_t kEncoderMagic = 0x53454e43;  // "SENC"
constexpr uint32_t kDecoderMagic = 0x53444543;  // "SDEC"
// The top five bits of byte 0 must equal this; the low three bits carry the frame count.
constexpr uint8_t kPacketTag = 0xA0;
constexpr size_t kAlign = 16;

// Example: RoundUp(17) is 32 and RoundUp(32) is 32.
constexpr size_t RoundUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

bool SupportedRate(int32_t rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000;
}

int BandwidthFor(int32_t rate) {
  if (rate <= 8000) return OPUS_BANDWIDTH_NARROWBAND;
  if (rate <= 12000) return OPUS_BANDWIDTH_MEDIUMBAND;
  if (rate <= 16000) return OPUS_BANDWIDTH_WIDEBAND;
  return OPUS_BANDWIDTH_SUPERWIDEBAND;
}

// Settings last handed to libopus, so that unchanged ones are not re-applied.
struct Applied {
  // -1 never matches a real setting, so every setting is sent on the first call after a start.
  int32_t bit_rate = -1, loss = -1, complexity = -1, fec = -1, dtx = -1, bandwidth = -1;
};

struct EncoderState {
  uint32_t magic;
  int32_t rate;  // 0 until the first encode
  Applied applied;
};

struct DecoderState {
  uint32_t magic;
  int32_t rate;  // 0 until the first decode
  // The packet being decoded frame by frame.
  int32_t packet_bytes;
  int32_t frame_count;
  int32_t next_frame;
  int32_t frame_offset[kMaxFramesPerPacket];
  int32_t frame_bytes[kMaxFramesPerPacket];
  uint8_t packet[kMaxPacketBytes];
};

// Rounding the header up keeps the libopus state at a 16-byte offset from the block's start, and
// the size functions add this same header.
constexpr size_t kEncoderHeader = RoundUp(sizeof(EncoderState));
constexpr size_t kDecoderHeader = RoundUp(sizeof(DecoderState));

OpusEncoder* OpusOf(EncoderState* s) {
  return reinterpret_cast<OpusEncoder*>(reinterpret_cast<unsigned char*>(s) + kEncoderHeader);
}
OpusDecoder* OpusOf(DecoderState* s) {
  return reinterpret_cast<OpusDecoder*>(reinterpret_cast<unsigned char*>(s) + kDecoderHeader);
}

// Rates must be one of the four supported ones; the other fields must stay within the ranges the
// header states.
bool ValidControl(const EncoderControl& c) {
  return SupportedRate(c.api_sample_rate) && SupportedRate(c.max_internal_sample_rate) &&
         c.bit_rate > 0 && c.packet_loss_percentage >= 0 && c.packet_loss_percentage <= 100 &&
         c.complexity >= 0 && c.complexity <= 2 && (c.use_inband_fec == 0 || c.use_inband_fec == 1) &&
         (c.use_dtx == 0 || c.use_dtx == 1);
}

int ApplySettings(EncoderState* s, const EncoderControl& c) {
  OpusEncoder* enc = OpusOf(s);
  Applied& a = s->applied;
  // Example: a bit_rate of 300 is sent as 500, and one of 600000 is sent as 512000.
  int32_t bit_rate = c.bit_rate < 500 ? 500 : (c.bit_rate > 512000 ? 512000 : c.bit_rate);
  int32_t bandwidth = BandwidthFor(c.api_sample_rate < c.max_internal_sample_rate
                                       ? c.api_sample_rate
                                       : c.max_internal_sample_rate);
  // Complexity 0..2 spreads over libopus's 0..10.
  int32_t complexity = 2 + 4 * c.complexity;
  // The chain stops at the first refusal; settings applied before it stay recorded, so the next
  // call resends only the refused and later ones.
  int err = OPUS_OK;
  if (a.bit_rate != bit_rate && (err = opus_encoder_ctl(enc, OPUS_SET_BITRATE(bit_rate))) == OPUS_OK)
    a.bit_rate = bit_rate;
  if (err == OPUS_OK && a.bandwidth != bandwidth &&
      (err = opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(bandwidth))) == OPUS_OK)
    a.bandwidth = bandwidth;
  if (err == OPUS_OK && a.complexity != complexity &&
      (err = opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(complexity))) == OPUS_OK)
    a.complexity = complexity;
  if (err == OPUS_OK && a.loss != c.packet_loss_percentage &&
      (err = opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(c.packet_loss_percentage))) == OPUS_OK)
    a.loss = c.packet_loss_percentage;
  if (err == OPUS_OK && a.fec != c.use_inband_fec &&
      (err = opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(c.use_inband_fec))) == OPUS_OK)
    a.fec = c.use_inband_fec;
  if (err == OPUS_OK && a.dtx != c.use_dtx &&
      (err = opus_encoder_ctl(enc, OPUS_SET_DTX(c.use_dtx))) == OPUS_OK)
    a.dtx = c.use_dtx;
  return err == OPUS_OK ? kOk : kCodecFailure;
}

// Mono, VoIP mode; resetting applied makes the following ApplySettings send every setting to the
// fresh libopus state.
int StartEncoderAt(EncoderState* s, int32_t rate) {
  if (opus_encoder_init(OpusOf(s), rate, 1, OPUS_APPLICATION_VOIP) != OPUS_OK) return kCodecFailure;
  if (opus_encoder_ctl(OpusOf(s), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)) != OPUS_OK) return kCodecFailure;
  s->rate = rate;
  s->applied = Applied{};
  return kOk;
}

void ForgetPacket(DecoderState* s) {
  s->packet_bytes = 0;
  s->frame_count = 0;
  s->next_frame = 0;
}

// Checks the layout of packet and keeps a copy with its frame table.
int TakePacket(DecoderState* s, const uint8_t* packet, int32_t bytes) {
  ForgetPacket(s);
  // The smallest valid packet is the tag byte plus one length byte, but a frame is also needed, so
  // the checks below reject it as well.
  if (packet == nullptr || bytes < 2 || bytes > kMaxPacketBytes) return kCorruptPacket;
  if ((packet[0] & 0xF8) != kPacketTag) return kCorruptPacket;
  // Three bits allow 0 to 7, so counts of 0, 6 and 7 are refused on the next line.
  const int32_t count = packet[0] & 0x07;
  if (count < 1 || count > kMaxFramesPerPacket || 1 + count > bytes) return kCorruptPacket;
  int32_t offset = 1 + count;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t len = packet[1 + i];
    // Example: a packet of 73 bytes with count 2 and lengths 30 and 40 has frames at offsets 3 and
    // 33, ending exactly at 73.
    if (len == 0 || len > bytes - offset) return kCorruptPacket;
    // Every frame must be one 20-ms unit of libopus.
    if (opus_packet_get_nb_samples(packet + offset, len, 48000) != 960) return kCorruptPacket;
    s->frame_offset[i] = offset;
    s->frame_bytes[i] = len;
    offset += len;
  }
  // Trailing bytes after the last frame make the packet malformed.
  if (offset != bytes) return kCorruptPacket;
  std::memcpy(s->packet, packet, static_cast<size_t>(bytes));
  s->packet_bytes = bytes;
  s->frame_count = count;
  return kOk;
}

bool SamePacket(const DecoderState* s, const uint8_t* packet, int32_t bytes) {
  // Compares the full content, so a different packet of the same length starts afresh.
  return s->frame_count > 0 && packet != nullptr && bytes == s->packet_bytes &&
         std::memcmp(s->packet, packet, static_cast<size_t>(bytes)) == 0;
}

}  // namespace

int GetEncoderSize(int32_t* bytes) {
  if (bytes == nullptr) return kBadArgument;
  *bytes = static_cast<int32_t>(kEncoderHeader + static_cast<size_t>(opus_encoder_get_size(1)));
  return kOk;
}

int GetDecoderSize(int32_t* bytes) {
  if (bytes == nullptr) return kBadArgument;
  *bytes = static_cast<int32_t>(kDecoderHeader + static_cast<size_t>(opus_decoder_get_size(1)));
  return kOk;
}

int InitEncoder(void* state, EncoderControl* status) {
  if (state == nullptr || status == nullptr) return kBadArgument;
  auto* s = new (state) EncoderState{};
  s->magic = kEncoderMagic;
  s->rate = 0;
  *status = EncoderControl{24000, 24000, 480, 25000, 0, 2, 0, 0};
  return kOk;
}

int InitDecoder(void* state) {
  if (state == nullptr) return kBadArgument;
  auto* s = new (state) DecoderState{};
  s->magic = kDecoderMagic;
  s->rate = 0;
  ForgetPacket(s);
  return kOk;
}

int Encode(void* state, const EncoderControl* control, const int16_t* samples, int32_t count,
           uint8_t* out, int16_t* bytes) {
  if (state == nullptr || control == nullptr || samples == nullptr || out == nullptr || bytes == nullptr)
    return kBadArgument;
  auto* s = static_cast<EncoderState*>(state);
  if (s->magic != kEncoderMagic) return kBadArgument;
  if (!SupportedRate(control->api_sample_rate)) return kUnsupportedRate;
  if (!ValidControl(*control)) return kBadArgument;
  // Samples per 20 ms: 480 at 24000 Hz and 160 at 8000 Hz.
  const int32_t f = control->api_sample_rate / 50;
  if (count < 1 || count > kMaxFramesPerPacket * f || control->packet_size != count) return kBadChunk;
  // Frames rounded up: 500 samples at 24000 Hz make 2 frames, the second padded.
  const int32_t frames = (count + f - 1) / f;
  const int32_t room = *bytes;
  // The header, then at least 3 bytes per frame (a libopus frame needs them).
  int32_t budget = room > 1 + frames ? (room - 1 - frames) / frames : 0;
  if (budget > kMaxFrameBytes) budget = kMaxFrameBytes;
  if (budget < 3) return kNoRoom;

  int rc = kOk;
  // On a failed start, rate is set to 0 so that the next call tries the start again.
  if (s->rate != control->api_sample_rate && (rc = StartEncoderAt(s, control->api_sample_rate)) != kOk) {
    s->rate = 0;
    return rc;
  }
  if ((rc = ApplySettings(s, *control)) != kOk) return rc;

  // 480 is the largest frame, the one at 24000 Hz, so every padded frame fits.
  int16_t padded[480];  // one 20-ms frame at 24000 Hz
  int32_t pos = 1 + frames;
  for (int32_t i = 0; i < frames; ++i) {
    const int16_t* pcm = samples + static_cast<ptrdiff_t>(i) * f;
    const int32_t have = count - i * f;
    if (have < f) {  // the last frame of a partial chunk: pad with silence
      std::memset(padded, 0, sizeof(padded));
      std::memcpy(padded, pcm, static_cast<size_t>(have) * sizeof(int16_t));
      pcm = padded;
    }
    const int len = opus_encode(OpusOf(s), pcm, f, out + pos, budget);
    if (len < 1 || len > budget) return kCodecFailure;
    out[1 + i] = static_cast<uint8_t>(len);
    pos += len;
  }
  // The header is written last, once the frame count and lengths are known; pos is 1 + frames +
  // the sum of lengths.
  out[0] = static_cast<uint8_t>(kPacketTag | frames);
  *bytes = static_cast<int16_t>(pos);
  return kOk;
}

int Decode(void* state, DecoderControl* control, int32_t lost, const uint8_t* packet,
           int32_t packet_bytes, int16_t* out, int32_t* samples) {
  if (state == nullptr || control == nullptr || out == nullptr || samples == nullptr) return kBadArgument;
  auto* s = static_cast<DecoderState*>(state);
  if (s->magic != kDecoderMagic) return kBadArgument;
  const int32_t rate = control->api_sample_rate;
  if (!SupportedRate(rate)) return kUnsupportedRate;
  const int32_t f = rate / 50;
  // The room must hold a whole 20-ms frame, even for a lost frame.
  if (*samples < f) return kNoRoom;
  // A rate change starts a fresh libopus decoder and drops any packet in progress.
  if (s->rate != rate) {
    if (opus_decoder_init(OpusOf(s), rate, 1) != OPUS_OK) {
      s->rate = 0;
      return kCodecFailure;
    }
    s->rate = rate;
    ForgetPacket(s);
  }
  control->frame_size = f;
  control->inband_fec_offset = 0;
  control->more_internal_frames = 0;

  // A null packet makes libopus conceal one frame; the packet in progress is dropped, so the next
  // real call starts afresh.
  if (lost != 0) {
    ForgetPacket(s);
    control->frames_per_packet = 1;
    if (opus_decode(OpusOf(s), nullptr, 0, out, f, 0) != f) return kCodecFailure;
    *samples = f;
    return kOk;
  }

  // A call with the packet still being decoded goes on with its next frame;
  // any other packet starts afresh.
  if (!(s->next_frame < s->frame_count && SamePacket(s, packet, packet_bytes))) {
    int rc = TakePacket(s, packet, packet_bytes);
    if (rc != kOk) return rc;
  }
  const int32_t i = s->next_frame;
  const int n = opus_decode(OpusOf(s), s->packet + s->frame_offset[i], s->frame_bytes[i], out, f, 0);
  // A negative n is a libopus error on the data, while any other count is a libopus failure; both
  // drop the packet.
  if (n != f) {
    ForgetPacket(s);
    return n < 0 ? kCorruptPacket : kCodecFailure;
  }
  control->frames_per_packet = s->frame_count;
  s->next_frame = i + 1;
  // After the last frame the packet is forgotten, so passing it again decodes it from its first
  // frame.
  if (s->next_frame < s->frame_count) {
    control->more_internal_frames = 1;
  } else {
    ForgetPacket(s);
  }
  *samples = f;
  return kOk;
}

}  // namespace silk
