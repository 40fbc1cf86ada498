/*
 * Runs the HTTP server. Start binds and listens, then one thread in Serve accepts connections one
 * at a time. ServeConnection reads a whole request within a deadline, parses it, records it and
 * looks up its handler by exact path. It then writes one reply with Content-Length and Connection:
 * close, and the socket is closed. Handlers and the request record share mu_. Stop sets stop_ and
 * signals wake_ so the accept wait ends at once.
 */
#include "tools/sim/http_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/sys/udp_socket.h"

namespace sim {
namespace {

// A request still unfinished past 1 MiB is refused with 400.
constexpr size_t kMaxRequestBytes = 1 << 20;
// One budget for reading the whole request, not for each read; a slow client can hold the single
// serving thread this long.
constexpr int kConnectionTimeoutMs = 5000;

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE; a short send goes on from
// where it stopped, and EINTR retries.
bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the header end and the announced body have arrived.
bool ReadRequest(int fd, std::string* raw, size_t* header_end) {
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectionTimeoutMs);
  size_t need = std::string::npos;
  for (;;) {
    if (*header_end == std::string::npos) {
      size_t pos = raw->find("\r\n\r\n");
      if (pos != std::string::npos) {
        *header_end = pos + 4;
        // need starts at the header end and grows by Content-Length; e.g. a 120-byte head with
        // Content-Length: 30 is complete at 150 bytes.
        need = *header_end;
        std::string head = raw->substr(0, pos);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        size_t cl = head.find("\r\ncontent-length:");
        // 17 is the length of "\r\ncontent-length:"; the leading CRLF means only a header line in
        // the lowered head can match.
        if (cl != std::string::npos) need += std::strtoul(head.c_str() + cl + 17, nullptr, 10);
      }
    }
    // Until a blank line arrives need stays unset, so such a request ends only by the size cap or
    // the deadline.
    if (need != std::string::npos && raw->size() >= need) return true;
    if (raw->size() > kMaxRequestBytes) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    raw->append(buf, static_cast<size_t>(n));
  }
}

bool ParseRequest(const std::string& raw, size_t header_end, HttpRequest* req) {
  size_t line_end = raw.find("\r\n");
  std::string line = raw.substr(0, line_end);
  size_t s1 = line.find(' ');
  size_t s2 = line.rfind(' ');
  // The method is what comes before the first space and the target what lies between it and the
  // last space; a line with a single space is refused.
  if (s1 == std::string::npos || s2 == s1) return false;
  req->method = line.substr(0, s1);
  req->target = line.substr(s1 + 1, s2 - s1 - 1);
  req->path = req->target.substr(0, req->target.find('?'));
  size_t pos = line_end + 2;
  // Walks the header lines up to the blank line; lines without a colon are skipped, and a repeated
  // header keeps its last value.
  while (pos < header_end - 2) {
    size_t end = raw.find("\r\n", pos);
    std::string h = raw.substr(pos, end - pos);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      size_t v = h.find_first_not_of(' ', colon + 1);
      req->headers[name] = v == std::string::npos ? "" : h.substr(v);
    }
    pos = end + 2;
  }
  req->body = raw.substr(header_end);
  return true;
}

}  // namespace

HttpServer::HttpServer(Options options) : options_(std::move(options)) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[path] = std::move(handler);
}

bool HttpServer::Start() {
  // A running server is left as it is, and Start returns true again.
  if (thread_.joinable()) return true;
  sockaddr_in addr{};
  if (!sys::MakeIpv4Address(options_.bind_ip, options_.port, &addr)) return false;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stop_ = false;
  // A stop signal left by an earlier run would end every wait of this one.
  wake_.Wait(std::chrono::milliseconds(0));
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void HttpServer::Stop() {
  if (thread_.joinable()) {
    stop_ = true;
    wake_.Set();
    thread_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::vector<HttpRequest>(requests_.begin(), requests_.end());
}

void HttpServer::Serve() {
  while (!stop_) {
    // The one-second wait, also ended by wake_, lets the loop see stop_; a timeout just loops.
    if (sys::WaitReadable(listen_fd_, std::chrono::milliseconds(1000), wake_.Fd()) != sys::WaitResult::kReadable) {
      continue;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one after another on this thread, so a handler that blocks holds up
    // every other request.
    ServeConnection(fd);
    ::close(fd);
  }
}

void HttpServer::ServeConnection(int fd) {
  std::string raw;
  size_t header_end = std::string::npos;
  HttpRequest req;
  HttpResponse rep;
  if (!ReadRequest(fd, &raw, &header_end) || !ParseRequest(raw, header_end, &req)) {
    rep.status = 400;
    rep.body = "<html><body>Bad Request</body></html>";
  } else {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only the latest kKeptRequests are kept; the oldest goes first.
      if (requests_.size() >= kKeptRequests) requests_.pop_front();
      requests_.push_back(req);
      auto it = handlers_.find(req.path);
      if (it != handlers_.end()) handler = it->second;
    }
    // The handler is copied out and runs without mu_, so it may itself call Handle or Requests.
    if (handler) {
      rep = handler(req);
    } else {
      rep.status = 404;
      rep.body = "<html><head><title>404 Not Found</title></head><body>Not Found</body></html>";
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " " + ReasonPhrase(rep.status) + "\r\n";
  out += "Content-Type: " + rep.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n";
  for (const auto& [name, value] : rep.headers) out += name + ": " + value + "\r\n";
  out += "Connection: close\r\n\r\n";
  // A HEAD reply leaves out the body but keeps its Content-Length; the 400 path has an empty
  // method and so sends its body.
  if (req.method != "HEAD") out += rep.body;
  SendAll(fd, out);
}

}  // namespace sim
