// A small HTTP/1.1 server for the local peers: exact-path handlers, one
// request per connection (the reply closes it), served on one thread of its
// own. Enough for the console's plain GET requests; not a general server.
//
// Handlers run on the server's thread; every public method may be called
// from any thread. Requests are recorded for tests, the latest 10000 (a
// long-running demo whose page polls must not grow without end).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sys/auto_reset_event.h"

namespace sim {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
};

class HttpServer {
 public:
  struct Options {
    std::string bind_ip = "127.0.0.1";
    uint16_t port = 80;  // 0 picks a free port
  };
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves `path` (exact match, query ignored) with handler; replaces an
  // earlier handler of the same path. Paths without a handler answer 404.
  void Handle(const std::string& path, Handler handler);

  bool Start();
  void Stop();
  uint16_t port() const { return port_; }
  const std::string& ip() const { return options_.bind_ip; }

  std::vector<HttpRequest> Requests() const;
  static constexpr size_t kKeptRequests = 10000;

 private:
  void Serve();
  void ServeConnection(int fd);

  Options options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  sys::AutoResetEvent wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::deque<HttpRequest> requests_;
};

}  // namespace sim
