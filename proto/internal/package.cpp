/*
 * Encodes and decodes each packet of package.h by listing its body fields once, in wire order, for
 * two shared helpers: EncodePacket writes packageLength into the header and appends header, fields
 * and ETX; DecodePacket reads header and fields from the front and leaves the rest, ETX included.
 * Each fixed length is the 20-byte header plus the fields' widths plus one ETX byte, with each
 * string counted by its 4-byte length prefix; LengthWith adds the strings' actual bytes. Encode
 * and decode must list the same fields in the same order, since nothing on the wire names them.
 */
#include "proto/internal/package.h"

#include "proto/internal/field_codec.h"

namespace proto::internal {
namespace {

// Body fields by type: integers in network order, text behind a u32 length.
void PackField(std::string& out, uint8_t v) { PackInt(v, out); }
void PackField(std::string& out, uint16_t v) { PackInt(v, out); }
void PackField(std::string& out, uint32_t v) { PackInt(v, out); }
void PackField(std::string& out, const std::string& v) { PackString32(v, out); }
// Each field's declared type picks its overload and so its width on the wire: changing a field's
// type changes the packet format, and every length constant below with it.
void UnpackField(std::string& in, uint8_t& v) { UnpackInt(v, in); }
void UnpackField(std::string& in, uint16_t& v) { UnpackInt(v, in); }
void UnpackField(std::string& in, uint32_t& v) { UnpackInt(v, in); }
void UnpackField(std::string& in, std::string& v) { UnpackString32(v, in); }

// packageLength = header + fixed body part + ETX + the variable strings.
template <typename... Strings>
uint16_t LengthWith(size_t fixed, const Strings&... strings) {
  // The fold adds the strings' sizes, 0 when none are given; a Message with a 10-byte body gives
  // 25 + 10 = 35.
  return static_cast<uint16_t>(fixed + (size_t{0} + ... + strings.size()));
}

template <typename... Fields>
size_t EncodePacket(PackageHeader& header, uint16_t length, std::string& out, const Fields&... fields) {
  // The length is written into the caller's header before encoding, so the header keeps the value
  // that was sent.
  header.packageLength = length;
  header.encode(out);
  (PackField(out, fields), ...);
  out.push_back(static_cast<char>(kEtx));
  // out.size() also counts any bytes out held before the call, not just this packet.
  return out.size();
}

template <typename... Fields>
size_t DecodePacket(PackageHeader& header, std::string& in, Fields&... fields) {
  header.decode(in);
  (UnpackField(in, fields), ...);
  // A whole packet decoded on its own leaves 1: the ETX byte, which no decoder consumes.
  return in.size();
}

}  // namespace

// These widths make up the 20 header bytes (1+2+4+4+4+4+1), and decode must read them in this same
// order.
void PackageHeader::encode(std::string& out) const {
  PackInt(stx, out);
  PackInt(packageLength, out);
  PackInt(uin, out);
  PackInt(sequence, out);
  PackInt(command, out);
  PackInt(reserved, out);
  PackInt(flag, out);
}

void PackageHeader::decode(std::string& in) {
  UnpackInt(stx, in);
  UnpackInt(packageLength, in);
  UnpackInt(uin, in);
  UnpackInt(sequence, in);
  UnpackInt(command, in);
  UnpackInt(reserved, in);
  UnpackInt(flag, in);
}

// 25 = 20 header bytes + 4-byte body length prefix + 1 ETX.
size_t Message::encode(std::string& out) { return EncodePacket(header, LengthWith(25, body), out, body); }
size_t Message::decode(std::string& in) { return DecodePacket(header, in, body); }

size_t Package::encode(std::string& out) {
  // 26 = 20 + 1 result byte + 4-byte text length prefix + 1 ETX.
  return EncodePacket(header, LengthWith(26, message), out, result, message);
}
size_t Package::decode(std::string& in) { return DecodePacket(header, in, result, message); }

size_t GroupChatRequest::encode(std::string& out) {
  // 30 = 20 + u8 + two u32 + ETX; with no strings the length is constant.
  return EncodePacket(header, 30, out, field1, field2, field3);
}
size_t GroupChatRequest::decode(std::string& in) { return DecodePacket(header, in, field1, field2, field3); }

size_t GroupChatResponse::encode(std::string& out) { return EncodePacket(header, 27, out, field1, field2); }
size_t GroupChatResponse::decode(std::string& in) { return DecodePacket(header, in, field1, field2); }

size_t ReportGPSRequest::encode(std::string& out) {
  const auto& f = fields;
  // 49 = 20 + seven u32 (28 bytes) + ETX.
  return EncodePacket(header, 49, out, f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
}
size_t ReportGPSRequest::decode(std::string& in) {
  auto& f = fields;
  return DecodePacket(header, in, f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
}

size_t ReportInfoRequest::encode(std::string& out) {
  // 58 = 20 + 37 bytes of fixed fields, with each of the six strings counted by its 4-byte prefix,
  // + ETX; the strings' own bytes are added on top.
  return EncodePacket(header, LengthWith(58, field3, field5, field6, field7, field9, field10), out, field1,
                      field2, field3, field4, field5, field6, field7, field8, field9, field10);
}
size_t ReportInfoRequest::decode(std::string& in) {
  return DecodePacket(header, in, field1, field2, field3, field4, field5, field6, field7, field8, field9,
                      field10);
}

size_t RouteRequest::encode(std::string& out) {
  // 32 = 20 + u8 + two u32 + u16 + ETX.
  return EncodePacket(header, 32, out, field1, field2, field3, field4);
}
size_t RouteRequest::decode(std::string& in) { return DecodePacket(header, in, field1, field2, field3, field4); }

// 31 = 20 + two u32 + u16 + ETX.
size_t RouteResponse::encode(std::string& out) { return EncodePacket(header, 31, out, field1, field2, field3); }
size_t RouteResponse::decode(std::string& in) { return DecodePacket(header, in, field1, field2, field3); }

// No header and no ETX are written, and nothing on the wire records the record's length.
size_t HeaderlessRecord::encode(std::string& out) const {
  PackField(out, field1);
  PackField(out, field2);
  PackField(out, field3);
  PackField(out, field4);
  PackField(out, field5);
  PackField(out, field6);
  PackField(out, field7);
  return out.size();
}

size_t HeaderlessRecord::decode(std::string& in) {
  UnpackField(in, field1);
  UnpackField(in, field2);
  UnpackField(in, field3);
  UnpackField(in, field4);
  UnpackField(in, field5);
  UnpackField(in, field6);
  UnpackField(in, field7);
  return in.size();
}

}  // namespace proto::internal
