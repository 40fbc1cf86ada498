/*
 * Integers are written and read most significant byte first by the PackBigEndian/UnpackBigEndian
 * templates, and the string codecs put a length prefix of the chosen width in front of the bytes
 * using those same templates. Each unpacker checks through Need that its bytes are present, and
 * only then reads them and erases them from the front of the input. A string unpacker checks its
 * prefix and its body separately, so a short body throws after the prefix is gone. The raw codecs
 * copy bytes as they lie, with no byte-order change.
 */
#include "proto/internal/field_codec.h"

#include <cstring>

namespace proto::internal {
namespace {

// The exception text names the codec's source and a fixed line per codec
// family, so that a peer's report of a failed decode reads the same on every
// build.
constexpr const char* kCodecPath = "proto/internal/field_codec.cpp";
// Integer unpacks of every width share kIntLine; each other family reports its own number, so the
// exception text tells which kind of field ran short.
constexpr int kIntLine = 41;
constexpr int kRaw4Line = 77;
constexpr int kString32Line = 113;
constexpr int kRawLine = 147;
constexpr int kString8Line = 183;
constexpr int kString16Line = 222;

// Always throws; for a short u32-prefixed string the text reads
// proto/internal/field_codec.cpp:113:no data.
[[noreturn]] void NoData(int line) { throw CProtocolException(kCodecPath, line, "no data"); }

// n is 64-bit, so a u32 string length is compared without narrowing.
void Need(const std::string& in, uint64_t n, int line) {
  if (in.size() < n) NoData(line);
}

template <typename T>
void PackBigEndian(T value, std::string& out) {
  // Walks the shifts from the top byte down: for uint16_t 0x1234 the shifts are 8 then 0, pushing
  // 0x12 then 0x34.
  for (int shift = 8 * (static_cast<int>(sizeof(T)) - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(value >> shift)));
  }
}

template <typename T>
int64_t UnpackBigEndian(T& value, std::string& in) {
  Need(in, sizeof(T), kIntLine);
  T v = 0;
  // Bytes are folded in front to back; the cast to uint8_t keeps a char above 127 from
  // sign-extending into the value.
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | static_cast<uint8_t>(in[i]));
  value = v;
  in.erase(0, sizeof(T));
  return sizeof(T);
}

// A string behind a length prefix of type Prefix.
template <typename Prefix>
void PackPrefixed(const std::string& value, std::string& out) {
  // A 300-byte string under a uint8_t prefix gets length 44 and only its first 44 bytes are
  // appended.
  const Prefix length = static_cast<Prefix>(value.size());  // modulo the prefix's range
  PackBigEndian(length, out);
  out.append(value, 0, length);
}

template <typename Prefix>
int64_t UnpackPrefixed(std::string& value, std::string& in, int line) {
  value.clear();
  // The prefix is checked against this codec's own line, so the UnpackBigEndian call below never
  // throws with the integer line.
  Need(in, sizeof(Prefix), line);
  Prefix length = 0;
  UnpackBigEndian(length, in);
  // The body is checked against what is left after the prefix was erased.
  Need(in, length, line);
  value.assign(in, 0, length);
  in.erase(0, length);
  // Answers all bytes consumed: a u16 prefix of 5 answers 7.
  return static_cast<int64_t>(length) + static_cast<int64_t>(sizeof(Prefix));
}

}  // namespace

CProtocolException::CProtocolException(const std::string& path, int line, const std::string& message)
    : std::runtime_error(path + ":" + std::to_string(line) + ":" + message) {}

void PackInt(uint8_t value, std::string& out) { PackBigEndian(value, out); }
void PackInt(uint16_t value, std::string& out) { PackBigEndian(value, out); }
void PackInt(uint32_t value, std::string& out) { PackBigEndian(value, out); }
int64_t UnpackInt(uint8_t& value, std::string& in) { return UnpackBigEndian(value, in); }
int64_t UnpackInt(uint16_t& value, std::string& in) { return UnpackBigEndian(value, in); }
int64_t UnpackInt(uint32_t& value, std::string& in) { return UnpackBigEndian(value, in); }

void PackRaw4(uint32_t value, std::string& out) {
  char bytes[4];
  // memcpy keeps host byte order, so these bytes equal PackInt's output only on a big-endian host.
  std::memcpy(bytes, &value, 4);
  out.append(bytes, 4);
}

int64_t UnpackRaw4(uint32_t& value, std::string& in) {
  Need(in, 4, kRaw4Line);
  std::memcpy(&value, in.data(), 4);
  in.erase(0, 4);
  return 4;
}

void PackString32(const std::string& value, std::string& out) { PackPrefixed<uint32_t>(value, out); }
int64_t UnpackString32(std::string& value, std::string& in) {
  return UnpackPrefixed<uint32_t>(value, in, kString32Line);
}
void PackString8(const std::string& value, std::string& out) { PackPrefixed<uint8_t>(value, out); }
int64_t UnpackString8(std::string& value, std::string& in) {
  return UnpackPrefixed<uint8_t>(value, in, kString8Line);
}
void PackString16(const std::string& value, std::string& out) { PackPrefixed<uint16_t>(value, out); }
int64_t UnpackString16(std::string& value, std::string& in) {
  return UnpackPrefixed<uint16_t>(value, in, kString16Line);
}

void PackRaw(const std::string& value, std::string& out) { out += value; }

int64_t UnpackRaw(std::string& value, std::string& in) {
  const size_t size = value.size();
  // The target's current size is the field width, so the caller sizes it first; an empty target
  // answers -1 before Need, leaving the input untouched.
  if (size == 0) return -1;
  Need(in, size, kRawLine);
  value.assign(in, 0, size);
  in.erase(0, size);
  return static_cast<int64_t>(size);
}

}  // namespace proto::internal
