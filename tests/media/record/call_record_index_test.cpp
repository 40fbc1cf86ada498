// How the recordings index writer reads the index it adds to: an index that
// cannot be read is never replaced, the file it wrote itself is copied
// rather than read, and one it does not know is judged as a parse of the
// whole text judges it, with the same result.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "media/record/call_record_index.h"
#include "platform/json/outside_json.h"
#include "tests/support/recording_log_sink.h"

namespace {

namespace fs = std::filesystem;
using media::CallRecordEntry;
using media::CallRecordIndex;
using media::IndexFileCalls;

std::string Text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Whether two texts are the same; where they part when not (an index is too
// long to print whole).
::testing::AssertionResult SameText(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const auto parts = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const size_t at = static_cast<size_t>(parts.first - actual.begin());
  const size_t from = at > 80 ? at - 80 : 0;
  return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size() << ", first apart at "
                                       << at << ":\n  is:        " << actual.substr(from, 200)
                                       << "\n  should be: " << expected.substr(from, 200);
}

CallRecordEntry Entry(int n) { return CallRecordEntry{std::to_string(n), n, n % 3 ? "c" : std::string(90, 'p'), 9}; }

struct Outcome {
  std::string text;
  bool kept_aside = false;
};

// What the index becomes when entries are added to one that held before
// (none: no file), as a parse of the whole text and StyledWriter's layout of
// the whole array make it.
Outcome WholeRewrite(const std::optional<std::string>& before, const std::vector<CallRecordEntry>& entries) {
  Outcome out;
  Json::Value root(Json::arrayValue);
  if (before) {
    const bool parsed = json::ParseOutside(*before, &root);
    const bool blank = before->find_first_not_of(" \t\r\n") == std::string::npos;
    out.kept_aside = !blank && (!parsed || !(root.isArray() || root.isNull()));
    if (!parsed || !root.isArray()) root = Json::Value(Json::arrayValue);
  }
  for (const CallRecordEntry& e : entries) {
    Json::Value entry(Json::objectValue);
    entry["uin"] = Json::Value(static_cast<Json::Int64>(e.uin));
    entry["key"] = std::to_string(e.key);
    entry["filename"] = e.file_name;
    entry["called"].append(e.called);
    root.append(entry);
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  out.text = Json::StyledWriter().write(root);
#pragma GCC diagnostic pop
  return out;
}

// The system's file calls, with one of them made to fail, or the kernel
// copy refused; counts what was read and copied.
class FaultyCalls : public IndexFileCalls {
 public:
  // kReadPartWay: a read answers the bytes before `from` and fails at it, as
  // a disk does at a sector it cannot read.
  enum class Call { kOpen, kRead, kReadPartWay, kCopy };
  struct Fault {
    Call call;
    int error;        // 0: a read answers 0 bytes (the file ends early)
    off_t from = 0;   // a read fails once it reaches this byte
  };

  std::optional<Fault> fault;
  int refuse_copy = 0;          // the kernel copy answers this error ...
  size_t refuse_after = 0;      // ... once it copied this many bytes
  size_t read_bytes = 0;
  size_t copied_bytes = 0;
  std::vector<std::string> synced_folders;  // each folder sync: the index's text then
  std::string index_path;                   // whose text a folder sync notes

  int Open(const char* path, int flags) override {
    if (fault && fault->call == Call::kOpen) return Fail(fault->error);
    return IndexFileCalls::Open(path, flags);
  }
  ssize_t ReadAt(int fd, void* data, size_t size, off_t offset) override {
    if (fault && fault->call == Call::kRead && offset + static_cast<off_t>(size) > fault->from)
      return fault->error == 0 ? 0 : Fail(fault->error);
    if (fault && fault->call == Call::kReadPartWay) {
      if (offset >= fault->from) return Fail(fault->error);
      size = std::min(size, static_cast<size_t>(fault->from - offset));
    }
    const ssize_t n = IndexFileCalls::ReadAt(fd, data, size, offset);
    if (n > 0) read_bytes += static_cast<size_t>(n);
    return n;
  }
  ssize_t CopyRange(int in, off_t* in_offset, int out, size_t size) override {
    if (fault && fault->call == Call::kCopy) return Fail(fault->error);
    if (refuse_copy != 0 && copied_bytes >= refuse_after) return Fail(refuse_copy);
    if (refuse_copy != 0) size = std::min(size, refuse_after - copied_bytes);
    const ssize_t n = IndexFileCalls::CopyRange(in, in_offset, out, size);
    if (n > 0) copied_bytes += static_cast<size_t>(n);
    return n;
  }
  int SyncFolder(int folder_fd) override {
    struct stat folder {};
    struct stat index_folder {};
    const bool same = ::fstat(folder_fd, &folder) == 0 &&
                      ::stat(fs::path(index_path).parent_path().c_str(), &index_folder) == 0 &&
                      folder.st_dev == index_folder.st_dev && folder.st_ino == index_folder.st_ino;
    synced_folders.push_back(same ? Text(index_path) : "another folder");
    return IndexFileCalls::SyncFolder(folder_fd);
  }

 private:
  static int Fail(int error) {
    errno = error;
    return -1;
  }
};

class RecordingsIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("recordings-index-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Fresh();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Fresh() {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // An index of n entries in the writer's layout, written by a writer of its own.
  std::vector<CallRecordEntry> Existing(int n) {
    std::vector<CallRecordEntry> entries;
    CallRecordIndex other;
    for (int i = 0; i < n; ++i) {
      entries.push_back(Entry(100000 + i));
      other.Add(Index(), entries.back());
    }
    other.WritePending();
    return entries;
  }
  // The files in the folder besides the index and its lock file (kept
  // aside, or left behind).
  std::vector<fs::path> Others() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != "json.json" && e.path().filename() != "json.json.lock") found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string Index() const { return (dir_ / "json.json").string(); }

  fs::path dir_;
};

// An index that cannot be opened or read whole is left exactly as it is: the
// entries wait, the failure is logged once with the system's reason, and the
// entries are written once the index can be read again. Whether the writer
// knew the file (wrote it last) or sees it for the first time.
TEST_F(RecordingsIndex, AnIndexThatCannotBeReadIsLeftAsItIs) {
  using Call = FaultyCalls::Call;
  struct Case {
    const char* name;
    FaultyCalls::Fault fault;
    const char* reason;
  };
  const Case cases[] = {
      {"open: no permission", {Call::kOpen, EACCES}, nullptr},
      {"open: no descriptor left for the process", {Call::kOpen, EMFILE}, nullptr},
      {"open: no descriptor left for the system", {Call::kOpen, ENFILE}, nullptr},
      {"open: a failing disk", {Call::kOpen, EIO}, nullptr},
      {"read: a failing disk", {Call::kRead, EIO}, nullptr},
      {"read: a directory", {Call::kRead, EISDIR}, nullptr},
      {"read: a failing disk half way", {Call::kRead, EIO, 100000}, nullptr},
      {"read: the file ends early", {Call::kRead, 0}, "the file ended at byte"},
      {"read: the file ends early half way", {Call::kRead, 0, 100000}, "the file ended at byte"},
      {"kernel copy: a failing disk", {Call::kCopy, EIO}, nullptr},
  };
  for (const bool known : {false, true}) {
    for (const Case& c : cases) {
      if (!known && c.fault.call == Call::kCopy) continue;  // an unknown index is read, not copied
      SCOPED_TRACE(std::string(c.name) + (known ? ", the writer's own file" : ", first sight"));
      Fresh();
      std::vector<CallRecordEntry> entries = Existing(1500);  // some 200 kB
      FaultyCalls calls;
      CallRecordIndex writer(&calls);
      if (known) {
        entries.push_back(Entry(1));
        writer.Add(Index(), entries.back());
        writer.WritePending();
        ASSERT_EQ(writer.Unwritten(), 0u);
      }
      const std::string before = Text(Index());
      ASSERT_GT(before.size(), 150000u);

      testing_support::RecordingLogSink log;
      calls.fault = c.fault;
      for (int i = 2; i < 5; ++i) {
        writer.Add(Index(), Entry(i));
        writer.WritePending();
      }
      EXPECT_TRUE(SameText(Text(Index()), before));
      EXPECT_EQ(writer.Unwritten(), 3u);
      EXPECT_TRUE(Others().empty());
      const auto lines = log.Containing(Index());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, sys::LogLevel::Error);
      const std::string reason = c.reason ? c.reason : std::strerror(c.fault.error);
      EXPECT_NE(lines[0].message.find("could not be read"), std::string::npos) << lines[0].message;
      EXPECT_NE(lines[0].message.find(reason), std::string::npos) << lines[0].message;

      // Readable again: the next rewrite (here with no new entry) takes them all.
      calls.fault.reset();
      writer.WritePending();
      EXPECT_EQ(writer.Unwritten(), 0u);
      for (int i = 2; i < 5; ++i) entries.push_back(Entry(i));
      EXPECT_TRUE(SameText(Text(Index()), WholeRewrite(std::nullopt, entries).text));
      EXPECT_TRUE(Others().empty());
    }
  }
}

// The same through the system itself: an index the console's user may not
// read (here the writer runs as another user than the file's owner) is not
// replaced by one that holds only the new entry.
TEST_F(RecordingsIndex, AnIndexTheUserMayNotReadIsLeftAsItIs) {
  const std::vector<CallRecordEntry> entries = Existing(3);
  const std::string before = Text(Index());
  ASSERT_EQ(::chmod(Index().c_str(), 0200), 0);
  const uid_t nobody = 65534;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir_.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(Index().c_str(), nobody + 1, nobody + 1), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  // A child of its own, so that giving up root is for it alone.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(2);
    CallRecordIndex writer;
    writer.Add(Index(), Entry(1));
    writer.WritePending();
    ::_exit(writer.Unwritten() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the entry did not wait: " << status;
  ASSERT_EQ(::chmod(Index().c_str(), 0644), 0);
  EXPECT_EQ(Text(Index()), before);
}

// Adding to the file the writer wrote last reads only its last bytes and
// copies the rest in the kernel, or by hand where the file system cannot;
// the index comes out as StyledWriter lays out the whole array either way.
TEST_F(RecordingsIndex, TheWritersOwnIndexIsCopiedNotRead) {
  struct Case {
    const char* name;
    int refuse_copy;
    size_t refuse_after;
  };
  const Case cases[] = {
      {"kernel copy", 0, 0},
      {"no kernel copy", ENOSYS, 0},
      {"another file system", EXDEV, 0},
      {"not for these files", EOPNOTSUPP, 0},
      {"refused after a part", EINVAL, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::vector<CallRecordEntry> entries = Existing(8000);  // about 1 MB
    FaultyCalls calls;
    CallRecordIndex writer(&calls);
    calls.refuse_copy = c.refuse_copy;
    calls.refuse_after = c.refuse_after;
    for (int round = 0; round < 4; ++round) {
      calls.read_bytes = calls.copied_bytes = 0;
      const size_t size = fs::file_size(Index());
      for (int i = 0; i < 2; ++i) {
        entries.push_back(Entry(round * 10 + i));
        writer.Add(Index(), entries.back());
      }
      writer.WritePending();
      ASSERT_EQ(writer.Unwritten(), 0u);
      EXPECT_TRUE(SameText(Text(Index()), WholeRewrite(std::nullopt, entries).text)) << "round " << round;
      if (round == 0) {
        EXPECT_EQ(calls.read_bytes, size);  // first sight: read once, whole
        continue;
      }
      const size_t by_hand = c.refuse_copy ? size - 3 - c.refuse_after : 0;
      EXPECT_LE(calls.read_bytes, 64u + by_hand) << "round " << round;
      EXPECT_EQ(calls.copied_bytes, c.refuse_copy ? c.refuse_after : size - 3) << "round " << round;
    }
    EXPECT_TRUE(Others().empty());
  }
}

// The writer knows its file again by what stat says of it and by its last
// bytes; a file changed otherwise is read again, whole. Each change leaves
// all but one of those as they were.
TEST_F(RecordingsIndex, AnIndexChangedBehindTheWritersBackIsReadAgain) {
  enum class Way { kInPlaceLater, kInPlaceSameTime, kNewFileSameTime };
  struct Case {
    const char* name;
    Way way;
    std::function<void(std::string&)> change;
    bool kept_aside;
  };
  const auto damage_middle = [](std::string& t) { t[t.size() / 2] = '}'; };
  const Case cases[] = {
      {"damaged in the middle, later", Way::kInPlaceLater, damage_middle, true},
      {"its end laid out otherwise, same size and time", Way::kInPlaceSameTime,
       [](std::string& t) { t.replace(t.size() - 8, 8, "\n}\n]\n   "); }, false},
      {"another file, damaged in the middle, same size, time and end", Way::kNewFileSameTime, damage_middle, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Existing(50);
    CallRecordIndex writer;
    writer.Add(Index(), Entry(1));
    writer.WritePending();
    std::string text = Text(Index());
    struct stat before {};
    ASSERT_EQ(::stat(Index().c_str(), &before), 0);
    c.change(text);
    if (c.way == Way::kNewFileSameTime) {
      const std::string theirs = Index() + ".theirs";
      WriteText(theirs, text);
      fs::rename(theirs, Index());
    } else {
      std::fstream(Index(), std::ios::binary | std::ios::in | std::ios::out) << text;
    }
    timespec modified = before.st_mtim;
    if (c.way == Way::kInPlaceLater) ++modified.tv_sec;
    const timespec times[2] = {before.st_atim, modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, Index().c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(Index().c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_ino == before.st_ino, c.way != Way::kNewFileSameTime);

    writer.Add(Index(), Entry(2));
    writer.WritePending();
    EXPECT_TRUE(SameText(Text(Index()), WholeRewrite(text, {Entry(2)}).text));
    EXPECT_EQ(Others().size(), c.kept_aside ? 1u : 0u);
  }
}

// An index the writer does not know is read one element at a time, and
// judged as a parse of its whole text judges it: what it holds and what is
// kept aside come out the same, for texts that test the reader's edges and
// for damaged copies of an index in another layout.
TEST_F(RecordingsIndex, AnUnknownIndexIsJudgedAsTheWholeTextIs) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::vector<std::string> texts = {
      "[]", "[ ]", "[\n]", "[ /*c*/ ]", "[1,]", "[1, ]", "[1,/*c*/]", "[1,,]", "[,]", "[,1]", "[[1,],]", "[{\"a\":1,}]", "[1 2]", "[1-2]", "[tru]", "[true, false, null]",
      "[1e5, -0.5, 1E+2, 0]", "[01]", "[1.]", "[.5]", "[-]", "[\"a\\\"]\"]", "[\"unterminated",
      "[{\"a\":[1,{\"b\":null}]}] trailing words", "[1] [2]", "[1]]", "[{\"a\":1,\"a\":2}]", "\xEF\xBB\xBF[1]",
      "// before\n[1]", "/* before */ [1] // after", "[1 /* c */, 2 // d\n]", "[1 // d\r2]", "[1 /* c", "[1, /x/ 2]",
      "[{\"a\":1} /", "[\"a\" : 1]", "[{]}]", "[{\"a\" /* c */ : /* d */ 1}]", "[{\"a\": \"/* no comment */\"}]",
      nested(999), nested(1000), nested(1001), "null", "null and more", "  \n", "", "// only a comment", "{}", "\"s\"",
      "[\r\n1\t]", "[\f1]", "[\"\\u00e9\", \"\\ud800\"]", "[ 1, \"two\" ]", "[\"raw\nline\"]",
      std::string("[1\0]", 4), "[{\"filename\": \"old\"}, [], {}, [[]], \"x\"]", "[[1, 2], {\"k\": [3, {}]}]"};
  // Damaged copies of an index with comments, nesting and odd spacing.
  const std::string base =
      "/* index */ [ {\"called\":[\"x\"],\"filename\":\"1\",\"key\":\"2\",\"uin\":3} , // one\n"
      "{ \"filename\" : \"a\\\"b\", \"n\": [1, 2.5, -3e2, true, null, {\"d\": []}] }\r\n, \"s/*\" ]\n";
  std::mt19937 rng(7);
  const std::string significant = "[]{},:\"/*\\ \n0a-";
  for (int i = 0; i < 400; ++i) {
    std::string t = base;
    for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) {
      const size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t.erase(at, 1); break;
        case 1: t.insert(at, 1, significant[rng() % significant.size()]); break;
        default: t[at] = significant[rng() % significant.size()]; break;
      }
    }
    texts.push_back(t);
  }
  texts.push_back(base);
  int kept_aside = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE("index: " + text.substr(0, 200));
    Fresh();
    WriteText(Index(), text);
    const std::vector<CallRecordEntry> added = {Entry(1), Entry(2)};
    CallRecordIndex writer;
    for (const CallRecordEntry& e : added) writer.Add(Index(), e);
    writer.WritePending();
    ASSERT_EQ(writer.Unwritten(), 0u);
    const Outcome expected = WholeRewrite(text, added);
    EXPECT_TRUE(SameText(Text(Index()), expected.text));
    const auto others = Others();
    ASSERT_EQ(others.size(), expected.kept_aside ? 1u : 0u);
    if (expected.kept_aside) {
      EXPECT_EQ(Text(others[0]), text);
      ++kept_aside;
    }
  }
  // Both outcomes were met often.
  EXPECT_GT(kept_aside, 50);
  EXPECT_LT(kept_aside, static_cast<int>(texts.size()) - 50);
}

// A read that fails part way, in the first chunk the writer reads or in a
// later one, says nothing of what the index holds: the index is left byte
// for byte, no copy is kept aside, the entries wait, and they are written
// once the index reads again. Indexes of scalars have one cut by the chunk's
// end, and one cut by the failure itself.
TEST_F(RecordingsIndex, AReadFailingPartWayIsNoVerdictOnTheIndex) {
  const off_t chunk = off_t{1} << 16;
  std::string scalars = "[ true";
  while (scalars.size() < 3 * static_cast<size_t>(chunk)) scalars += ", false, null, true";
  scalars += "]";
  for (const off_t end : {chunk, 2 * chunk})  // a scalar goes over each chunk's end
    ASSERT_TRUE(std::isalpha(scalars[end - 1]) && std::isalpha(scalars[end])) << end;
  struct Case {
    const char* name;
    std::string text;  // empty: an index of objects in the writer's layout
    std::vector<off_t> fail_at;
  };
  const Case cases[] = {
      {"[true, false, null]", "[true, false, null]", {1, 3, 8, 18}},
      {"scalars", scalars, {3, 40000, chunk, chunk + 3, 2 * chunk + 7}},
      {"objects", "", {3, 1000, chunk + 3, 2 * chunk + 100}},
  };
  for (const Case& c : cases) {
    for (const off_t at : c.fail_at) {
      SCOPED_TRACE(std::string(c.name) + ", the read fails at byte " + std::to_string(at));
      Fresh();
      if (c.text.empty()) {
        Existing(1500);
      } else {
        WriteText(Index(), c.text);
      }
      const std::string before = Text(Index());
      ASSERT_LT(at, static_cast<off_t>(before.size()));
      FaultyCalls calls;
      calls.fault = FaultyCalls::Fault{FaultyCalls::Call::kReadPartWay, EIO, at};
      CallRecordIndex writer(&calls);
      testing_support::RecordingLogSink log;
      for (int i = 1; i < 3; ++i) {
        writer.Add(Index(), Entry(i));
        writer.WritePending();
      }
      EXPECT_TRUE(SameText(Text(Index()), before));
      EXPECT_EQ(writer.Unwritten(), 2u);
      EXPECT_TRUE(Others().empty());
      const auto lines = log.Containing(Index());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].message.find("could not be read"), std::string::npos) << lines[0].message;
      EXPECT_NE(lines[0].message.find(std::strerror(EIO)), std::string::npos) << lines[0].message;

      calls.fault.reset();
      writer.WritePending();
      EXPECT_EQ(writer.Unwritten(), 0u);
      EXPECT_TRUE(SameText(Text(Index()), WholeRewrite(before, {Entry(1), Entry(2)}).text));
      EXPECT_TRUE(Others().empty());
    }
  }
}

// Once the new index has its name, the folder is synced, so that the name
// lasts through a power loss: after every rewrite, the index's own folder,
// with the new entries in the index by then.
TEST_F(RecordingsIndex, TheFolderIsSyncedOnceTheIndexIsReplaced) {
  Existing(3);
  FaultyCalls calls;
  calls.index_path = Index();
  CallRecordIndex writer(&calls);
  std::vector<std::string> expected;
  for (int i = 1; i < 4; ++i) {
    writer.Add(Index(), Entry(i));
    writer.WritePending();
    expected.push_back(Text(Index()));
  }
  EXPECT_EQ(calls.synced_folders, expected);
}

// Console processes of one user add to the same index at once (a restarted
// console beside its ending predecessor): every entry is in the index
// exactly once, and whenever another process reads it meanwhile it is a
// sound array that holds at least what it held before.
TEST_F(RecordingsIndex, ProcessesAddingAtOnceLoseNoEntry) {
  constexpr int kProcesses = 4;
  constexpr int kEntries = 150;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> writers;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(start[1]);
      char c;
      while (::read(start[0], &c, 1) < 0 && errno == EINTR) {
      }
      CallRecordIndex writer;
      for (int i = 0; i < kEntries; ++i) {
        writer.Add(Index(), CallRecordEntry{std::to_string(p * 1000 + i), p, "c", 9});
        writer.WritePending();
      }
      ::_exit(writer.Unwritten() == 0 ? 0 : 1);
    }
    writers.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);  // all start at once

  // Read while they write, until every one has ended.
  int reads = 0;
  Json::ArrayIndex held = 0;
  std::string unsound;
  for (size_t running = writers.size(); running > 0;) {
    for (pid_t& w : writers) {
      int status = 0;
      if (w > 0 && ::waitpid(w, &status, WNOHANG) == w) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer ended with " << status;
        w = 0;
        --running;
      }
    }
    const std::string text = Text(Index());
    if (text.empty() && held == 0) continue;  // not written yet
    Json::Value root;
    ++reads;
    if (!json::ParseOutside(text, &root) || !root.isArray() || root.size() < held) {
      if (unsound.empty()) unsound = text.substr(0, 2000);
      continue;
    }
    held = root.size();
  }
  EXPECT_EQ(unsound, "");
  EXPECT_GT(reads, 0);

  Json::Value root;
  ASSERT_TRUE(json::ParseOutside(Text(Index()), &root));
  ASSERT_TRUE(root.isArray());
  std::map<std::string, int> seen;
  for (const Json::Value& e : root) ++seen[e["filename"].asString()];
  EXPECT_EQ(root.size(), static_cast<Json::ArrayIndex>(kProcesses * kEntries));
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEntries; ++i) EXPECT_EQ(seen[std::to_string(p * 1000 + i)], 1) << p << " " << i;
  }
  EXPECT_TRUE(Others().empty());
}

// A rewrite stopped in the middle (its process killed) leaves its temporary
// file. The next rewrite of the index removes it: a writer's first, and any
// after a rewrite that did not end. Only the writer's own kind of file goes:
// another name, or a link or folder of that name, stays.
TEST_F(RecordingsIndex, TheFilesOfStoppedRewritesAreRemoved) {
  // Kills its process in the middle of its first rewrite of an index it
  // does not know, once the temporary file exists.
  class Killed : public IndexFileCalls {
   public:
    ssize_t ReadAt(int, void*, size_t, off_t) override { ::_exit(0); }
  };
  const auto killed_rewrite = [&] {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Killed calls;
      CallRecordIndex writer(&calls);
      writer.Add(Index(), Entry(7));
      writer.WritePending();
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  };
  // The regular files of the writer's temporary names.
  const auto leftovers = [&] {
    size_t found = 0;
    for (const fs::path& p : Others()) {
      const std::string name = p.filename().string();
      found += fs::is_regular_file(fs::symlink_status(p)) && name.size() == 16 && name.rfind("json.json.", 0) == 0 &&
               std::all_of(name.begin() + 10, name.end(), [](char c) { return std::isalnum(c) != 0; });
    }
    return found;
  };
  const std::vector<CallRecordEntry> entries = Existing(3);
  const std::string before = Text(Index());
  std::vector<fs::path> stay;
  for (const char* name : {"json.json.Ab3xY", "json.json.Ab3xY9z", "json.json.Ab-xY9", "json.json.corrupt-12",
                           "json.jsonAAb3xY9", "other.json.Ab3xY9", "json.json.AB3XY9.sil"}) {
    WriteText(dir_ / name, name);
    stay.push_back(dir_ / name);
  }
  fs::create_directory(dir_ / "json.json.Dir123");
  stay.push_back(dir_ / "json.json.Dir123");
  fs::create_symlink(dir_ / "json.json.Ab3xY", dir_ / "json.json.Lnk123");
  stay.push_back(dir_ / "json.json.Lnk123");
  std::sort(stay.begin(), stay.end());

  // Left before the writer's first rewrite: by a killed rewrite, and one
  // made here.
  killed_rewrite();
  WriteText(dir_ / "json.json.Ab3xY9", before);
  ASSERT_EQ(leftovers(), 2u);
  CallRecordIndex writer;
  writer.Add(Index(), Entry(1));
  writer.WritePending();
  EXPECT_EQ(Others(), stay);

  // Left after it.
  killed_rewrite();
  ASSERT_EQ(leftovers(), 1u);
  writer.Add(Index(), Entry(2));
  writer.WritePending();
  EXPECT_EQ(Others(), stay);
  std::vector<CallRecordEntry> all = entries;
  all.push_back(Entry(1));
  all.push_back(Entry(2));
  EXPECT_TRUE(SameText(Text(Index()), WholeRewrite(std::nullopt, all).text));
  EXPECT_EQ(Text(dir_ / "json.json.Ab3xY"), "json.json.Ab3xY");
}

}  // namespace
