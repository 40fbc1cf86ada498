#include "media/video/video_format.h"

#include <array>
#include <cstring>

namespace media {

const uint8_t* FindStartCode(const uint8_t* start, const uint8_t* end) {
  if (start == nullptr || end == nullptr) return nullptr;
  for (const uint8_t* p = start; end - p >= 3; ++p) {
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) return (p > start && p[-1] == 0) ? p - 1 : p;
  }
  return nullptr;
}

int NextNalUnit(const uint8_t* frame, int32_t length, int32_t* position, const uint8_t** unit, int32_t* unit_length) {
  if (frame == nullptr || position == nullptr || unit == nullptr || unit_length == nullptr) return -1;
  if (*position < 0 || *position >= length) return -1;
  const uint8_t* end = frame + length;
  const uint8_t* p = frame + *position;
  if (end - p >= 4 && FindStartCode(p, p + 4) == p) {
    while (p < end && *p == 0) ++p;
    ++p;  // the 01 byte
  }
  const uint8_t* window_end = (end - p > kMaxVideoUnit) ? p + kMaxVideoUnit : end;
  const uint8_t* next = FindStartCode(p, window_end);
  if (next == nullptr) next = window_end;
  if (next - p >= kMaxVideoUnit) return -1;
  *unit = p;
  *unit_length = static_cast<int32_t>(next - p);
  *position = static_cast<int32_t>(next - frame);
  return 0;
}

namespace {

// kCrc16Tables[k][b]: the CRC of byte b followed by k zero bytes. The CRC
// runs eight bytes at a time from them (every byte of every video packet
// passes through it on the receiving thread): the CRC so far goes into the
// first two bytes of the eight, and each byte's share is looked up by how far
// it is from their end.
using Crc16Table = std::array<uint16_t, 256>;
constexpr std::array<Crc16Table, 8> MakeCrc16Tables() {
  std::array<Crc16Table, 8> tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    tables[0][byte] = static_cast<uint16_t>(crc & 0xFFFF);
  }
  for (size_t k = 1; k < tables.size(); ++k) {
    for (uint32_t byte = 0; byte < 256; ++byte) {
      const uint32_t before = tables[k - 1][byte];
      tables[k][byte] = static_cast<uint16_t>(((before << 8) ^ tables[0][before >> 8]) & 0xFFFF);
    }
  }
  return tables;
}

constexpr std::array<Crc16Table, 8> kCrc16Tables = MakeCrc16Tables();

}  // namespace

uint32_t Crc16Ccitt(const uint8_t* bytes, int32_t length, uint32_t start) {
  uint32_t crc = start & 0xFFFF;
  if (bytes == nullptr) return crc;
  const auto& t = kCrc16Tables;
  int32_t i = 0;
  for (; length - i >= 8; i += 8) {
    const uint8_t* b = bytes + i;
    crc = t[7][((crc >> 8) ^ b[0]) & 0xFF] ^ t[6][(crc ^ b[1]) & 0xFF] ^ t[5][b[2]] ^ t[4][b[3]] ^ t[3][b[4]] ^
          t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]];
  }
  for (; i < length; ++i) crc = ((crc << 8) ^ t[0][((crc >> 8) ^ bytes[i]) & 0xFF]) & 0xFFFF;
  return crc;
}

namespace {

constexpr uint8_t kStartCode[3] = {0, 0, 1};

void Put(uint8_t* output, int32_t* written, const uint8_t* bytes, int32_t n) {
  std::memcpy(output + *written, bytes, static_cast<size_t>(n));
  *written += n;
}

}  // namespace

int DepacketizeH264Rtp(const uint8_t* payload, int32_t length, uint8_t* output, int32_t capacity, int32_t* written,
                       DepacketizerState* state) {
  if (payload == nullptr || output == nullptr || written == nullptr || state == nullptr || length < 2) return -1;
  if (*written < 0 || *written > capacity) return -1;
  if (*written == 0) state->unit_end = 0;
  const int32_t room = capacity - *written;
  const int type = payload[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    if (static_cast<int64_t>(room) < static_cast<int64_t>(length) + 3) return -1;
    Put(output, written, kStartCode, 3);
    Put(output, written, payload, length);
    state->unit_end = *written;
  } else if (type == 24) {
    if (static_cast<int64_t>(room) < static_cast<int64_t>(length) + 32) return -1;
    int32_t at = 1;
    // A unit size needs two bytes; a lone trailing byte is not a unit.
    while (length - at >= 2) {
      const int32_t size = (payload[at] << 8) | payload[at + 1];
      at += 2;
      if (size > length - at) return -1;
      if (static_cast<int64_t>(capacity - *written) < static_cast<int64_t>(size) + 3) return -1;
      Put(output, written, kStartCode, 3);
      Put(output, written, payload + at, size);
      at += size;
      state->unit_end = *written;
    }
  } else if (type == 28) {
    if (static_cast<int64_t>(room) < static_cast<int64_t>(length) + 3) {
      state->overflow = 1;
      return -1;
    }
    const bool start = (payload[1] & 0x80) != 0;
    if (start) {
      Put(output, written, kStartCode, 3);
      const uint8_t header = static_cast<uint8_t>((payload[0] & 0x60) | (payload[1] & 0x1F));
      Put(output, written, &header, 1);
    } else if (state->overflow != 0) {
      *written = state->unit_end;
      return -1;
    }
    Put(output, written, payload + 2, length - 2);
    if ((payload[1] & 0x40) != 0) state->unit_end = *written;
  } else {
    *written = 0;
    return -1;
  }
  state->overflow = 0;
  return 0;
}

bool HoldsKeyFrame(const uint8_t* frame, int32_t length) {
  if (frame == nullptr || length < 4) return false;
  // From one 01 byte to the next (memchr passes over the rest of the slice
  // data far quicker than a byte loop): a start code's 01 has two zero
  // bytes before it and the unit's header after it.
  const uint8_t* const last = frame + length - 1;  // a header needs a byte after the 01
  for (const uint8_t* p = frame + 2; p < last; ++p) {
    p = static_cast<const uint8_t*>(std::memchr(p, 1, static_cast<size_t>(last - p)));
    if (p == nullptr) return false;
    if (p[-1] == 0 && p[-2] == 0 && (p[1] & 0x1F) == 5) return true;
  }
  return false;
}

}  // namespace media
