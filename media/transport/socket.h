// Socket: one IPv4 socket of the sockets layer, closed with the object.
#pragma once

#include <netinet/in.h>

namespace media {

inline constexpr int kErrSocketInvalid = -18801;
inline constexpr int kErrSocketOption = -18802;
inline constexpr int kErrSocketBind = -18804;

class Socket {
 public:
  // Creates an IPv4 socket of type (SOCK_DGRAM here); on failure the handle
  // stays invalid.
  explicit Socket(int type);
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int Bind(const sockaddr_in& address);
  int SetReuseAddress(bool on);
  bool IsValid() const { return handle_ >= 0; }
  bool IsBound() const { return bound_ != 0; }
  int Handle() const { return handle_; }
  int Type() const { return type_; }

 private:
  int handle_ = -1;
  int type_;
  int bound_ = 0;
};

}  // namespace media
