// Field codecs of the internal protocol (the TCP protocol beside the UDP
// signalling) and the exception they throw. All multi-byte integers are
// big-endian except the raw 4-byte form. Packing appends one field to an
// output string; unpacking takes one field from the front of an input string,
// removes those bytes and answers how many it took.
//
// A field that runs short throws CProtocolException ("no data"); the bytes of
// that field stay in the input (a string unpacker has already taken its
// length prefix by then). No unpacker ever reads past the input.
//
// Plain functions, no state; any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace proto::internal {

// The codecs' and the request path's exception: "<path>:<line>:<message>".
class CProtocolException : public std::runtime_error {
 public:
  CProtocolException(const std::string& path, int line, const std::string& message);
};

void PackInt(uint8_t value, std::string& out);
void PackInt(uint16_t value, std::string& out);
void PackInt(uint32_t value, std::string& out);
int64_t UnpackInt(uint8_t& value, std::string& in);
int64_t UnpackInt(uint16_t& value, std::string& in);
int64_t UnpackInt(uint32_t& value, std::string& in);

// Four bytes as they lie in memory, no byte-order change.
void PackRaw4(uint32_t value, std::string& out);
int64_t UnpackRaw4(uint32_t& value, std::string& in);

// Strings behind a u32, u8 or u16 length. A string longer than an u8/u16
// prefix can count goes out with its size modulo 256 / 65536 as the length,
// followed by exactly that many of its first bytes, so the wire stays
// decodable. Unpacking clears the target first and answers the length plus
// the prefix size.
void PackString32(const std::string& value, std::string& out);
int64_t UnpackString32(std::string& value, std::string& in);
void PackString8(const std::string& value, std::string& out);
int64_t UnpackString8(std::string& value, std::string& in);
void PackString16(const std::string& value, std::string& out);
int64_t UnpackString16(std::string& value, std::string& in);

// The bytes alone. Unpacking takes as many bytes as the target holds before
// the call; an empty target is a caller's error and answers -1 (nothing is
// taken).
void PackRaw(const std::string& value, std::string& out);
int64_t UnpackRaw(std::string& value, std::string& in);

}  // namespace proto::internal
