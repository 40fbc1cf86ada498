/*
 * Builds and compares IPv4 peers kept in network byte order. A text that does not parse leaves the
 * family AF_UNSPEC, which SamePeer never matches.
 */
#include "media/transport/peer_address.h"

#include <arpa/inet.h>

namespace media {

sockaddr_in Ipv4Peer(uint32_t address, uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(address);
  return peer;
}

sockaddr_in ParsePeer(const char* dotted_address, uint16_t port) {
  sockaddr_in peer{};
  in_addr addr{};
  if (dotted_address != nullptr && inet_pton(AF_INET, dotted_address, &addr) == 1) {
    peer.sin_family = AF_INET;
    peer.sin_addr = addr;
  } else {
    peer.sin_family = AF_UNSPEC;
  }
  // The port is set even for an unparsed text, yet such a peer still matches nothing.
  peer.sin_port = htons(port);
  return peer;
}

bool SamePeer(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == AF_INET && b.sin_family == AF_INET && a.sin_addr.s_addr == b.sin_addr.s_addr &&
         a.sin_port == b.sin_port;
}

}  // namespace media
