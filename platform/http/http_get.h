// HTTP requests over libcurl: one request and the body of its reply, or one
// download into a file, and the removal of what a download cut short by the
// end of its process left behind.
//
// Used by the server lookup of the signalling client, the console shell's
// login request and the recording downloads. Every call carries its own
// limits, chosen by the caller: an overall deadline and a cap on the body, so
// that neither a slow server nor a huge reply can hold or flood the caller.
// Within the deadline the process-wide connect and read time-outs apply too.
// Blocks the calling thread; safe to call on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace http {

struct HttpTimeouts {
  // Time allowed to establish the connection.
  std::chrono::milliseconds connect{10000};
  // The transfer is given up when no byte arrived for this long.
  std::chrono::milliseconds read{30000};
};

// Process-wide time-outs of every request; set them before the requests that
// should use them (tests shorten them).
void SetHttpTimeouts(const HttpTimeouts& timeouts);
HttpTimeouts CurrentHttpTimeouts();

// What one call may take.
struct HttpLimits {
  // The whole call, from resolving the host to the body's last byte.
  std::chrono::milliseconds deadline;
  // A longer reply body fails the call.
  size_t max_body_bytes;
};

// The agent name every request carries.
inline constexpr const char* kHttpAgentName = "User -Agent";

enum class HttpFailure : uint8_t {
  kNone,      // the reply arrived whole
  kRefused,   // the request was not made: its host, object, verb, port or URL is not acceptable
  kConnect,   // the host could not be resolved or connected to
  kStalled,   // no byte arrived for the read time-out
  kDeadline,  // the call's deadline passed
  kTooLarge,  // the body is longer than the call's cap
  kTransfer,  // any other failure to send or receive
  kStatus,    // (downloads) the final reply's status was not 200
  kFile,      // (downloads) the local file could not be written
};

// A short English phrase for logs and messages ("timed out", ...).
const char* DescribeHttpFailure(HttpFailure failure);

struct HttpReply {
  HttpFailure failure = HttpFailure::kRefused;
  int status = 0;    // status of the final reply; 0 when none arrived
  std::string body;  // what was received of the body (HttpFetch only)
  bool ok() const { return failure == HttpFailure::kNone; }
};

// Sends `verb` for `object` (path and query, e.g. "/phpapi/cGetserverIp.php")
// to host:port over plain HTTP, with `data_length` bytes of `data` as the
// request body when data is given. The reply's status and body come back
// whatever the status (an error page is a body like any other); bodies are
// kept byte for byte. A body over the cap is not kept (failure kTooLarge,
// empty body); after another failure part way through, what was read so far
// is kept. The request is refused (kRefused, nothing sent) for a host, object
// or verb holding control characters, a host that is not just a host name or
// address (no user, password or path), or a port outside 1..65535. Redirects
// are followed over http and https only; no credentials are ever sent;
// proxies come from the environment.
HttpReply HttpFetch(const std::string& host, int port, const std::string& object, const std::string& verb,
                    const HttpLimits& limits, const void* data = nullptr, size_t data_length = 0);

// HttpFetch's body alone: empty text when the request could not be made,
// when nothing arrived, or when the body was over the cap.
std::string HttpGet(const std::string& host, int port, const std::string& object, const std::string& verb,
                    const HttpLimits& limits, const void* data = nullptr, size_t data_length = 0);

// The calls that make a downloaded file durable, in the order a download
// makes them: sync_file on the temporary file once the whole body is in it,
// before it is renamed to the target, then sync_folder on the target's folder
// after the rename. Each answers 0, or -1 with errno set, as fsync does.
// Tests replace them to see when they come or to make one fail.
struct DownloadFileCalls {
  std::function<int(int fd)> sync_file;
  std::function<int(int folder_fd)> sync_folder;
};
// Both are fsync.
const DownloadFileCalls& SystemDownloadFileCalls();

// Fetches `url` (http:// or https:// only; user name and password in it are
// dropped, never sent) into the file `target`. The body is written to a new
// temporary file beside target, named ".download-" and six letters or digits
// (see IsDownloadTempName), and renamed over target only when the final reply
// has status 200 and its body arrived whole within the limits and reached the
// disk (sync_file); on any failure the temporary file is removed and target
// is left as it was, so that a file under target's name is always whole, even
// after a power loss. A failure to sync the folder after the rename is not a
// failure: the file is whole, and at worst the rename is lost. While the
// download runs, its process holds an exclusive flock on the temporary file,
// which is how RemoveLeftoverDownloads tells it from a leftover. The reply's
// body is not kept in memory (HttpReply::body stays empty).
HttpReply HttpDownloadToFile(const std::string& url, const std::filesystem::path& target, const HttpLimits& limits,
                             const DownloadFileCalls& calls = SystemDownloadFileCalls());

// True for a name HttpDownloadToFile gives its temporary files: ".download-"
// and exactly six ASCII letters or digits.
bool IsDownloadTempName(const std::string& name);

// Removes from `folder` (not its subfolders) the temporary files of downloads
// whose process ended before they did (killed, crashed, the power lost): the
// regular files of an IsDownloadTempName name that no process holds the lock
// of. A download still running, in this process or in another (a console
// still ending beside the one starting), holds its lock and is left alone, as
// are links, folders and every other name. Answers how many were removed; a
// missing or unreadable folder removes none. Safe beside running downloads.
size_t RemoveLeftoverDownloads(const std::filesystem::path& folder);

}  // namespace http
