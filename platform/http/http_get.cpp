#include "platform/http/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace http {
namespace {

std::mutex g_timeouts_mu;
HttpTimeouts g_timeouts;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool IsVerb(const std::string& verb) {
  return !verb.empty() && std::all_of(verb.begin(), verb.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

size_t AppendBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  // Appended by count: a zero byte inside the body is kept, not a terminator.
  static_cast<std::string*>(userdata)->append(ptr, size * nmemb);
  return size * nmemb;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Builds the URL. The host must name only a host: text such as "user@example"
// or "example/x" would otherwise change what is requested, or from whom.
bool BuildUrl(const std::string& host, int port, const std::string& object, std::string* url) {
  if (host.find_first_of("@/?#\\ ") != std::string::npos) return false;
  std::string text = "http://" + host + ":" + std::to_string(port);
  if (object.empty() || object.front() != '/') text += '/';
  text += object;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_USER, &part, 0) == CURLUE_OK) {
    curl_free(part);
    return false;
  }
  *url = text;
  return true;
}

}  // namespace

void SetHttpTimeouts(const HttpTimeouts& timeouts) {
  std::lock_guard<std::mutex> lock(g_timeouts_mu);
  g_timeouts = timeouts;
}

HttpTimeouts CurrentHttpTimeouts() {
  std::lock_guard<std::mutex> lock(g_timeouts_mu);
  return g_timeouts;
}

std::string HttpGet(const std::string& host, int port, const std::string& object,
                    const std::string& verb, const void* data, size_t data_length) {
  if (host.empty() || HasControlCharacter(host) || HasControlCharacter(object) || !IsVerb(verb)) return {};
  if (port < 1 || port > 65535) return {};
  InitCurlOnce();
  std::string url;
  if (!BuildUrl(host, port, object, &url)) return {};

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {};
  CURL* c = curl.get();
  const HttpTimeouts timeouts = CurrentHttpTimeouts();
  std::string body;

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kHttpAgentName);
  curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  // No byte for the read time-out ends the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   std::max<long>(1, static_cast<long>((timeouts.read.count() + 999) / 1000)));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // The reply must come from the server, never from a cache in between.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (data != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data_length));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  } else if (verb == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }

  // On a failure part way through, what was read so far is answered, as the
  // reading loop kept the pieces it had; a failure to connect leaves it empty.
  curl_easy_perform(c);
  return body;
}

}  // namespace http
