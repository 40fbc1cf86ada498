/*
 * Wraps one IPv4 socket descriptor that is opened by the constructor and closed by the destructor;
 * Bind and SetReuseAddress answer 0 or a negative kErrSocket code and refuse an invalid handle.
 */
#include "media/transport/socket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace media {

Socket::Socket(int type) : type_(type) { handle_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }

Socket::~Socket() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

int Socket::Bind(const sockaddr_in& address) {
  if (handle_ < 0) return kErrSocketInvalid;
  if (::bind(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // A failed bind clears the bound flag, so IsBound reflects only the latest attempt.
    bound_ = 0;
    return kErrSocketBind;
  }
  bound_ = 1;
  return 0;
}

int Socket::SetReuseAddress(bool on) {
  if (handle_ < 0) return kErrSocketInvalid;
  int v = on ? 1 : 0;
  if (::setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &v, sizeof(v)) != 0) return kErrSocketOption;
  return 0;
}

}  // namespace media
