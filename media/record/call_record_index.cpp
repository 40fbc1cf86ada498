#include "media/record/call_record_index.h"

#include <fcntl.h>
#include <json/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

#include "platform/json/outside_json.h"

namespace media {
namespace {

std::mutex g_index_lock;

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Moves a damaged index out of the way so that what it held is not lost.
void KeepAside(const std::string& path, unsigned key) {
  std::string target = path + ".corrupt-" + std::to_string(key);
  for (int i = 1; FileExists(target) && i < 1000; ++i) target = path + ".corrupt-" + std::to_string(key) + "-" + std::to_string(i);
  std::rename(path.c_str(), target.c_str());
}

// Writes text to a temporary file beside path and renames it over path; the
// index keeps the permissions it had (0644 when it is new).
void ReplaceFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return;
  struct stat old;
  ::fchmod(fd, ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 0777) : 0644);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

int WriteCallRecordJson(const std::string& index_path, const std::string& file_name, int64_t uin,
                        const std::string& called) {
  std::lock_guard<std::mutex> hold(g_index_lock);
  const unsigned key = static_cast<unsigned>(std::time(nullptr));
  char key_text[16];
  std::snprintf(key_text, sizeof(key_text), "%u", key);

  Json::Value root;
  std::ifstream in(index_path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    const std::string content = text.str();
    const bool parsed = json::ParseOutside(content, &root);
    const bool blank = content.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!blank && (!parsed || !(root.isArray() || root.isNull()))) KeepAside(index_path, key);
    if (!parsed || !root.isArray()) root = Json::Value(Json::arrayValue);
  } else {
    root = Json::Value(Json::arrayValue);
  }

  Json::Value entry(Json::objectValue);
  entry["uin"] = Json::Value(static_cast<Json::Int64>(uin));
  entry["key"] = key_text;
  entry["filename"] = file_name;
  Json::Value called_list(Json::arrayValue);
  called_list.append(called);
  entry["called"] = called_list;
  root.append(entry);

  Json::StyledWriter writer;
  ReplaceFile(index_path, writer.write(root));
  return 0;
}

#pragma GCC diagnostic pop

}  // namespace media
