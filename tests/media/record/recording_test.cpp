// Voice files (".sil"), the record filter and the recordings index
// "json.json". The index is checked with jq, an independent JSON reader.
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/record/call_record_index.h"
#include "media/transport/memorypool.h"
#include "media/record/record_filter.h"
#include "media/record/record_writer.h"
#include "media/transport/rtpobject.h"
#include "media/record/silk_storage.h"
#include "media/transport/transmittable.h"
#include "tests/media/media_test_util.h"
#include "tests/support/recording_log_sink.h"

namespace {

namespace fs = std::filesystem;
using namespace media;

std::vector<uint8_t> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The files in folder besides an index and the lock its writers share.
std::vector<fs::path> BesideIndex(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename() != "json.json" && e.path().filename() != "json.json.lock") found.push_back(e.path());
  return found;
}

// Runs jq on file; answers its output, or "jq failed".
std::string Jq(const std::string& filter, const std::string& file) {
  const std::string cmd = "jq -c '" + filter + "' '" + file + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof(buf), p)) out += buf;
  const int rc = p ? ::pclose(p) : -1;
  if (rc != 0) return "jq failed";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An RTP packet item as a queue would carry it.
Transmittable* Packet(int pt, uint32_t ts, const std::vector<uint8_t>& payload) {
  uint8_t* buf = HeapAlloc(static_cast<uint32_t>(12 + payload.size() + 1));
  std::memcpy(buf + 12, payload.data(), payload.size());
  auto* p = new BuiltRtpObject(buf, static_cast<uint32_t>(12 + payload.size() + 1), nullptr);
  p->SetPayloadType(static_cast<uint8_t>(pt));
  p->SetTimestamp(ts);
  p->SetPayload(12, static_cast<uint32_t>(payload.size()));
  p->SetProtocolId(kRtpProtocolId);
  return new Transmittable(kRtpChannel, nullptr, p);
}

// A SILK payload: one frame-list entry per length, filled with its length.
std::vector<uint8_t> FrameListPayload(const std::vector<uint16_t>& lengths) {
  std::vector<uint8_t> out;
  for (uint16_t len : lengths) {
    out.push_back(static_cast<uint8_t>(len & 0xFF));
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.insert(out.end(), len, static_cast<uint8_t>(len));
    if (out.size() & 1) out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("recording-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& n) const { return (dir_ / n).string(); }
  fs::path dir_;
};

// ---- voice files ----

TEST_F(Recording, FilterWritesOneRecordPerEntryAfterTheMagic) {
  const uint32_t t = 0x01020304;
  {
    RecordFilter f(Path("77.sil"), -1, -1);
    auto* item = Packet(96, t, FrameListPayload({300, 280}));
    EXPECT_EQ(f.Filter(item), 0);
    ReleaseItem(item);
    // Another rate or another codec after the first packet: not recorded.
    for (int pt : {97, 100, 0}) {
      item = Packet(pt, t + 1, FrameListPayload({10}));
      f.Filter(item);
      ReleaseItem(item);
    }
    EXPECT_EQ(f.Codec(), 1);
    EXPECT_EQ(f.RateIndex(), 0);
  }
  const auto b = Bytes(Path("77.sil"));
  ASSERT_EQ(b.size(), 7u + 6 + 300 + 6 + 280);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 7), "#!SILK\n");
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 7, b.begin() + 13), (std::vector<uint8_t>{0x01, 0x2C, 1, 2, 3, 4}));
  EXPECT_EQ(b[13], 44);  // 300 & 0xFF
  const size_t second = 7 + 6 + 300;
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + second, b.begin() + second + 6),
            (std::vector<uint8_t>{0x01, 0x18, 1, 2, 3, 4}));
}

TEST_F(Recording, EvrcPayloadIsOneRecord) {
  {
    RecordFilter f(Path("e.sil"), -1, -1);
    auto* item = Packet(101, 9, std::vector<uint8_t>(200, 0x33));
    f.Filter(item);
    ReleaseItem(item);
  }
  const auto b = Bytes(Path("e.sil"));
  ASSERT_EQ(b.size(), 7u + 6 + 200);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 7), "#!EVRC\n");
  EXPECT_EQ(b[7], 0x40);
  EXPECT_EQ(b[8], 0xC8);
}

// The filter runs inside a queue's push, under the receive path's locks: it
// leaves the file alone and hands its records to the writer, which writes
// them; a filter that goes writes what the writer has not. Either way every
// record reaches the file, in order, after one magic.
TEST_F(Recording, RecordsReachTheFileThroughTheWriterOrWhenTheFilterGoes) {
  struct Case {
    const char* name;
    int packets;
    bool writer_runs;  // the writer writes before the filter goes
  };
  for (const Case& c : {Case{"written by the writer", 3, true}, Case{"left to the filter as it goes", 3, false},
                        Case{"one packet, written by the writer", 1, true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string(c.name) + ".sil");
    RecordWriter writer(false);
    {
      RecordFilter f(path, -1, -1, &writer);
      for (int i = 0; i < c.packets; ++i) {
        auto* item = Packet(96, 1000u + static_cast<uint32_t>(i), FrameListPayload({30, 20}));
        f.Filter(item);
        ReleaseItem(item);
      }
      // Nothing written by the pushes; the filter is queued once.
      EXPECT_EQ(fs::file_size(path), 0u);
      EXPECT_EQ(f.PendingBytes(), static_cast<size_t>(c.packets) * (2 * 7 + 30 + 20));
      EXPECT_EQ(writer.Queued(), 1u);
      if (c.writer_runs) {
        EXPECT_EQ(writer.WriteQueued(), 1);
        EXPECT_EQ(f.PendingBytes(), 0u);
        // On disk while the talk goes on, not only once it ends.
        EXPECT_EQ(fs::file_size(path), 7u + static_cast<size_t>(c.packets) * (2 * 6 + 30 + 20));
      }
    }
    EXPECT_EQ(writer.Queued(), 0u);  // a filter that goes is withdrawn
    SilkStorage r(path, SilkStorage::kRead);
    ASSERT_TRUE(r.IsReadable());
    for (int i = 0; i < c.packets; ++i) {
      for (int length : {30, 20}) {
        SilRecord rec;
        ASSERT_EQ(r.ReadRecord(&rec), 0);
        EXPECT_EQ(rec.length, length);
        EXPECT_EQ(rec.timestamp, 1000u + static_cast<uint32_t>(i));
        EXPECT_EQ(rec.data[0], length);
        delete[] rec.data;
      }
    }
    SilRecord end;
    EXPECT_EQ(r.ReadRecord(&end), kVoiceFileError);
  }
}

// The writer's thread writes while packets keep coming; whatever it has not
// written when the filter goes is written then. No record is lost or reordered.
TEST_F(Recording, AWriterThreadLosesNothingWhilePacketsKeepComing) {
  constexpr int kPackets = 400;
  RecordWriter writer(true);
  {
    RecordFilter f(Path("busy.sil"), -1, -1, &writer);
    std::thread pusher([&] {
      for (int i = 0; i < kPackets; ++i) {
        auto* item = Packet(101, static_cast<uint32_t>(i), std::vector<uint8_t>(100, static_cast<uint8_t>(i)));
        f.Filter(item);
        ReleaseItem(item);
      }
    });
    pusher.join();
  }
  SilkStorage r(Path("busy.sil"), SilkStorage::kRead);
  ASSERT_TRUE(r.IsReadable());
  EXPECT_EQ(r.Codec(), 2);
  for (int i = 0; i < kPackets; ++i) {
    SilRecord rec;
    ASSERT_EQ(r.ReadRecord(&rec), 0) << i;
    EXPECT_EQ(rec.timestamp, static_cast<uint32_t>(i));
    EXPECT_EQ(rec.data[99], static_cast<uint8_t>(i));
    delete[] rec.data;
  }
  SilRecord end;
  EXPECT_EQ(r.ReadRecord(&end), kVoiceFileError);
}

// A record filter on the name of an existing recording writes nothing into
// it (the name is taken: the talk must record elsewhere); the first talk's
// file keeps its one magic and its records, and reads from the start again.
TEST_F(Recording, AFilterOnATakenNameLeavesTheRecordingAlone) {
  for (int round = 0; round < 2; ++round) {
    RecordFilter f(Path("5.sil"), -1, -1);
    EXPECT_EQ(f.Storage().NameTaken(), round == 1);
    auto* item = Packet(98, 100 + round, FrameListPayload({20}));
    f.Filter(item);
    ReleaseItem(item);
  }
  const auto b = Bytes(Path("5.sil"));
  EXPECT_EQ(b.size(), 7u + 6 + 20);
  SilkStorage r(Path("5.sil"), SilkStorage::kRead);
  ASSERT_TRUE(r.IsReadable());
  SilRecord rec;
  ASSERT_EQ(r.ReadRecord(&rec), 0);
  EXPECT_EQ(rec.rate_index, 2);
  EXPECT_EQ(rec.length, 20);
  EXPECT_EQ(rec.timestamp, 100u);
  delete[] rec.data;
  SilRecord end;
  EXPECT_EQ(r.ReadRecord(&end), kVoiceFileError);
  EXPECT_TRUE(r.Rewind());
  ASSERT_EQ(r.ReadRecord(&end), 0);
  EXPECT_EQ(end.timestamp, 100u);
  delete[] end.data;
}

TEST_F(Recording, WriteRecordRefusals) {
  auto writer = std::make_unique<SilkStorage>(Path("w.sil"), SilkStorage::kAppend);
  SilkStorage& s = *writer;
  uint8_t data[8200] = {};
  struct Case {
    int32_t rate, length;
    uint8_t* data;
    int expect;
  };
  // Codec unknown while the magic is due.
  EXPECT_EQ(s.WriteRecord(SilRecord{0, 10, 1, data}), kVoiceFileError);
  ASSERT_TRUE(s.SetCodec(1));
  EXPECT_FALSE(s.SetCodec(3));
  for (const Case& c : {Case{4, 10, data, kVoiceFileError}, Case{-1, 10, data, kVoiceFileError},
                        Case{0, 0, data, kVoiceFileError}, Case{0, 10, nullptr, kVoiceFileError},
                        Case{0, 8192, data, kVoiceFileError},  // longer than 13 bits: refused, not cut
                        Case{3, 8191, data, 0}}) {
    EXPECT_EQ(s.WriteRecord(SilRecord{c.rate, c.length, 7, c.data}), c.expect) << c.rate << "/" << c.length;
  }
  writer.reset();
  SilkStorage reader(Path("w.sil"), SilkStorage::kRead);
  EXPECT_EQ(reader.WriteRecord(SilRecord{0, 10, 1, data}), kVoiceFileError);
  EXPECT_FALSE(reader.SetCodec(1));
  EXPECT_EQ(fs::file_size(Path("w.sil")), 7u + 6 + 8191);
}

TEST_F(Recording, DamagedVoiceFilesAreRefused) {
  auto file = [&](std::vector<uint8_t> bytes) {
    std::ofstream(Path("x.sil"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Path("x.sil");
  };
  auto silk = [](std::vector<uint8_t> rest) {
    std::vector<uint8_t> v = {'#', '!', 'S', 'I', 'L', 'K', '\n'};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  EXPECT_FALSE(SilkStorage(file({'#', '!', 'A', 'M', 'R', '\n', 0, 0}), SilkStorage::kRead).IsReadable());
  EXPECT_FALSE(SilkStorage(file({'#', '!', 'S', 'I'}), SilkStorage::kRead).IsReadable());
  EXPECT_FALSE(SilkStorage(Path("missing.sil"), SilkStorage::kRead).IsReadable());
  const std::vector<std::vector<uint8_t>> bad = {
      silk({0xA0, 0x05, 0, 0, 0, 1, 1, 2, 3, 4, 5}),  // rate index 5
      silk({0x80, 0x05, 0, 0, 0, 1, 1, 2, 3, 4, 5}),  // rate index 4
      silk({0x00, 0x00, 0, 0, 0, 1}),                 // length 0
      silk({0x00, 0x64, 0, 0, 0, 1, 1, 2, 3}),        // 100 bytes said, 3 there
      silk({0x00, 0x64, 0}),                          // short header
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SilkStorage s(file(bad[i]), SilkStorage::kRead);
    ASSERT_TRUE(s.IsReadable());
    EXPECT_EQ(s.Codec(), 1);
    SilRecord r;
    EXPECT_EQ(s.ReadRecord(&r), kVoiceFileError) << "case " << i;
  }
  // Random bytes after the magic: every answer stays inside the file.
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> rest(rng() % 300);
    for (auto& b : rest) b = static_cast<uint8_t>(rng());
    SilkStorage s(file(silk(rest)), SilkStorage::kRead);
    SilRecord r;
    size_t total = 0;
    while (s.ReadRecord(&r) == 0) {
      total += 6 + r.length;
      delete[] r.data;
    }
    EXPECT_LE(total, rest.size());
  }
}

// ---- the index ----

// Adds an entry as a talk does and lets the process-wide writer write it.
void AddEntry(const std::string& index, const std::string& file_name, int64_t uin, const std::string& called) {
  EXPECT_EQ(WriteCallRecordJson(index, file_name, uin, called), 0);
  RecordWriter::Instance().Stop();
}

TEST_F(Recording, FirstEntryCreatesAnArrayInStyledLayout) {
  const std::string index = Path("json.json");
  AddEntry(index, "1234", 1000, "Group A");
  EXPECT_EQ(Jq("length", index), "1");
  EXPECT_EQ(Jq(".[0] | [.uin, .filename, .called, (.key|tonumber > 1600000000)]", index),
            "[1000,\"1234\",[\"Group A\"],true]");
  EXPECT_EQ(Jq(".[0] | keys_unsorted", index), "[\"called\",\"filename\",\"key\",\"uin\"]");
  const auto text = Bytes(index);
  EXPECT_EQ(std::string(text.begin(), text.begin() + 7), "[\n   {\n");  // StyledWriter's indent
  AddEntry(index, "99", -5, "");
  EXPECT_EQ(Jq("[.[].filename]", index), "[\"1234\",\"99\"]");
  EXPECT_EQ(Jq(".[1].uin", index), "-5");
}

TEST_F(Recording, ConcurrentEntriesAreAllKept) {
  const std::string index = Path("json.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) WriteCallRecordJson(index, std::to_string(t * 100 + i), t, "c");
    });
  }
  for (auto& th : threads) th.join();
  RecordWriter::Instance().Stop();
  EXPECT_EQ(Jq("length", index), "200");
  EXPECT_EQ(Jq("[.[].filename] | unique | length", index), "200");
  EXPECT_EQ(BesideIndex(dir_), std::vector<fs::path>{});
}

// A voice file whose writes wait until the test lets them go: holds the
// record writer's thread inside a write.
class HeldDisk : public VoiceFileCalls {
 public:
  ssize_t Write(int fd, const void* data, size_t size) override {
    std::unique_lock<std::mutex> hold(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(hold, [&] { return released_; });
    return VoiceFileCalls::Write(fd, data, size);
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, media_test::kFaultTimeout, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// A talk's entry is only queued by the thread that starts the talk (the UI
// thread among them): while the writer's thread is held in a voice file's
// write, the entry is not in the index, and the call has returned. The
// writer writes it once let go.
TEST_F(Recording, AddingAnEntryLeavesTheIndexToTheWritersThread) {
  const std::string index = Path("json.json");
  HeldDisk disk;
  SetVoiceFileCalls(&disk);
  {
    RecordFilter f(Path("1.sil"), -1, -1);
    SetVoiceFileCalls(nullptr);
    auto* item = Packet(101, 1, std::vector<uint8_t>(100, 1));
    f.Filter(item);
    ReleaseItem(item);
    ASSERT_TRUE(disk.WaitEntered());
    EXPECT_EQ(WriteCallRecordJson(index, "1", 7, "c"), 0);
    EXPECT_FALSE(fs::exists(index));
    disk.Release();
  }
  RecordWriter::Instance().Stop();
  EXPECT_EQ(Jq("[.[].filename]", index), "[\"1\"]");
}

// What is queued when the writer stops (the engine's cleanup) or goes is
// written: nothing recorded is lost at shutdown.
TEST_F(Recording, AStoppingWriterWritesTheQueuedEntries) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    {
      RecordWriter writer(true);
      for (int i = 0; i < 40; ++i)
        writer.AddIndexEntry(Path(i % 2 ? "a/json.json" : "b/json.json"), CallRecordEntry{std::to_string(i), i, "c", 5});
      if (!destroy) {
        writer.Stop();
        // Stopped, not gone: a later entry starts the thread again.
        writer.AddIndexEntry(Path("a/json.json"), CallRecordEntry{"late", 1, "c", 5});
        writer.Stop();
      }
    }
    EXPECT_EQ(Jq("length", Path("b/json.json")), "20");
    EXPECT_EQ(Jq("[.[].filename] | .[-1]", Path("a/json.json")), destroy ? "\"39\"" : "\"late\"");
  }
}

// The writer adds entries to the text it last wrote instead of parsing the
// index again; the file must stay exactly what StyledWriter writes of the
// whole array, whatever the index held before (jsoncpp's own reader and
// writer are the reference).
TEST_F(Recording, AnIndexKeepsTheWritersLayoutAcrossRewrites) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no index yet
  };
  const Case cases[] = {
      {"no index", nullptr},
      {"empty array", "[]"},
      {"compact", "[{\"called\":[\"x\"],\"filename\":\"old\",\"key\":\"1\",\"uin\":1}]"},
      {"a comment after the last entry", "[ {\"filename\": \"old\"} // kept\n]"},
      {"a comment after the array", "[ {\"filename\": \"old\"} ]\n// kept"},
      {"a comment before the array", "// kept\n[ {\"filename\": \"old\"} ]"},
      {"entries that are no objects", "[1, \"two\"]"},
  };
  const std::string long_called(120, 'p');  // laid out on lines of its own
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string index = Path("json.json");
    if (c.before != nullptr) WriteText(index, c.before);
    CallRecordIndex writer;
    int n = 0;
    Json::Value root;
    for (int batch = 0; batch < 3; ++batch) {
      for (int i = 0; i < 2; ++i, ++n) writer.Add(index, CallRecordEntry{std::to_string(n), n, n % 2 ? long_called : "c", 9});
      writer.WritePending();
      const auto bytes = Bytes(index);
      const std::string text(bytes.begin(), bytes.end());
      ASSERT_TRUE(Json::Reader().parse(text, root, true)) << text;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      EXPECT_EQ(text, Json::StyledWriter().write(root)) << "batch " << batch;
#pragma GCC diagnostic pop
    }
    // The entries at the end, in order (comments keep jq out).
    ASSERT_GE(root.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(root[root.size() - 6 + static_cast<Json::ArrayIndex>(i)]["filename"].asString(), std::to_string(i));
    EXPECT_EQ(writer.Unwritten(), 0u);
  }
}

// An index changed by someone else since the writer wrote it is read again:
// what they added stays, what they broke is kept aside.
TEST_F(Recording, AnIndexChangedSinceItWasWrittenIsReadAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    const char* filenames;
    bool kept_aside;
  };
  const Case cases[] = {
      {"an entry added", [](const std::string& p) { WriteText(p, "[{\"filename\":\"a\"},{\"filename\":\"theirs\"}]"); },
       "[\"a\",\"theirs\",\"b\"]", false},
      {"cut off", [](const std::string& p) { WriteText(p, "[{\"filename\":\"a\"}"); }, "[\"b\"]", true},
      {"removed", [](const std::string& p) { fs::remove(p); }, "[\"b\"]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string index = Path("json.json");
    CallRecordIndex writer;
    writer.Add(index, CallRecordEntry{"a", 1, "c", 9});
    writer.WritePending();
    c.change(index);
    writer.Add(index, CallRecordEntry{"b", 2, "c", 9});
    writer.WritePending();
    EXPECT_EQ(Jq("[.[].filename]", index), c.filenames);
    EXPECT_EQ(BesideIndex(dir_).size(), c.kept_aside ? 1u : 0u);
  }
}

// An index that cannot be written stays as it was (never cut), keeps the
// new entries for its next rewrite, and says so once.
TEST_F(Recording, AnIndexThatCannotBeWrittenKeepsItsEntriesAndStaysWhole) {
  struct Case {
    const char* name;
    const char* reason;
  };
  for (const Case& c : {Case{"no folder", "No such file or directory"}, Case{"the disk refuses", "File too large"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "rec");
    const std::string index = Path("rec/json.json");
    testing_support::RecordingLogSink log;
    CallRecordIndex writer;
    writer.Add(index, CallRecordEntry{"first", 1, "c", 9});
    writer.WritePending();
    const auto before = Bytes(index);
    // Three tries fail: the rewrite of a full index is refused part way
    // (a file-size limit, the kernel's short write), or its folder is gone.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    if (std::string(c.name) == "no folder") {
      fs::rename(dir_ / "rec", dir_ / "away");
    } else {
      rlimit limited = old;
      limited.rlim_cur = before.size() + 10;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    for (int i = 0; i < 3; ++i) {
      writer.Add(index, CallRecordEntry{"waits" + std::to_string(i), 2, "c", 9});
      writer.WritePending();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    if (fs::exists(dir_ / "away")) fs::rename(dir_ / "away", dir_ / "rec");
    EXPECT_EQ(Bytes(index), before);
    EXPECT_EQ(writer.Unwritten(), 3u);
    const auto lines = log.Containing(index);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, sys::LogLevel::Error);
    EXPECT_NE(lines[0].message.find(c.reason), std::string::npos) << lines[0].message;

    // Writable again: the next rewrite (here with no new entry) takes them all.
    writer.WritePending();
    EXPECT_EQ(Jq("[.[].filename]", index), "[\"first\",\"waits0\",\"waits1\",\"waits2\"]");
    EXPECT_EQ(writer.Unwritten(), 0u);
    EXPECT_EQ(BesideIndex(dir_ / "rec"), std::vector<fs::path>{});
  }
}

// A writer killed at any moment leaves the index whole: it is replaced by a
// complete file or not at all.
TEST_F(Recording, AKilledWriterLeavesAValidIndex) {
  const std::string index = Path("json.json");
  AddEntry(index, "1", 1, "c");
  for (int round = 0; round < 5; ++round) {
    // The child tells of each entry it wrote; it is killed while it writes on,
    // a few entries in (more each round), wherever its next write then is.
    int written[2];
    ASSERT_EQ(::pipe(written), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(written[0]);
      CallRecordIndex writer;
      for (int i = 0;; ++i) {
        writer.Add(index, CallRecordEntry{std::to_string(i), 2, std::string(2000, 'x'), 9});
        writer.WritePending();
        const char one = 1;
        [[maybe_unused]] const ssize_t n = ::write(written[1], &one, 1);
      }
    }
    ::close(written[1]);
    bool writing = true;
    for (int entries = 0; entries < 1 + 2 * round && writing; ++entries) {
      pollfd p{written[0], POLLIN, 0};
      char one = 0;
      writing = ::poll(&p, 1, static_cast<int>(media_test::kFaultTimeout.count())) == 1 &&
                ::read(written[0], &one, 1) == 1;
    }
    EXPECT_TRUE(writing) << "round " << round << ": the writer stopped before it was killed";
    ::kill(child, SIGKILL);
    ::close(written[0]);
    ::waitpid(child, nullptr, 0);
    const std::string n = Jq("length", index);
    ASSERT_NE(n, "jq failed") << "round " << round;
    EXPECT_GE(std::stoi(n), 1);
  }
  // Whatever the killed writer left beside it, the next entry lands.
  const int before = std::stoi(Jq("length", index));
  AddEntry(index, "last", 3, "c");
  EXPECT_EQ(Jq("length", index), std::to_string(before + 1));
  EXPECT_EQ(Jq(".[-1].filename", index), "\"last\"");
}

TEST_F(Recording, DamagedOrForeignIndexIsKeptAsideAndAFreshArrayStarted) {
  struct Case {
    std::string content;
    bool kept_aside;
    const char* entries;
  };
  for (const Case& c : {Case{"[{\"uin\": 1, \"filename\": \"x\"", true, "1"},  // cut off mid-write
                        Case{std::string(5000, '['), true, "1"},  // nested past the reader's depth limit
                        Case{"{\"not\": \"an array\"}", true, "1"},
                        Case{"42", true, "1"},
                        Case{"", false, "1"},
                        Case{"null", false, "1"},
                        Case{"[ {\"filename\": \"old\"} ]", false, "2"}}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string index = Path("json.json");
    WriteText(index, c.content);
    AddEntry(index, "new", 7, "c");
    EXPECT_EQ(Jq("type", index), "\"array\"") << c.content;
    EXPECT_EQ(Jq("length", index), c.entries) << c.content;
    EXPECT_EQ(Jq(".[-1].filename", index), "\"new\"");
    const std::vector<fs::path> aside = BesideIndex(dir_);
    ASSERT_EQ(aside.size(), c.kept_aside ? 1u : 0u) << c.content;
    if (c.kept_aside) {
      EXPECT_EQ(aside[0].filename().string().rfind("json.json.corrupt-", 0), 0u);
      const auto kept = Bytes(aside[0].string());
      EXPECT_EQ(std::string(kept.begin(), kept.end()), c.content);
    }
  }
}

}  // namespace
