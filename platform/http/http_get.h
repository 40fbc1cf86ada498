// One HTTP request and the body of its reply, over libcurl.
//
// Used by the server lookup of the signalling client and by the console
// shell's login request. Blocks the calling thread for at most the connect
// time-out plus the read time-out per stall; safe to call on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace http {

struct HttpTimeouts {
  // Time allowed to establish the connection.
  std::chrono::milliseconds connect{10000};
  // The transfer is given up when no byte arrived for this long.
  std::chrono::milliseconds read{30000};
};

// Process-wide time-outs of HttpGet; set them before the requests that should
// use them (tests shorten them).
void SetHttpTimeouts(const HttpTimeouts& timeouts);
HttpTimeouts CurrentHttpTimeouts();

// The agent name every request carries.
inline constexpr const char* kHttpAgentName = "User -Agent";

// Sends `verb` for `object` (path and query, e.g. "/phpapi/cGetserverIp.php")
// to host:port over plain HTTP, with `data_length` bytes of `data` as the
// request body when data is given, and answers the reply's body byte for byte,
// whatever the HTTP status (an error page is answered like any other body).
// Answers empty text when the request could not be made: a host, object or
// verb holding control characters, a host that is not just a host name or
// address (no user, password or path), a port outside 1..65535, or any
// failure to connect, send or read. Redirects are followed over http and https
// only; no credentials are ever sent; proxies come from the environment.
std::string HttpGet(const std::string& host, int port, const std::string& object,
                    const std::string& verb, const void* data = nullptr, size_t data_length = 0);

}  // namespace http
