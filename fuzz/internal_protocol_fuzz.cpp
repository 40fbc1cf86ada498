// Fuzzes the internal protocol's readers of outside input: every field codec
// and every packet decoder on the same bytes, a decode-encode round trip of
// what decoded, and the server-list reader.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proto/internal/field_codec.h"
#include "proto/internal/internal_protocol.h"
#include "proto/internal/package.h"

namespace {

using namespace proto::internal;

// Decodes a packet from the input; when it decodes, its encoding must decode
// to the same encoding again.
template <typename P>
void Decode(const std::string& input) {
  std::string in = input;
  P packet;
  try {
    packet.decode(in);
  } catch (const CProtocolException&) {
    return;
  }
  std::string once;
  packet.encode(once);
  P again;
  std::string copy = once;
  again.decode(copy);
  std::string twice;
  again.encode(twice);
  if (once != twice) std::abort();
}

template <typename F>
void Field(std::string in, F unpack) {
  try {
    unpack(in);
  } catch (const CProtocolException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);

  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  std::string s;
  Field(input, [&](std::string& in) { UnpackInt(u8, in); });
  Field(input, [&](std::string& in) { UnpackInt(u16, in); });
  Field(input, [&](std::string& in) { UnpackInt(u32, in); });
  Field(input, [&](std::string& in) { UnpackRaw4(u32, in); });
  Field(input, [&](std::string& in) { UnpackString8(s, in); });
  Field(input, [&](std::string& in) { UnpackString16(s, in); });
  Field(input, [&](std::string& in) { UnpackString32(s, in); });
  Field(input, [&](std::string& in) {
    std::string target(size % 7, 'x');
    UnpackRaw(target, in);
  });

  Decode<Message>(input);
  Decode<Package>(input);
  Decode<GroupChatRequest>(input);
  Decode<GroupChatResponse>(input);
  Decode<ReportGPSRequest>(input);
  Decode<ReportInfoRequest>(input);
  Decode<RouteRequest>(input);
  Decode<RouteResponse>(input);
  Decode<HeaderlessRecord>(input);

  if (size < 512) {
    ServerPool pool;
    pool.AddServerList(input, SOCK_STREAM, 0);  // read only, nothing connects
  }
  return 0;
}
