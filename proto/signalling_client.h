// The signalling client's core: the one UDP socket to the PTT server, the
// server's address, the session key, the framing and sending of one datagram,
// the receiving of one datagram from the server, and the keep-alive ping.
//
// Plain functions with a little process-wide state; the client has no thread
// of its own. Senders run on the UI, keep-alive and receive threads at once:
// each datagram goes to the system in one call, so datagrams never interleave.
// Only the shell's receive thread (and, before it starts, the server probe)
// receives on PttUdpSocket. Once the lookup has chosen the server the socket
// is tied to it (ConnectPttSocket), so the system drops every other sender's
// datagrams before they can crowd the server's out of the receive buffer;
// the receive checks the sender as well.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/byte_buffer.h"

namespace ptt {
class BaseRequest;
class BaseResponse;
}  // namespace ptt

namespace proto {

// Largest datagram sent (header and body) and received.
inline constexpr size_t kPttSendBufferSize = 8096;
inline constexpr size_t kPttReceiveBufferSize = 1024;
// Room for the server's dotted address and its terminator.
inline constexpr size_t kSignallingServerIpSize = 264;

// The signalling socket: opened by OpenPttSocket on the UI thread before the
// server lookup, closed by ClosePttSocket when the main dialog ends; -1 when
// there is none.
extern std::atomic<int> PttUdpSocket;
// The session key from the last ping reply that carried one; 0 = no session.
// Written by the receive thread and the shell's reset, read by every sender.
extern std::atomic<int32_t> CurrentSessionKey;

// The PTT server's dotted IPv4 address ("" until the lookup stored one).
std::string SignallingServerIp();
// Stores the address; refused (false, nothing changed) when the text would not
// fit kSignallingServerIpSize with its terminator.
bool SetSignallingServerIp(std::string_view ip);

// Creates PttUdpSocket (IPv4, datagram, non-blocking; bound by its first send)
// and answers it, or -1 after writing "socket error\n" to standard output. A
// socket it replaces is closed: call it only while no thread waits on it.
int OpenPttSocket();
// OpenPttSocket, answering 0.
int InitSignallingSocket();
// Closes PttUdpSocket (-1 afterwards). Wake and join its reader first.
void ClosePttSocket();
// Ties PttUdpSocket to the PTT server at ip on the settings' server port:
// datagrams from any other address or port are dropped by the system. False,
// the socket left as it was, when ip is not an IPv4 address or the system
// refuses. Call it while no thread waits on the socket.
bool ConnectPttSocket(const std::string& ip);
// Unties PttUdpSocket, so that the server probe hears the host it pings;
// the socket's port may change with it. Call it while no thread waits on it.
void DisconnectPttSocket();

// Sends the first `length` bytes of data on PttUdpSocket to ip:port. Answers
// -2 when the datagram was not sent whole: longer than kPttSendBufferSize,
// an address that does not parse as IPv4 (nothing is sent to it), or a count
// other than length from the system; 0 otherwise. The flag has no effect.
int SendPttDatagram(const void* data, const std::string& ip, uint16_t port, int length, int flag);

// Puts a PttHeader for `command` in front of body in `out` (cleared first).
// False, with `out` empty, when header and body exceed kPttSendBufferSize.
bool FramePttDatagram(std::string_view body, uint32_t command, ByteBuffer& out);

// Frames body under command and sends it to ip:port. Always answers 0, also
// when nothing was sent (a datagram too long for the send buffer is dropped).
int SendPttPacket(std::string_view body, uint32_t command, const std::string& ip, uint16_t port, int flag);

// The BaseRequest of every request: SessionKey the decimal CurrentSessionKey,
// Uin and DeviceID the uin, ClientVersion "test", DeviceType "5", no Scene.
void FillBaseRequest(uint32_t uin, ptt::BaseRequest& request);
// The BaseResponse of the console's own replies: Ret 0, ErrMsg "0".
void FillBaseResponse(uint32_t uin, ptt::BaseResponse& response);

// The serialized PingRequest for uin (replaces what *out held).
void BuildPingRequest(uint32_t uin, uint32_t unused, std::string* out);
// Pings the PTT server (SignallingServerIp) for uin.
void SendPing(uint32_t uin);
// Pings ip instead (the server probe).
void SendPingTo(uint32_t uin, const std::string& ip);
// Reads a ping reply body, parsed or not: Ret 1 stores the number at the
// start of ErrMsg's text in CurrentSessionKey (leading blanks and a sign
// allowed, 0 without digits, saturated to 32 bits); Ret -4 (logged in
// elsewhere) answers -4 and keeps the key; anything else answers 0.
int ParsePingResponse(std::string_view body);

enum class PttReceiveResult {
  kDatagram,      // a datagram from the expected sender is in `out`
  kTimeout,       // nothing from that sender within the wait
  kWaitError,     // the socket could not be waited on (missing or closed)
  kReceiveError,  // the receive failed (the server's port refused a tied
                  // socket's datagram), or the datagram exceeded 1024 bytes
  kWoken,         // the wake descriptor was signalled
};

// Waits up to `wait` for one datagram from host `from_ip` on PttUdpSocket and
// appends it to `out`. Datagrams from any other host are dropped and the wait
// goes on until its end; with a from_ip that is not an IPv4 address every
// datagram is dropped. A wake_fd >= 0 ends the wait when readable.
PttReceiveResult ReceivePttDatagram(const std::string& from_ip, std::chrono::milliseconds wait,
                                    ByteBuffer& out, int wake_fd = -1);
// The receive thread's read: ReceivePttDatagram from SignallingServerIp,
// and from the settings' server port only.
PttReceiveResult ReceiveFromPttServer(std::chrono::milliseconds wait, ByteBuffer& out, int wake_fd = -1);

}  // namespace proto
