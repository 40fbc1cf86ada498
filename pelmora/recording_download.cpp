// Recording downloads into the user's "download" folder.
#include <system_error>

#include "pelmora/shell_support.h"
#include "platform/sys/text_convert.h"

namespace pelmora {
namespace {

// A name that stays inside the folder it is joined to, and that a log line or
// a file listing shows as it is.
template <typename Char>
bool PlainName(std::basic_string_view<Char> name) {
  if (name.empty()) return false;
  if (name.size() <= 2 && name.find_first_not_of(Char('.')) == std::basic_string_view<Char>::npos) return false;
  for (Char c : name) {
    const auto u = static_cast<uint32_t>(static_cast<std::make_unsigned_t<Char>>(c));
    if (u < 0x20 || u == 0x7f || c == Char('/') || c == Char('\\')) return false;
  }
  return true;
}

}  // namespace

bool IsPlainFileName(std::wstring_view name) { return PlainName(name); }

std::optional<std::string> PlainFileNameOfUrl(std::string_view url) {
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  // After "scheme://" the first segment is the server, never a file name.
  const size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const size_t path_start = url.find('/', scheme_end + 3);
    if (path_start == std::string_view::npos) return std::nullopt;
    url = url.substr(path_start);
  }
  const size_t slash = url.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (!PlainName(name)) return std::nullopt;
  return std::string(name);
}

DownloadOutcome DownloadRecording(const std::string& url, const std::wstring& directory, size_t limit_bytes,
                                  std::chrono::milliseconds deadline) {
  DownloadOutcome outcome;
  if (url.empty() || directory.empty()) {
    outcome.error = "no recording address or no folder";
    return outcome;
  }
  const std::optional<std::string> name = PlainFileNameOfUrl(url);
  if (!name) {
    outcome.error = "the recording address names no plain file";
    return outcome;
  }
  const std::filesystem::path path = std::filesystem::path(sys::WideToUtf8(directory)) / *name;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (std::filesystem::is_regular_file(status)) {
    // Fetched before: kept files are used again without the network.
    outcome.path = sys::Utf8ToWide(path.string());
    return outcome;
  }
  if (std::filesystem::exists(status)) {
    outcome.error = "something that is not a file is in the way of the recording";
    return outcome;
  }
  const http::HttpReply reply = http::HttpDownloadToFile(url, path, {deadline, limit_bytes});
  if (!reply.ok()) {
    outcome.error = std::string("recording download failed: ") + http::DescribeHttpFailure(reply.failure);
    if (reply.status != 0) outcome.error += " (HTTP status " + std::to_string(reply.status) + ")";
    return outcome;
  }
  outcome.path = sys::Utf8ToWide(path.string());
  return outcome;
}

}  // namespace pelmora
