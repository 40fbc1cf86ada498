#include "platform/http/http_get.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/sys/shared_files.h"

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

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Where the body of one transfer goes: into memory or into an open file,
// never beyond the cap.
struct BodySink {
  CURL* curl = nullptr;
  size_t cap = 0;
  size_t received = 0;
  std::string* memory = nullptr;
  int fd = -1;
  bool require_200 = false;
  bool too_large = false;
  bool wrong_status = false;
  bool file_error = false;
};

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  const size_t n = size * nmemb;
  if (sink->require_200) {
    // The body of any other status (an error page) must never land in the file.
    long code = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      sink->wrong_status = true;
      return 0;
    }
  }
  if (n > sink->cap - sink->received) {
    sink->too_large = true;
    return 0;
  }
  sink->received += n;
  if (sink->memory != nullptr) {
    // Appended by count: a zero byte inside the body is kept, not a terminator.
    sink->memory->append(ptr, n);
  } else if (!WriteAll(sink->fd, ptr, n)) {
    sink->file_error = true;
    return 0;
  }
  return n;
}

// Builds the URL. The host must name only a host: text such as "user@example"
// or "example/x" would otherwise change what is requested, or from whom.
bool BuildUrl(const std::string& host, int port, const std::string& object, std::string* url) {
  if (host.find_first_of("@/?#\\ ") != std::string::npos) return false;
  std::string text = "http://" + host + ":" + std::to_string(port);
  if (object.empty() || object.front() != '/') text += '/';
  text += object;
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_USER, &part, 0) == CURLUE_OK) {
    curl_free(part);
    return false;
  }
  *url = text;
  return true;
}

// Parses a download URL: http or https with a host; any user name, password
// or login options in it are dropped.
UrlHandle ParseDownloadUrl(const std::string& url) {
  if (url.empty() || HasControlCharacter(url)) return nullptr;
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return nullptr;
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return nullptr;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return nullptr;
  const bool has_host = host[0] != '\0';
  curl_free(host);
  if (!has_host) return nullptr;
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  return u;
}

// The options every transfer shares; the URL, the verb and the sink are set
// by the caller.
void SetCommonOptions(CURL* c, const HttpLimits& limits, BodySink* sink, curl_slist* headers) {
  const HttpTimeouts timeouts = CurrentHttpTimeouts();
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
  // A trickle that never stalls still ends at the deadline (0 would mean none).
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(limits.deadline.count())));
  // A body announced as too long is refused before it is read; one of unknown
  // length is stopped by the sink at the cap.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<size_t>(limits.max_body_bytes, INT64_MAX)));
  sink->curl = c;
  sink->cap = limits.max_body_bytes;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, sink);
  // The reply must come from the server, never from a cache in between.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
}

HttpReply Perform(CURL* c, const HttpLimits& limits, const BodySink& sink) {
  const auto start = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(c);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  HttpReply reply;
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  reply.status = static_cast<int>(code);
  switch (rc) {
    case CURLE_OK:
      reply.failure = HttpFailure::kNone;
      break;
    case CURLE_WRITE_ERROR:
      reply.failure = sink.too_large      ? HttpFailure::kTooLarge
                      : sink.wrong_status ? HttpFailure::kStatus
                      : sink.file_error   ? HttpFailure::kFile
                                          : HttpFailure::kTransfer;
      break;
    case CURLE_FILESIZE_EXCEEDED:
      reply.failure = HttpFailure::kTooLarge;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      reply.failure = HttpFailure::kConnect;
      break;
    case CURLE_OPERATION_TIMEDOUT: {
      // One code for the deadline, the connect time-out and a stall.
      curl_off_t connect_time = 0;
      curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_time);
      // libcurl may end a hair before the deadline by our clock.
      const auto slack = std::min<std::chrono::milliseconds>(limits.deadline / 10, std::chrono::milliseconds(100));
      if (elapsed + slack >= limits.deadline) {
        reply.failure = HttpFailure::kDeadline;
      } else if (connect_time == 0) {
        reply.failure = HttpFailure::kConnect;
      } else {
        reply.failure = HttpFailure::kStalled;
      }
      break;
    }
    default:
      reply.failure = HttpFailure::kTransfer;
      break;
  }
  return reply;
}

// The temporary file of a download: its name is kTempPrefix and the six
// letters or digits mkostemp picks.
constexpr std::string_view kTempPrefix = ".download-";
constexpr size_t kTempRandomLength = 6;

// Removes the temporary file unless it was handed over; closing it lets go of
// its lock.
struct TempFile {
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
  }
};

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `path` still names the file open as fd.
bool StillNamed(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && SameFile(opened, named);
}

enum class TempLock : uint8_t { kHeld, kTaken, kUnsupported };

// Locks a new temporary file. A sweep at start may have taken it between its
// creation and this lock (kTaken): the sweep removes it, or already has.
TempLock LockNewTemp(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? TempLock::kTaken : TempLock::kUnsupported;
  return StillNamed(fd, path) ? TempLock::kHeld : TempLock::kTaken;
}

// Creates the temporary file in `dir` and takes its lock, so that a sweep in
// this or another process leaves it alone. On a file system without flock the
// file goes unlocked: no sweep can lock it either, so none removes it.
bool CreateTemp(const std::filesystem::path& dir, TempFile* temp) {
  // Each lost race needs a sweep to meet this very file; a few tries are many.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = (dir / (std::string(kTempPrefix) + std::string(kTempRandomLength, 'X'))).string();
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return false;
    if (LockNewTemp(fd, path) != TempLock::kTaken) {
      temp->fd = fd;
      temp->path = std::move(path);
      return true;
    }
    ::close(fd);
  }
  return false;
}

// Removes the temporary file at `path` when no running download holds it.
// Opened without following a link and without blocking on a pipe; removed
// only while locked here and still under its name, so a download that took
// its lock first, or a file that took the name meanwhile, stays.
bool RemoveIfAbandoned(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened {};
  bool removed = false;
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      StillNamed(fd, path.string())) {
    removed = ::unlink(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

}  // namespace

const DownloadFileCalls& SystemDownloadFileCalls() {
  static const DownloadFileCalls calls{[](int fd) { return ::fsync(fd); }, [](int fd) { return ::fsync(fd); }};
  return calls;
}

bool IsDownloadTempName(const std::string& name) {
  if (name.size() != kTempPrefix.size() + kTempRandomLength || name.compare(0, kTempPrefix.size(), kTempPrefix) != 0) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kTempPrefix.size()), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

size_t RemoveLeftoverDownloads(const std::filesystem::path& folder) {
  size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsDownloadTempName(it->path().filename().string()) && RemoveIfAbandoned(it->path())) ++removed;
  }
  return removed;
}

void SetHttpTimeouts(const HttpTimeouts& timeouts) {
  std::lock_guard<std::mutex> lock(g_timeouts_mu);
  g_timeouts = timeouts;
}

HttpTimeouts CurrentHttpTimeouts() {
  std::lock_guard<std::mutex> lock(g_timeouts_mu);
  return g_timeouts;
}

const char* DescribeHttpFailure(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::kNone: return "no failure";
    case HttpFailure::kRefused: return "the address is not acceptable";
    case HttpFailure::kConnect: return "could not connect";
    case HttpFailure::kStalled: return "stopped answering";
    case HttpFailure::kDeadline: return "timed out";
    case HttpFailure::kTooLarge: return "the reply is too large";
    case HttpFailure::kTransfer: return "the transfer failed";
    case HttpFailure::kStatus: return "the server did not answer with the file";
    case HttpFailure::kFile: return "the file could not be written";
  }
  return "unknown failure";
}

HttpReply HttpFetch(const std::string& host, int port, const std::string& object, const std::string& verb,
                    const HttpLimits& limits, const void* data, size_t data_length) {
  HttpReply refused;
  if (host.empty() || HasControlCharacter(host) || HasControlCharacter(object) || !IsVerb(verb)) return refused;
  if (port < 1 || port > 65535) return refused;
  InitCurlOnce();
  std::string url;
  if (!BuildUrl(host, port, object, &url)) return refused;

  CurlHandle curl(curl_easy_init());
  if (!curl) return refused;
  CURL* c = curl.get();
  std::string body;
  BodySink sink;
  sink.memory = &body;
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
  SetCommonOptions(c, limits, &sink, headers.get());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());

  if (data != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data_length));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  } else if (verb == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }

  HttpReply reply = Perform(c, limits, sink);
  // A body cut at the cap is not the reply's body; after other failures what
  // was read so far is kept, as the reading loop kept the pieces it had.
  if (reply.failure != HttpFailure::kTooLarge) reply.body = std::move(body);
  return reply;
}

std::string HttpGet(const std::string& host, int port, const std::string& object, const std::string& verb,
                    const HttpLimits& limits, const void* data, size_t data_length) {
  return HttpFetch(host, port, object, verb, limits, data, data_length).body;
}

HttpReply HttpDownloadToFile(const std::string& url, const std::filesystem::path& target, const HttpLimits& limits,
                             const DownloadFileCalls& calls) {
  HttpReply reply;
  InitCurlOnce();
  UrlHandle u = ParseDownloadUrl(url);
  if (!u || target.filename().empty()) return reply;

  // The temporary file lives beside the target, so that the rename is atomic
  // and a reader never sees a half-written recording under its real name.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  TempFile temp;
  if (!CreateTemp(dir, &temp)) {
    reply.failure = HttpFailure::kFile;
    return reply;
  }

  CurlHandle curl(curl_easy_init());
  if (!curl) return reply;
  CURL* c = curl.get();
  BodySink sink;
  sink.fd = temp.fd;
  sink.require_200 = true;
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
  SetCommonOptions(c, limits, &sink, headers.get());
  curl_easy_setopt(c, CURLOPT_CURLU, u.get());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);

  reply = Perform(c, limits, sink);
  if (reply.ok() && reply.status != 200) reply.failure = HttpFailure::kStatus;  // e.g. an empty 204
  if (!reply.ok()) return reply;

  // An existing file counts as downloaded and is never fetched again, so the
  // body must be on the disk before it takes the name: after a power loss the
  // name may otherwise stand for an empty or cut file. The lock is kept until
  // the rename is done, so that no sweep removes the file in between.
  if (calls.sync_file(temp.fd) != 0 || ::rename(temp.path.c_str(), target.c_str()) != 0) {
    reply.failure = HttpFailure::kFile;
    return reply;
  }
  temp.path.clear();
  sys::SyncFolder(dir, calls.sync_folder);
  return reply;
}

}  // namespace http
