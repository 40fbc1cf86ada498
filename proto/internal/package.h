// Packets of the internal protocol: the 20-byte PackageHeader, the Message
// envelope that tunnels one UDP signalling datagram, the Package result
// envelope, the six command packets and a header-less record.
//
// Wire form of every packet: header, body fields, one ETX byte (3). The
// header's packageLength counts all of it. Encoding appends the whole packet
// to a string; decoding takes the header and the body fields from the front of
// a string (the ETX stays) and checks nothing: framing (STX, ETX, length,
// command range) is the receiver's job before it decodes. A short input throws
// CProtocolException from the codec that ran short.
//
// Plain values owned by whoever builds or decodes them; one thread at a time.
// The body fields have no names of their own on the wire: only their widths
// and order are the contract, so they are numbered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace proto::internal {

inline constexpr size_t kPackageHeaderSize = 20;
inline constexpr uint8_t kStx = 2;
inline constexpr uint8_t kEtx = 3;

struct PackageHeader {
  uint8_t stx = kStx;
  uint16_t packageLength = 0;  // header + body + ETX
  uint32_t uin = 0;            // the user the packet travels for; picks the server
  uint32_t sequence = 0;       // a reply carries its request's
  uint32_t command = 0;        // a reply carries its request's plus 1
  uint32_t reserved = 0;
  uint8_t flag = 1;            // 1: the sender wants a reply

  void encode(std::string& out) const;
  void decode(std::string& in);
};

// The shape Message and the command packets share.
class Packet {
 public:
  virtual ~Packet() = default;
  // Appends the whole packet (packageLength set first); answers out's size.
  virtual size_t encode(std::string& out) = 0;
  // Takes header and body from the front of in; answers the bytes left in it.
  virtual size_t decode(std::string& in) = 0;

  PackageHeader header;

 protected:
  explicit Packet(uint32_t command) { header.command = command; }
};

// The tunnel's envelope: body holds one UDP signalling datagram.
class Message : public Packet {
 public:
  Message() : Packet(0) {}
  size_t encode(std::string& out) override;
  size_t decode(std::string& in) override;
  std::string body;
};

// A server's answer: a result byte (0 success) and a text.
struct Package {
  PackageHeader header;
  uint8_t result = 0;
  std::string message;

  size_t encode(std::string& out);
  size_t decode(std::string& in);
};

class GroupChatRequest : public Packet {
 public:
  GroupChatRequest() : Packet(50) {}
  size_t encode(std::string& out) override;
  size_t decode(std::string& in) override;
  uint8_t field1 = 0;
  uint32_t field2 = 0;
  uint32_t field3 = 0;
};

class GroupChatResponse : public Packet {
 public:
  GroupChatResponse() : Packet(51) {}
  size_t encode(std::string& out) override;
  size_t decode(std::string& in) override;
  uint32_t field1 = 0;
  uint16_t field2 = 0;
};

class ReportGPSRequest : public Packet {
 public:
  ReportGPSRequest() : Packet(60) {}
  size_t encode(std::string& out) override;
  size_t decode(std::string& in) override;
  std::array<uint32_t, 7> fields{};
};

class ReportInfoRequest : public Packet {
 public:
  ReportInfoRequest() : Packet(80) {}
  size_t encode(std::string& out) override;
  size_t decode(std::string& in) override;
  uint32_t field1 = 0;
  uint8_t field2 = 0;
  std::string field3;
  uint32_t field4 = 0;
  std::string field5;
  std::string field6;
  std::string field7;
  uint32_t field8 = 0;
  std::string field9;
  std::string field10;
};

class RouteRequest : public Packet {
 public:
  RouteRequest() : Packet(120) {}
  size_t encode(std::string& out) override;
  size_t decode(std::string& in) override;
  uint8_t field1 = 0;
  uint32_t field2 = 0;
  uint32_t field3 = 0;
  uint16_t field4 = 0;
};

class RouteResponse : public Packet {
 public:
  RouteResponse() : Packet(121) {}
  size_t encode(std::string& out) override;
  size_t decode(std::string& in) override;
  uint32_t field1 = 0;
  uint32_t field2 = 0;
  uint16_t field3 = 0;
};

// Fields alone, no header or ETX: u8, string32, u32, u32, u16, u32, string32.
struct HeaderlessRecord {
  uint8_t field1 = 0;
  std::string field2;
  uint32_t field3 = 0;
  uint32_t field4 = 0;
  uint16_t field5 = 0;
  uint32_t field6 = 0;
  std::string field7;

  size_t encode(std::string& out) const;
  size_t decode(std::string& in);
};

}  // namespace proto::internal
