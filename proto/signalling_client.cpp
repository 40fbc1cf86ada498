/*
 * Holds the client's process-wide state: the socket descriptor and session key as atomics, and the
 * server address as a fixed character array behind a mutex so readers always get a whole string.
 * Outgoing traffic runs through FramePttDatagram, which builds the header and puts it in front of
 * the body, then through SendPttDatagram, one system send per datagram; SendPttPacket joins the
 * two. Incoming traffic goes through ReceiveFrom, which waits on the socket against a deadline and
 * filters by sender. Pings carry the session key as decimal text, and ParsePingResponse is where a
 * new key enters.
 */
#include "proto/signalling_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "platform/sys/udp_socket.h"
#include "proto/protocal_msg.pb.h"
#include "proto/ptt_command.h"
#include "proto/ptt_header.h"
#include "proto/signalling_settings.h"

namespace proto {

std::atomic<int> PttUdpSocket{-1};
std::atomic<int32_t> CurrentSessionKey{0};

namespace {

std::mutex g_server_ip_mu;
// Always NUL-terminated: SetSignallingServerIp refuses text of kSignallingServerIpSize bytes or
// more and zeroes the array before copying.
char g_server_ip[kSignallingServerIpSize] = {};

std::string SessionKeyText() { return std::to_string(CurrentSessionKey.load()); }

// The key as the C library's atoi reads it, without its undefined behaviour
// for numbers beyond 32 bits: those saturate.
int32_t ParseSessionKey(const std::string& text) {
  errno = 0;
  // strtoll stops at the first non-digit and answers 0 when it reads none, so "123abc" gives 123
  // and "abc" gives 0, as atoi would; only the range check is added.
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  // Example: "3000000000" exceeds 2147483647 and saturates to it.
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

std::string SignallingServerIp() {
  std::lock_guard<std::mutex> lock(g_server_ip_mu);
  return g_server_ip;
}

bool SetSignallingServerIp(std::string_view ip) {
  // Text with an embedded NUL is refused because the stored C string would end there and shorten
  // the address.
  if (ip.size() >= kSignallingServerIpSize || ip.find('\0') != std::string_view::npos) return false;
  std::lock_guard<std::mutex> lock(g_server_ip_mu);
  // Zeroing the whole array first leaves no tail of a longer earlier address behind the new one.
  std::fill(std::begin(g_server_ip), std::end(g_server_ip), '\0');
  ip.copy(g_server_ip, ip.size());
  return true;
}

int OpenPttSocket() {
  int fd = sys::OpenUdpSocket();
  if (fd < 0) {
    std::fputs("socket error\n", stdout);
    std::fflush(stdout);
    return -1;
  }
  // No thread waits on the socket while it is replaced (connect runs before
  // the receive thread exists), so the old descriptor can simply go.
  int old = PttUdpSocket.exchange(fd);
  sys::CloseSocket(old);
  return fd;
}

int InitSignallingSocket() {
  OpenPttSocket();
  return 0;
}

void ClosePttSocket() { sys::CloseSocket(PttUdpSocket.exchange(-1)); }

bool ConnectPttSocket(const std::string& ip) {
  sockaddr_in server{};
  if (!sys::MakeIpv4Address(ip, CurrentSignallingSettings().server_port, &server)) return false;
  return sys::ConnectUdpSocket(PttUdpSocket.load(), server);
}

void DisconnectPttSocket() { sys::DisconnectUdpSocket(PttUdpSocket.load()); }

int SendPttDatagram(const void* data, const std::string& ip, uint16_t port, int length, int flag) {
  // Example: a 16-byte header plus an 8080-byte body is 8096 bytes and passes; one byte more
  // answers -2 before any address work.
  if (length < 0 || static_cast<size_t>(length) > kPttSendBufferSize) return -2;
  sockaddr_in to{};
  // An address that does not parse is never sent to: the classic parser's
  // failure value is the broadcast address.
  if (!sys::MakeIpv4Address(ip, port, &to)) return -2;
  long sent = sys::SendDatagram(PttUdpSocket.load(), data, static_cast<size_t>(length), to);
  if (sent != length) return -2;
  return 0;
}

bool FramePttDatagram(std::string_view body, uint32_t command, ByteBuffer& out) {
  out.Clear();
  // Checked as a body limit so that header plus body never exceed kPttSendBufferSize, which allows
  // at most 8080 body bytes.
  if (body.size() > kPttSendBufferSize - kPttHeaderSize) return false;
  out.Append(body.data(), static_cast<uint32_t>(body.size()));
  PttHeader header;
  header.Command = command;
  header.HeaderLength = kPttHeaderSize;
  header.TotalLength = static_cast<uint32_t>(body.size()) + kPttHeaderSize;
  header.Sequence = 0;
  ByteBuffer head;
  header.Serialize(head);
  // The header is serialized into its own buffer and inserted at offset 0, so the header bytes
  // come before the body on the wire.
  out.Insert(0, head.ReadPtr(), head.Readable());
  return true;
}

int SendPttPacket(std::string_view body, uint32_t command, const std::string& ip, uint16_t port, int flag) {
  ByteBuffer datagram;
  if (!FramePttDatagram(body, command, datagram)) return 0;  // never written past the send buffer
  SendPttDatagram(datagram.Data(), ip, port, static_cast<int>(datagram.Size()), flag);
  return 0;
}

void FillBaseRequest(uint32_t uin, ptt::BaseRequest& request) {
  request.set_sessionkey(SessionKeyText());
  request.set_uin(uin);
  request.set_deviceid(uin);
  request.mutable_clientversion()->set_string("test");
  request.set_devicetype("5");
}

void FillBaseResponse(uint32_t uin, ptt::BaseResponse& response) {
  response.set_ret(0);
  response.mutable_errmsg()->set_string("0");
}

void BuildPingRequest(uint32_t uin, uint32_t unused, std::string* out) {
  ptt::PingRequest ping;
  FillBaseRequest(uin, *ping.mutable_baserequest());
  ping.set_username("monitor test");
  // Read once into key so that ilen and buffer describe the same text, even if the receive thread
  // stores a new key in between.
  const std::string key = SessionKeyText();
  ping.mutable_currentsynckey()->set_ilen(static_cast<uint32_t>(key.size()));
  ping.mutable_currentsynckey()->set_buffer(key);
  ping.set_language("zh_cn");
  out->clear();
  ping.SerializeToString(out);
}

void SendPingTo(uint32_t uin, const std::string& ip) {
  std::string body;
  BuildPingRequest(uin, 0, &body);
  SendPttPacket(body, ToCode(PttCommand::PingRequest), ip, CurrentSignallingSettings().server_port, 0);
}

void SendPing(uint32_t uin) { SendPingTo(uin, SignallingServerIp()); }

int ParsePingResponse(std::string_view body) {
  ptt::PingResponse reply;
  // Acted on whether or not the body parsed: what was decoded counts, a field
  // that was not decoded reads as its default.
  reply.ParsePartialFromArray(body.data(), static_cast<int>(body.size()));
  const ptt::BaseResponse& base = reply.baseresponse();
  // Only Ret 1 replaces the key; every other Ret leaves it as it was.
  if (base.ret() == 1) CurrentSessionKey.store(ParseSessionKey(base.errmsg().string()));
  if (base.ret() == -4) return -4;
  return 0;
}

namespace {

// ReceivePttDatagram, from from_port only unless it is 0.
PttReceiveResult ReceiveFrom(const std::string& from_ip, uint16_t from_port, std::chrono::milliseconds wait,
                             ByteBuffer& out, int wake_fd) {
  const int fd = PttUdpSocket.load();
  in_addr expected{};
  // Parsed once per call. When from_ip is not an address, have_expected stays false and every
  // datagram is dropped until the deadline.
  const bool have_expected = sys::ParseIpv4(from_ip, &expected);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is clamped to 0 rather than handed on as a negative wait.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    switch (sys::WaitReadable(fd, left, wake_fd)) {
      case sys::WaitResult::kReadable: break;
      case sys::WaitResult::kTimeout: return PttReceiveResult::kTimeout;
      case sys::WaitResult::kWoken: return PttReceiveResult::kWoken;
      case sys::WaitResult::kError: return PttReceiveResult::kWaitError;
    }
    uint8_t buf[kPttReceiveBufferSize];
    size_t length = 0;
    sockaddr_in from{};
    const sys::ReceiveStatus status = sys::ReceiveDatagram(fd, buf, sizeof buf, &length, &from);
    if (status == sys::ReceiveStatus::kWouldBlock) continue;
    if (status == sys::ReceiveStatus::kError) return PttReceiveResult::kReceiveError;
    // Only the server may speak to the console; anything else is dropped.
    // A tied socket gets nothing else from the system but what was queued
    // before it was tied.
    if (!have_expected || from.sin_addr.s_addr != expected.s_addr) continue;
    if (from_port != 0 && ntohs(from.sin_port) != from_port) continue;
    // Size is checked only after the sender, so an oversized datagram from another host is dropped
    // quietly, while one from the server ends the call with kReceiveError.
    if (status == sys::ReceiveStatus::kOversized) return PttReceiveResult::kReceiveError;
    out.Append(buf, static_cast<uint32_t>(length));
    return PttReceiveResult::kDatagram;
  }
}

}  // namespace

PttReceiveResult ReceivePttDatagram(const std::string& from_ip, std::chrono::milliseconds wait,
                                    ByteBuffer& out, int wake_fd) {
  // Port 0 turns off the port check, so the probe accepts a reply from any port of the host.
  return ReceiveFrom(from_ip, 0, wait, out, wake_fd);
}

PttReceiveResult ReceiveFromPttServer(std::chrono::milliseconds wait, ByteBuffer& out, int wake_fd) {
  // Address and port are read at each call, so a server chosen by a later lookup takes effect on
  // the next receive.
  return ReceiveFrom(SignallingServerIp(), CurrentSignallingSettings().server_port, wait, out, wake_fd);
}

}  // namespace proto
