// UDP datagram sockets over POSIX, in the shape the signalling client and the
// local peers use them: one non-blocking IPv4 socket, a poll-based wait that
// can be woken from another thread, and whole-datagram send and receive.
//
// Plain functions over a socket descriptor; whoever opens a socket closes it.
// Every function may be called on any thread; a descriptor may be sent on from
// several threads at once (one datagram per call) while one thread receives.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sys {

// An IPv4 datagram socket in non-blocking mode, not bound; -1 on failure.
int OpenUdpSocket();
// Binds fd to ip:port (port 0 picks a free one); false on failure.
bool BindUdpSocket(int fd, const std::string& ip, uint16_t port);
// The local port fd is bound to (0 when it is not bound or on error).
uint16_t LocalPort(int fd);
// Closes fd when it is a descriptor (>= 0).
void CloseSocket(int fd);
// Ties fd to peer: from then on the system hands fd only datagrams from
// peer's address and port and drops every other sender's before they take
// room in the receive buffer. A refusal by the peer (nothing listens on its
// port) is then reported by the next receive (kError) or send (which
// SendDatagram absorbs). An unbound fd is bound to a free port. fd may be
// tied again to another peer. False on failure.
bool ConnectUdpSocket(int fd, const sockaddr_in& peer);
// Unties fd, so that every sender is heard again. A port the system chose
// for fd is given up with the tie; the next send picks a new one.
bool DisconnectUdpSocket(int fd);

enum class WaitResult {
  kReadable,  // a datagram can be read without blocking
  kTimeout,   // nothing arrived within the wait
  kError,     // the socket is not usable (not open, closed, poll failed)
  kWoken,     // wake_fd became readable first (see AutoResetEvent::Fd)
};

// Waits until fd is readable, at most `wait`. A wake_fd >= 0 is watched too,
// so that another thread can end the wait (closing fd would not wake it).
WaitResult WaitReadable(int fd, std::chrono::milliseconds wait, int wake_fd = -1);

// Sends one datagram to `to`; answers the count the system took, or -1.
// A refusal left over from an earlier datagram of a tied socket does not
// cost this one.
long SendDatagram(int fd, const void* data, size_t length, const sockaddr_in& to);

enum class ReceiveStatus {
  kOk,          // one whole datagram was read
  kWouldBlock,  // nothing was waiting
  kOversized,   // the datagram was longer than the buffer; it is lost
  kError,       // the system reported an error
};

// Receives one datagram into buf (capacity cap) without blocking; *length is
// its size. A datagram longer than cap is an error (kOversized), never a
// cut-off body; `from` receives the sender's address for kOk and kOversized.
ReceiveStatus ReceiveDatagram(int fd, void* buf, size_t cap, size_t* length, sockaddr_in* from);

// Reads dotted IPv4 text the way the classic address parser does: the
// shorthand forms ("127.1") and trailing white space ("1.2.3.4\r\n") are
// accepted, anything else (empty text included) is refused.
bool ParseIpv4(std::string_view text, in_addr* out);
// ip:port as a socket address; false when ip does not parse.
bool MakeIpv4Address(std::string_view ip, uint16_t port, sockaddr_in* out);
// Dotted form of an address ("127.0.0.1").
std::string FormatIpv4(const in_addr& addr);

}  // namespace sys
