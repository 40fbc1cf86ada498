/*
 * The constructor binds a loopback listening socket on a port the kernel picks and starts Serve on
 * its own thread. Serve accepts one connection at a time, wraps it in a ScriptedConnection, runs
 * the script, then closes it. The eventfd stop_fd_ is shared with every connection; once the
 * destructor writes it, it stays readable because nothing reads it, so every poll on it, in Serve
 * or in a script, returns at once.
 */
#include "tests/support/scripted_http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/wait_until.h"

namespace testing_support {

bool ScriptedConnection::ReadRequest() {
  std::string head;
  char buf[1024];
  // Reads until the blank line that ends the head; bytes that arrive with it, such as a body, are
  // read and dropped. A poll that times out after kPatience, fails, or sees stop ends the read
  // with false.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int patience_ms = static_cast<int>(std::chrono::milliseconds(kPatience).count());
    if (::poll(fds, 2, patience_ms) <= 0 || (fds[1].revents & POLLIN) != 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A receive cut by a signal is retried; 0 (client closed) or any other error ends with false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool ScriptedConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed client fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ScriptedConnection::ClientGone(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  // A poll that times out means the client is still connected.
  if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return false;
  if ((fds[1].revents & POLLIN) != 0) return true;
  char c;
  // Peeking leaves pending data in place: 0 bytes means the client closed, an error counts as
  // gone, and a waiting byte means it is still there.
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

ScriptedHttpPeer::ScriptedHttpPeer(Script script) : script_(std::move(script)) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (stop_fd_ < 0 || listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;  // port() stays 0; the test's request then fails to connect
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts only after setup succeeded, which is why the destructor joins only when it
  // is joinable.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedHttpPeer::~ScriptedHttpPeer() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void ScriptedHttpPeer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // Waits without limit; after an interrupted poll every revents is still 0, so the loop simply
    // polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the script runs, so connections() includes one still being served.
    ++connections_;
    ScriptedConnection connection(fd, stop_fd_);
    // The script runs on the peer's thread; until it returns, later connections wait in the listen
    // backlog of 8.
    script_(connection);
    ::close(fd);
  }
}

}  // namespace testing_support
