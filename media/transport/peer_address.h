// The IPv4 address and port of a media peer (a server, or a queue's sender)
// as the engine keeps it: a sockaddr_in in network order, family AF_INET when
// it names a peer and AF_UNSPEC when its text did not parse (such a peer is
// never sent to nor matched). The one place where dotted text becomes an
// address. Plain functions of their arguments; any thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace media {

// address and port in host byte order.
sockaddr_in Ipv4Peer(uint32_t address, uint16_t port);
// Dotted-quad text ("192.0.2.1") and a port in host byte order. Strict
// (inet_pton): an empty, malformed or padded text, or null, is no address;
// it must never become the broadcast address as inet_addr would make it.
sockaddr_in ParsePeer(const char* dotted_address, uint16_t port);
// Both name a peer (AF_INET) and it is the same address and port.
bool SamePeer(const sockaddr_in& a, const sockaddr_in& b);
// The peer as one number (address and port as on the wire), for lookups.
inline uint64_t PeerKey(const sockaddr_in& a) { return (uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port; }

}  // namespace media
