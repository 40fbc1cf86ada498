#include "media/record/call_record_index.h"

#include <fcntl.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <utility>

#include "media/record/record_writer.h"
#include "platform/json/outside_json.h"
#include "platform/sys/log.h"
#include "platform/sys/shared_files.h"

namespace media {

int IndexFileCalls::Open(const char* path, int flags) { return ::open(path, flags); }

ssize_t IndexFileCalls::ReadAt(int fd, void* data, size_t size, off_t offset) {
  return ::pread(fd, data, size, offset);
}

ssize_t IndexFileCalls::CopyRange(int in, off_t* in_offset, int out, size_t size) {
  return ::copy_file_range(in, in_offset, out, nullptr, size, 0);
}

int IndexFileCalls::SyncFolder(int folder_fd) { return ::fsync(folder_fd); }

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// How StyledWriter opens an array of several lines, separates its elements
// and closes it (nothing, no comment, after it).
constexpr std::string_view kArrayStart = "[\n";
constexpr std::string_view kSeparator = ",\n";
constexpr std::string_view kArrayEnd = "\n]\n";
// How much of its end a rewrite remembers to know its file again.
constexpr size_t kTailBytes = 64;
// The unit of reading, copying by hand and writing.
constexpr size_t kChunkBytes = size_t{1} << 16;
// An element alone, parsed as it is inside the array: one level less deep
// than the whole index may go, and nothing after it.
constexpr json::ParseLimits kElementLimits{.max_depth = json::ParseLimits{}.max_depth - 1,
                                           .reject_duplicate_keys = false,
                                           .reject_trailing_text = true};

// The system's calls, for every index writer; never destroyed, as the
// process-wide writer that uses them is not.
IndexFileCalls& SystemCalls() {
  static IndexFileCalls* calls = new IndexFileCalls;
  return *calls;
}

// Why a rewrite did not happen: whether the index could not be read or not
// be written, and the system's reason.
struct Failure {
  const char* what = nullptr;  // null: nothing failed
  std::string reason;

  explicit operator bool() const { return what != nullptr; }
};

Failure ReadFailure(int error) { return {"read", std::strerror(error)}; }
Failure ShortRead(off_t at, off_t size) {
  return {"read", "the file ended at byte " + std::to_string(at) + " of " + std::to_string(size)};
}
Failure WriteFailure(int error) { return {"written", std::strerror(error)}; }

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

// Adds value as StyledWriter lays it out as an element of a multi-line array
// at the first level. Its text there depends only on its depth: every line
// of its text alone, indented one level more (the layout keeps no comments,
// and a string never holds a bare line break).
void AppendElement(Json::StyledWriter& writer, const Json::Value& value, std::string* out) {
  const std::string text = writer.write(value);
  const size_t end = text.size() - 1;  // its last line break is the array's
  size_t from = 0;
  for (size_t line_end; (line_end = text.find('\n', from)) < end; from = line_end + 1) {
    out->append("   ");
    out->append(text, from, line_end + 1 - from);
  }
  out->append("   ");
  out->append(text, from, end - from);
}

// The entries as elements of the index's array, each after a separator.
std::string SeparatedEntries(const std::vector<CallRecordEntry>& entries) {
  std::string out;
  Json::StyledWriter writer;
  for (const CallRecordEntry& e : entries) {
    out.append(kSeparator);
    AppendElement(writer, EntryValue(e), &out);
  }
  return out;
}

#pragma GCC diagnostic pop

// The index as it is when a rewrite starts: fd -1 when there is none.
struct Source {
  int fd = -1;
  struct stat st {};

  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the index at path for reading; only a missing file counts as none.
Failure OpenSource(IndexFileCalls& calls, const std::string& path, Source* source) {
  source->fd = calls.Open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source->fd < 0) return errno == ENOENT ? Failure{} : ReadFailure(errno);
  if (::fstat(source->fd, &source->st) != 0) return ReadFailure(errno);
  return {};
}

// Reads exactly size bytes at offset; a file that ends before them fails.
Failure ReadExactly(IndexFileCalls& calls, int fd, char* data, size_t size, off_t offset, off_t file_size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = calls.ReadAt(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadFailure(errno);
    if (n == 0) return ShortRead(offset + static_cast<off_t>(done), file_size);
    done += static_cast<size_t>(n);
  }
  return {};
}

// The index's bytes front to back, a chunk at a time; a file that ends
// before the size it had when it was opened fails as a short read.
class ChunkReader {
 public:
  ChunkReader(IndexFileCalls& calls, const Source& source) : calls_(calls), fd_(source.fd), size_(source.st.st_size) {}

  // The next byte, without or with moving past it; -1 at the end or once
  // reading failed.
  int Peek() { return at_ < buffer_.size() || Fill() ? static_cast<unsigned char>(buffer_[at_]) : -1; }
  int Next() { return at_ < buffer_.size() || Fill() ? static_cast<unsigned char>(buffer_[at_++]) : -1; }
  const Failure& failure() const { return failure_; }

 private:
  bool Fill() {
    if (offset_ >= size_ || failure_) return false;
    buffer_.resize(static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kChunkBytes), size_ - offset_)));
    at_ = 0;
    failure_ = ReadExactly(calls_, fd_, buffer_.data(), buffer_.size(), offset_, size_);
    if (failure_) {
      buffer_.clear();  // what part of the chunk came is not the file's text
      return false;
    }
    offset_ += static_cast<off_t>(buffer_.size());
    return true;
  }

  IndexFileCalls& calls_;
  const int fd_;
  const off_t size_;
  off_t offset_ = 0;
  std::string buffer_;
  size_t at_ = 0;
  Failure failure_;
};

// The temporary file a rewrite writes, beside the index; removed unless it
// replaced the index.
class TempFile {
 public:
  explicit TempFile(const std::string& path) : path_(path + ".XXXXXX") {
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) failure_ = WriteFailure(errno);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const Failure& failure() const { return failure_; }

  // Adds text, written once a chunk's worth is waiting.
  void Append(std::string_view text) {
    pending_.append(text);
    if (pending_.size() >= kChunkBytes) Flush();
  }
  // Writes what waits; false once any write failed.
  bool Flush() {
    for (size_t done = 0; done < pending_.size() && !failure_;) {
      const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        failure_ = WriteFailure(n == 0 ? ENOSPC : errno);
      }
    }
    pending_.clear();
    return !failure_;
  }
  // Starts the file again empty.
  void Restart() {
    pending_.clear();
    if (!failure_ && (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)) failure_ = WriteFailure(errno);
  }
  void Fail(Failure failure) {
    if (!failure_) failure_ = std::move(failure);
  }
  // Flushes, syncs and closes the file and tells what stat says of it.
  bool Finish(struct stat* st) {
    if (Flush() && ::fsync(fd_) != 0) failure_ = WriteFailure(errno);
    if (!failure_ && ::fstat(fd_, st) != 0) failure_ = WriteFailure(errno);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && !failure_) failure_ = WriteFailure(errno);
    return !failure_;
  }
  // Puts the finished file in place of target.
  bool Replace(const std::string& target) {
    if (std::rename(path_.c_str(), target.c_str()) != 0) {
      failure_ = WriteFailure(errno);
      return false;
    }
    renamed_ = true;
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string pending_;
  Failure failure_;
  bool renamed_ = false;
};

// Copies bytes [0, size) of in to the end of out: in the kernel where the
// file system can, else through a buffer.
void CopyFront(IndexFileCalls& calls, const Source& in, off_t size, TempFile& out) {
  if (!out.Flush()) return;
  off_t at = 0;
  bool in_kernel = true;
  std::string buffer;
  while (at < size) {
    const size_t want = static_cast<size_t>(size - at);
    if (in_kernel) {
      const ssize_t n = calls.CopyRange(in.fd, &at, out.fd(), want);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n == 0) return out.Fail(ShortRead(at, in.st.st_size));
      // The file system does not copy in the kernel (or not these files).
      if (errno == ENOSYS || errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL) {
        in_kernel = false;
        continue;
      }
      // A failure on the writing side is the index's write failing.
      const bool writing = errno == ENOSPC || errno == EFBIG || errno == EDQUOT;
      return out.Fail(writing ? WriteFailure(errno) : ReadFailure(errno));
    }
    buffer.resize(std::min(want, kChunkBytes));
    if (Failure f = ReadExactly(calls, in.fd, buffer.data(), buffer.size(), at, in.st.st_size)) return out.Fail(std::move(f));
    at += static_cast<off_t>(buffer.size());
    out.Append(buffer);
    if (!out.Flush()) return;
  }
}

// What a pass over an index found.
enum class Found {
  kArray,        // a sound array: its elements are in the temporary file
  kNone,         // nothing to keep: blank, or null
  kDamaged,      // not valid JSON, or its root not an array: to be kept aside
  kReadFailed,   // reading it failed: the index is to be left as it is
};

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Moves past a comment, its "/" already read; false when it is none or is
// cut off.
bool SkipComment(ChunkReader& in, std::string* kept = nullptr) {
  const int kind = in.Next();
  if (kind != '*' && kind != '/') return false;
  if (kept) kept->push_back(static_cast<char>(kind));
  for (int c = in.Next(), last = 0;; last = c, c = in.Next()) {
    if (c < 0) return kind == '/' && !in.failure();  // a line comment may end the text
    if (kept) kept->push_back(static_cast<char>(c));
    if (kind == '*' && last == '*' && c == '/') return true;
    if (kind == '/' && (c == '\n' || c == '\r')) return true;
  }
}

// Moves past spaces and comments; false at a comment that is none or cut off.
bool SkipSpacesAndComments(ChunkReader& in) {
  for (;;) {
    const int c = in.Peek();
    if (IsSpace(c)) {
      in.Next();
    } else if (c == '/') {
      in.Next();
      if (!SkipComment(in)) return false;
    } else {
      return true;
    }
  }
}

// Moves past a string, its opening quote already in text.
bool ReadStringRest(ChunkReader& in, std::string* text) {
  for (int c = in.Next(); c >= 0; c = in.Next()) {
    text->push_back(static_cast<char>(c));
    if (c == '"') return true;
    if (c == '\\') {
      const int escaped = in.Next();
      if (escaped < 0) return false;
      text->push_back(static_cast<char>(escaped));
    }
  }
  return false;
}

// The text of the array element that starts here: up to the bracket that
// closes an object or array, the quote that ends a string, or the first
// space or punctuation after anything else. Whether it is valid is the
// parser's to say.
bool ReadElement(ChunkReader& in, std::string* text) {
  text->clear();
  const int first = in.Peek();
  if (first == '"') {
    text->push_back(static_cast<char>(in.Next()));
    return ReadStringRest(in, text);
  }
  if (first != '{' && first != '[') {
    for (int c = in.Peek(); c >= 0 && !IsSpace(c) && !std::strchr(",]}[{\"/:", c); c = in.Peek())
      text->push_back(static_cast<char>(in.Next()));
    return !text->empty();
  }
  size_t depth = 0;
  for (int c = in.Next(); c >= 0; c = in.Next()) {
    text->push_back(static_cast<char>(c));
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return true;
    } else if (c == '"') {
      if (!ReadStringRest(in, text)) return false;
    } else if (c == '/' && (in.Peek() == '*' || in.Peek() == '/')) {
      if (!SkipComment(in, text)) return false;
    }
  }
  return false;
}

// Copies the elements of the array that starts here ("[" read) into out in
// the writer's layout, one element at a time ("[\n" and the elements,
// without the array's end). What follows the array does not count, as for
// the parser.
Found CopyElements(ChunkReader& in, TempFile& out, size_t* elements) {
  const auto stopped = [&] { return in.failure() ? Found::kReadFailed : Found::kDamaged; };
  while (IsSpace(in.Peek())) in.Next();
  if (in.Peek() == ']') return Found::kArray;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
#pragma GCC diagnostic pop
  json::OutsideParser parser(kElementLimits);
  std::string element, laid_out;
  Json::Value value;
  for (;;) {
    if (!SkipSpacesAndComments(in) || !ReadElement(in, &element)) return stopped();
    if (!parser.Parse(element, &value)) return stopped();  // an element cut by a failed read
    laid_out.assign(*elements == 0 ? kArrayStart : kSeparator);
    AppendElement(writer, value, &laid_out);
    out.Append(laid_out);
    ++*elements;
    if (!SkipSpacesAndComments(in)) return stopped();
    const int c = in.Next();
    if (c == ']') return Found::kArray;
    if (c != ',') return stopped();
    // A comma may end the list (before spaces only, no comment).
    while (IsSpace(in.Peek())) in.Next();
    if (in.Peek() == ']') return Found::kArray;
  }
}

// An index whose text does not open with an array: read and parsed whole
// as before (its root is not what the writer writes, so this happens once).
Found CopyOtherRoot(IndexFileCalls& calls, const Source& source, TempFile& out, size_t* elements) {
  std::string text(static_cast<size_t>(source.st.st_size), '\0');
  if (Failure f = ReadExactly(calls, source.fd, text.data(), text.size(), 0, source.st.st_size)) {
    out.Fail(std::move(f));
    return Found::kReadFailed;
  }
  Json::Value root;
  const bool parsed = json::ParseOutside(text, &root);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos || (parsed && root.isNull())) return Found::kNone;
  if (!parsed || !root.isArray()) return Found::kDamaged;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
#pragma GCC diagnostic pop
  std::string laid_out;
  for (const Json::Value& value : root) {
    laid_out.assign(*elements == 0 ? kArrayStart : kSeparator);
    AppendElement(writer, value, &laid_out);
    out.Append(laid_out);
    ++*elements;
  }
  return Found::kArray;
}

// Reads an index the writer does not know and copies what it holds into out
// in the writer's layout.
Found CopyUnknownIndex(IndexFileCalls& calls, const Source& source, TempFile& out, size_t* elements) {
  ChunkReader in(calls, source);
  while (IsSpace(in.Peek())) in.Next();
  if (in.Peek() < 0 && !in.failure()) return Found::kNone;
  if (SkipSpacesAndComments(in) && in.Next() == '[') {
    const Found found = CopyElements(in, out, elements);
    if (found == Found::kReadFailed) out.Fail(in.failure());
    return found;
  }
  if (in.failure()) {
    out.Fail(in.failure());
    return Found::kReadFailed;
  }
  return CopyOtherRoot(calls, source, out, elements);
}

// Whether the file open at source is the one a rewrite left: stat tells the
// same file, unchanged, and it ends as that rewrite ended it.
bool IsWritten(IndexFileCalls& calls, const std::optional<CallRecordIndex::Written>& written, const Source& source,
               Failure* failure) {
  const struct stat& st = source.st;
  if (!written || st.st_dev != written->device || st.st_ino != written->inode || st.st_size != written->size ||
      st.st_mtim.tv_sec != written->modified.tv_sec || st.st_mtim.tv_nsec != written->modified.tv_nsec ||
      st.st_size < static_cast<off_t>(written->tail.size()))
    return false;
  std::string tail(written->tail.size(), '\0');
  *failure = ReadExactly(calls, source.fd, tail.data(), tail.size(), st.st_size - static_cast<off_t>(tail.size()),
                         st.st_size);
  return !*failure && tail == written->tail;
}

// What a rewrite copied of the index it replaces.
struct Held {
  size_t elements = 0;   // how many elements (the writer's own file: some)
  bool damaged = false;  // not an array: to be kept aside
};

// Copies what the index open at source holds into out, in the writer's
// layout, without the array's end (failures are out's).
Held CopyHeld(IndexFileCalls& calls, const std::optional<CallRecordIndex::Written>& written, const Source& source,
              TempFile& out) {
  Held held;
  Failure failure;
  if (IsWritten(calls, written, source, &failure)) {
    CopyFront(calls, source, source.st.st_size - static_cast<off_t>(kArrayEnd.size()), out);
    held.elements = 1;
    return held;
  }
  if (failure) {
    out.Fail(std::move(failure));
    return held;
  }
  const Found found = CopyUnknownIndex(calls, source, out, &held.elements);
  if (found == Found::kDamaged || found == Found::kNone) {
    out.Restart();
    held = Held{0, found == Found::kDamaged};
  }
  return held;
}

// The lock between the writers of one index, in every process, held for a
// rewrite: "<index>.lock" beside the index (no temporary file's name). The
// lock file also tells whether the last rewrite under it ended: a writer
// stopped in the middle (killed, crashed) leaves its temporary file behind.
class IndexLock {
 public:
  explicit IndexLock(const std::string& index_path)
      : lock_(index_path + ".lock", sys::FileLock::Kind::kExclusive) {}

  // Whether the lock is held; else why not.
  Failure failure() const { return lock_ ? Failure{} : WriteFailure(lock_.error()); }
  // Whether a rewrite began under the lock and did not end.
  bool RewriteUnfinished() const {
    char mark = 0;
    return ::pread(lock_.fd(), &mark, 1, 0) == 1 && mark == kUnderWay;
  }
  // Marks a rewrite as begun or ended (a mark that cannot be written costs
  // only the removal of a leftover).
  void MarkRewrite(bool under_way) const {
    const char mark = under_way ? kUnderWay : kEnded;
    [[maybe_unused]] const ssize_t n = ::pwrite(lock_.fd(), &mark, 1, 0);
  }

 private:
  static constexpr char kUnderWay = '1';
  static constexpr char kEnded = '0';
  sys::FileLock lock_;
};

// Marks a rewrite under way for as long as it lives.
class RewriteUnderWay {
 public:
  explicit RewriteUnderWay(const IndexLock& lock) : lock_(lock) { lock_.MarkRewrite(true); }
  ~RewriteUnderWay() { lock_.MarkRewrite(false); }
  RewriteUnderWay(const RewriteUnderWay&) = delete;
  RewriteUnderWay& operator=(const RewriteUnderWay&) = delete;

 private:
  const IndexLock& lock_;
};

// Whether name is one TempFile gives the index named index_name: that name,
// a dot and mkstemp's six letters or digits.
bool IsTempName(std::string_view name, std::string_view index_name) {
  constexpr size_t kRandomLength = 6;
  if (name.size() != index_name.size() + 1 + kRandomLength || name.substr(0, index_name.size()) != index_name ||
      name[index_name.size()] != '.')
    return false;
  return std::all_of(name.end() - kRandomLength, name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Removes the temporary files beside the index at path that rewrites
// stopped in the middle left (regular files only: a link or a folder of
// that name is not the writer's). Only while the index's lock is held, so
// no running rewrite's file is among them.
void RemoveLeftovers(const std::filesystem::path& path) {
  const std::string index_name = path.filename().string();
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (IsTempName(it->path().filename().string(), index_name) &&
        it->symlink_status(type_ec).type() == std::filesystem::file_type::regular)
      ::unlink(it->path().c_str());
  }
}

// Writes the index at path anew with entries added: what it held, in the
// writer's layout, then the entries, under the index's lock, and makes the
// new file's name durable. Leftover temporary files are removed first when
// the writer has not yet looked for them (*leftovers_checked) or the last
// rewrite did not end. Answers what stat says of the new file and its last
// bytes, or nothing with the failure.
std::optional<CallRecordIndex::Written> WriteWithEntries(IndexFileCalls& calls, const std::string& path,
                                                         const std::optional<CallRecordIndex::Written>& written,
                                                         const std::vector<CallRecordEntry>& entries,
                                                         bool* leftovers_checked, Failure* failure) {
  const IndexLock lock(path);
  if ((*failure = lock.failure())) return std::nullopt;
  if (!std::exchange(*leftovers_checked, true) || lock.RewriteUnfinished()) RemoveLeftovers(path);
  Source source;
  if ((*failure = OpenSource(calls, path, &source))) return std::nullopt;
  const RewriteUnderWay under_way(lock);
  TempFile out(path);
  if ((*failure = out.failure())) return std::nullopt;
  ::fchmod(out.fd(), source.fd >= 0 ? (source.st.st_mode & 0777) : 0644);
  const Held held = source.fd >= 0 ? CopyHeld(calls, written, source, out) : Held{};
  if ((*failure = out.failure())) return std::nullopt;
  std::string end = SeparatedEntries(entries);
  if (held.elements == 0) end.replace(0, kSeparator.size(), kArrayStart);
  end.append(kArrayEnd);
  out.Append(end);
  struct stat st {};
  if (!out.Finish(&st)) {
    *failure = out.failure();
    return std::nullopt;
  }
  if (held.damaged) KeepAside(path, static_cast<unsigned>(std::time(nullptr)));
  if (!out.Replace(path)) {
    *failure = out.failure();
    return std::nullopt;
  }
  // The entries are in the index now; a folder that cannot be synced costs
  // at worst the rename after a power loss, as before the sync.
  sys::SyncFolder(std::filesystem::path(path).parent_path(), [&calls](int fd) { return calls.SyncFolder(fd); });
  const size_t tail = std::min(end.size(), kTailBytes);
  return CallRecordIndex::Written{st.st_dev, st.st_ino, st.st_size, st.st_mtim, end.substr(end.size() - tail)};
}

}  // namespace

CallRecordIndex::CallRecordIndex(IndexFileCalls* calls) : calls_(calls ? calls : &SystemCalls()) {}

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
  Failure failure;
  std::optional<Written> written =
      WriteWithEntries(*calls_, path, index.written, index.unwritten, &index.leftovers_checked, &failure);
  if (!written) {
    if (!std::exchange(index.failure_logged, true))
      sys::Log(sys::LogLevel::Error, "record", "recordings index %s could not be %s (%zu entries wait): %s",
               path.c_str(), failure.what, index.unwritten.size(), failure.reason.c_str());
    return;
  }
  index.written = std::move(written);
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
