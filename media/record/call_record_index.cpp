#include "media/record/call_record_index.h"

#include <fcntl.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>

#include "media/record/record_writer.h"
#include "platform/json/outside_json.h"
#include "platform/sys/log.h"

namespace media {
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// How StyledWriter closes an array whose last element is an object at the
// first level, with nothing (no comment) after it; and an empty array.
constexpr std::string_view kLastEntryEnd = "\n   }\n]\n";
constexpr std::string_view kArrayEnd = "\n]\n";
constexpr std::string_view kEmptyArray = "[]\n";

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// false when there is no file to read (today an unreadable index counts as none).
bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream content;
  content << in.rdbuf();
  *text = content.str();
  return true;
}

// Parses an index's text. A file nested past the parser's depth limit is as
// unreadable as a cut-off one, not a reason to end the thread.
bool ParseIndexText(const std::string& content, Json::Value* root) { return json::ParseOutside(content, root); }

// Moves a damaged index out of the way so that what it held is not lost.
void KeepAside(const std::string& path, unsigned key) {
  std::string target = path + ".corrupt-" + std::to_string(key);
  for (int i = 1; FileExists(target) && i < 1000; ++i) target = path + ".corrupt-" + std::to_string(key) + "-" + std::to_string(i);
  std::rename(path.c_str(), target.c_str());
}

Json::Value EntryValue(const CallRecordEntry& e) {
  char key_text[16];
  std::snprintf(key_text, sizeof(key_text), "%u", e.key);
  Json::Value entry(Json::objectValue);
  entry["uin"] = Json::Value(static_cast<Json::Int64>(e.uin));
  entry["key"] = key_text;
  entry["filename"] = e.file_name;
  Json::Value called_list(Json::arrayValue);
  called_list.append(e.called);
  entry["called"] = called_list;
  return entry;
}

// The entries as StyledWriter lays them out as elements of the index's
// array, separated as it separates them. An element's text depends only on
// its depth: it is cut out of a one-element array.
std::string ElementsText(const std::vector<CallRecordEntry>& entries) {
  std::string out;
  Json::StyledWriter writer;
  for (const CallRecordEntry& e : entries) {
    Json::Value one(Json::arrayValue);
    one.append(EntryValue(e));
    const std::string text = writer.write(one);  // "[\n" element "\n]\n"
    if (!out.empty()) out += ",\n";
    out.append(text, 2, text.size() - 2 - kArrayEnd.size());
  }
  return out;
}

// The index text with entries added, as StyledWriter would write the whole
// array again; false when text does not end the way that allows it.
bool AppendEntries(const std::string& text, const std::vector<CallRecordEntry>& entries, std::string* out) {
  const bool empty = text == kEmptyArray;
  if (!empty && !text.ends_with(kLastEntryEnd)) return false;
  const std::string elements = ElementsText(entries);
  out->clear();
  out->reserve(text.size() + elements.size() + 8);
  if (empty) {
    out->append("[\n");
  } else {
    out->append(text, 0, text.size() - kArrayEnd.size());
    out->append(",\n");
  }
  out->append(elements);
  out->append(kArrayEnd);
  return true;
}

// The index read from what the file holds (exists: there is a file), with
// entries added: a file that is not an array is kept aside and replaced.
std::string ParsedWithEntries(const std::string& path, bool exists, const std::string& content,
                              const std::vector<CallRecordEntry>& entries) {
  Json::Value root(Json::arrayValue);
  if (exists) {
    const bool parsed = ParseIndexText(content, &root);
    const bool blank = content.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!blank && (!parsed || !(root.isArray() || root.isNull())))
      KeepAside(path, static_cast<unsigned>(std::time(nullptr)));
    if (!parsed || !root.isArray()) root = Json::Value(Json::arrayValue);
  }
  for (const CallRecordEntry& e : entries) root.append(EntryValue(e));
  return Json::StyledWriter().write(root);
}

#pragma GCC diagnostic pop

// Writes text to a temporary file beside path and renames it over path; the
// index keeps the permissions it had (0644 when it is new). 0, or the
// system's error.
int ReplaceFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return errno;
  struct stat old;
  ::fchmod(fd, ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 0777) : 0644);
  size_t done = 0;
  int error = 0;
  while (done < text.size() && error == 0) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      error = n == 0 ? ENOSPC : errno;
    }
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(tmp.c_str());
  return error;
}

}  // namespace

bool CallRecordIndex::Add(const std::string& index_path, CallRecordEntry entry) {
  std::lock_guard<std::mutex> hold(queue_mu_);
  queued_.emplace_back(index_path, std::move(entry));
  return queued_.size() == 1;
}

size_t CallRecordIndex::Unwritten() {
  size_t n = 0;
  {
    std::lock_guard<std::mutex> hold(queue_mu_);
    n = queued_.size();
  }
  std::lock_guard<std::mutex> hold(write_mu_);
  for (const auto& [path, index] : indexes_) n += index.unwritten.size();
  return n;
}

void CallRecordIndex::WritePending() {
  std::lock_guard<std::mutex> hold(write_mu_);
  std::vector<std::pair<std::string, CallRecordEntry>> taken;
  {
    std::lock_guard<std::mutex> queue(queue_mu_);
    taken.swap(queued_);
  }
  for (auto& [path, entry] : taken) indexes_[path].unwritten.push_back(std::move(entry));
  for (auto& [path, index] : indexes_) {
    if (!index.unwritten.empty()) Rewrite(path, index);
  }
}

void CallRecordIndex::Rewrite(const std::string& path, Index& index) {
  std::string content;
  const bool exists = ReadText(path, &content);
  std::string text;
  // The index as last written: the entries go on its end. Anything else
  // (first sight, changed by someone, layout not the writer's own end) is
  // parsed again.
  const bool known = exists && !index.text.empty() && content == index.text;
  if (!known || !AppendEntries(index.text, index.unwritten, &text))
    text = ParsedWithEntries(path, exists, content, index.unwritten);
  content.clear();
  content.shrink_to_fit();
  if (const int error = ReplaceFile(path, text); error != 0) {
    if (!std::exchange(index.failure_logged, true))
      sys::Log(sys::LogLevel::Error, "record", "recordings index %s could not be written (%zu entries wait): %s",
               path.c_str(), index.unwritten.size(), std::strerror(error));
    return;
  }
  index.text = std::move(text);
  index.unwritten.clear();
  index.failure_logged = false;
}

int WriteCallRecordJson(const std::string& index_path, const std::string& file_name, int64_t uin,
                        const std::string& called) {
  CallRecordEntry entry;
  entry.file_name = file_name;
  entry.uin = uin;
  entry.called = called;
  entry.key = static_cast<uint32_t>(std::time(nullptr));
  RecordWriter::Instance().AddIndexEntry(index_path, std::move(entry));
  return 0;
}

}  // namespace media
