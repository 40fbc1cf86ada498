// Recording a talk on a disk that fills up, fails or refuses to write: the
// voice file always reads back as whole records up to the last one written,
// records after the disk recovers are written, each failing file is logged
// once, and the talk's packets go on through the filter either way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "media/record/record_filter.h"
#include "media/record/record_writer.h"
#include "media/record/silk_storage.h"
#include "media/transport/memorypool.h"
#include "media/transport/rtpobject.h"
#include "media/transport/transmittable.h"
#include "tests/support/recording_log_sink.h"

namespace {

namespace fs = std::filesystem;
using namespace media;

constexpr size_t kPayload = 100;
constexpr size_t kRecord = 6 + kPayload;  // header and one EVRC payload
constexpr size_t kMagic = 7;

// A disk that takes budget more bytes and then answers error; unlimited
// while budget is negative. Its opens and cuts may fail too.
class FailingDisk : public VoiceFileCalls {
 public:
  int Open(const char* path, int flags, mode_t mode) override {
    if (open_error != 0) {
      errno = open_error;
      return -1;
    }
    return VoiceFileCalls::Open(path, flags, mode);
  }
  ssize_t Write(int fd, const void* data, size_t size) override {
    if (budget < 0) return VoiceFileCalls::Write(fd, data, size);
    if (budget == 0) {
      errno = error;
      return -1;
    }
    const ssize_t n = VoiceFileCalls::Write(fd, data, std::min(size, static_cast<size_t>(budget)));
    if (n > 0) budget -= n;
    return n;
  }
  int Truncate(int fd, off_t length) override {
    if (truncate_error != 0) {
      errno = truncate_error;
      return -1;
    }
    return VoiceFileCalls::Truncate(fd, length);
  }

  ssize_t budget = -1;
  int error = ENOSPC;
  int open_error = 0;
  int truncate_error = 0;
};

// An EVRC packet item whose payload is filled with the low byte of ts.
Transmittable* Packet(uint32_t ts) {
  const uint32_t size = static_cast<uint32_t>(12 + kPayload + 1);
  uint8_t* buf = HeapAlloc(size);
  std::memset(buf + 12, static_cast<int>(ts & 0xFF), kPayload);
  auto* p = new BuiltRtpObject(buf, size, nullptr);
  p->SetPayloadType(101);
  p->SetTimestamp(ts);
  p->SetPayload(12, static_cast<uint32_t>(kPayload));
  p->SetProtocolId(kRtpProtocolId);
  return new Transmittable(kRtpChannel, nullptr, p);
}

// The timestamps of the records the file reads back, up to the first that
// cannot be read; -1 at the end when bytes are left that are no record.
std::vector<int64_t> ReadBack(const std::string& path) {
  SilkStorage r(path, SilkStorage::kRead);
  std::vector<int64_t> out;
  if (!r.IsReadable()) return out;
  size_t read = kMagic;
  SilRecord rec;
  while (r.ReadRecord(&rec) == 0) {
    EXPECT_EQ(rec.data[kPayload - 1], static_cast<uint8_t>(rec.timestamp & 0xFF)) << rec.timestamp;
    out.push_back(rec.timestamp);
    read += 6 + static_cast<size_t>(rec.length);
    delete[] rec.data;
  }
  if (read != fs::file_size(path)) out.push_back(-1);
  return out;
}

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

class RecordingDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("recording-disk-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    SetVoiceFileCalls(nullptr);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& n) const { return (dir_ / n).string(); }

  // A talk's packets from..to-1 through the filter, then the writer writes.
  void Talk(RecordFilter& f, RecordWriter& writer, uint32_t from, uint32_t to) {
    for (uint32_t ts = from; ts < to; ++ts) {
      Transmittable* item = Packet(ts);
      EXPECT_EQ(f.Filter(item), 0);  // the packet goes on through the queue
      ReleaseItem(item);
    }
    writer.WriteQueued();
  }

  fs::path dir_;
  FailingDisk disk_;
};

struct FailureCase {
  const char* name;
  ssize_t budget;      // what the disk takes of the first ten records before it fails
  int error;
  int truncate_error;  // the cut of a part record fails too
  std::vector<int64_t> expect;
  const char* reason;  // the system's text in the logged line
};

// The disk fails in the middle of a talk and recovers; records 100.. come
// after it recovered.
TEST_F(RecordingDisk, AFileReadsBackWholeRecordsWhateverTheDiskDid) {
  const std::vector<int64_t> after = Range(100, 110);
  auto concat = [](std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const FailureCase cases[] = {
      {"full in the middle of a record", static_cast<ssize_t>(kMagic + 4 * kRecord + 50), ENOSPC, 0,
       concat(Range(0, 4), after), "No space left on device"},
      {"full right after a record", static_cast<ssize_t>(kMagic + 4 * kRecord), ENOSPC, 0, concat(Range(0, 4), after),
       "No space left on device"},
      {"failing in the middle of a record", static_cast<ssize_t>(kMagic + 6 * kRecord + 3), EIO, 0,
       concat(Range(0, 6), after), "Input/output error"},
      {"full inside the magic", 3, ENOSPC, 0, after, "No space left on device"},
      // The part record stays: nothing may land behind it.
      {"the cut fails as well", static_cast<ssize_t>(kMagic + 2 * kRecord + 9), EIO, EIO,
       std::vector<int64_t>{0, 1, -1}, "Input/output error"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string(c.name) + ".sil");
    testing_support::RecordingLogSink log;
    disk_.budget = c.budget;
    disk_.error = c.error;
    disk_.truncate_error = c.truncate_error;
    SetVoiceFileCalls(&disk_);
    RecordWriter writer(false);
    {
      RecordFilter f(path, -1, -1, &writer);
      Talk(f, writer, 0, 10);
      disk_.budget = -1;  // space returns
      disk_.truncate_error = 0;
      Talk(f, writer, 100, 110);
    }
    EXPECT_EQ(ReadBack(path), c.expect);
    // Once per file, however many records it refused.
    const auto lines = log.Containing(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, sys::LogLevel::Error);
    EXPECT_NE(lines[0].message.find(c.reason), std::string::npos) << lines[0].message;
  }
}

// The same with the kernel's own short write: a file-size limit lets a write
// go up to the limit and refuses the rest, as a full disk does.
TEST_F(RecordingDisk, AShortWriteOfTheSystemLeavesNoPartRecord) {
  const std::string path = Path("limited.sil");
  RecordWriter writer(false);
  testing_support::RecordingLogSink log;
  {
    RecordFilter f(path, -1, -1, &writer);
    Talk(f, writer, 0, 3);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit limited = old;
    limited.rlim_cur = kMagic + 5 * kRecord + 40;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    Talk(f, writer, 3, 10);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    Talk(f, writer, 100, 105);
  }
  std::vector<int64_t> expect = Range(0, 5);
  for (int64_t ts = 100; ts < 105; ++ts) expect.push_back(ts);
  EXPECT_EQ(ReadBack(path), expect);
  EXPECT_EQ(log.Containing(path).size(), 1u);
}

struct OpenCase {
  const char* name;
  int open_error;       // through the failing disk; 0: a real failure
  const char* folder;   // the recording folder under the test's folder
  const char* reason;
};

// A folder the file cannot be made in: the talk goes on unrecorded and the
// failure is logged once, with the path and the system's reason.
TEST_F(RecordingDisk, AFileThatCannotBeMadeIsLoggedOnceAndTheTalkGoesOn) {
  const OpenCase cases[] = {
      {"read-only folder", EROFS, "ro", "Read-only file system"},
      {"folder refused", EACCES, "denied", "Permission denied"},
      {"folder missing", 0, "missing", "No such file or directory"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.open_error != 0) fs::create_directories(dir_ / c.folder);
    disk_.open_error = c.open_error;
    SetVoiceFileCalls(&disk_);
    const std::string path = Path(std::string(c.folder) + "/7.sil");
    testing_support::RecordingLogSink log;
    RecordWriter writer(false);
    {
      RecordFilter f(path, -1, -1, &writer);
      EXPECT_FALSE(f.Storage().IsWritable());
      Talk(f, writer, 0, 20);
    }
    EXPECT_FALSE(fs::exists(path));
    const auto lines = log.Containing(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, sys::LogLevel::Error);
    EXPECT_NE(lines[0].message.find(c.reason), std::string::npos) << lines[0].message;
  }
}

}  // namespace
