// Every talk records into a file of its own. Talks are named by SSRC, drawn
// from 1..32767, so a folder that has been used for a while already holds the
// name a new talk wants: the earlier recording must keep its bytes, the new
// talk must land whole in a file of its own, and the index must name each
// talk's own file. Our own talk draws its SSRC again, a few times; a received
// talk (whose SSRC the sender chose), and our own once its draws were taken,
// records as "<ssrc>-<count>", the count drawn, so that finding a free name
// costs a handful of file creations however long the folder's history.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/record/record_writer.h"
#include "media/record/recording_claim.h"
#include "media/record/silk_file_stream_source.h"
#include "media/record/silk_storage.h"
#include "media/transport/endpointpool.h"
#include "media/transport/rtpobject.h"
#include "media/transport/rtpprotocol.h"
#include "media/transport/transmittable.h"
#include "media/transport/udpendpoint.h"
#include "media/voice/audio_decoder.h"
#include "media/voice/incoming_transaction.h"
#include "media/voice/outgoing_transaction.h"
#include "media/voice/talk_config.h"
#include "platform/audio/backend.h"
#include "platform/audio/paced_backends.h"
#include "tests/media/media_test_util.h"
#include "tests/support/recording_poster.h"

namespace recording_names {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The records of a voice file: its codec and each record's timestamp.
struct VoiceFile {
  int32_t codec = -1;
  std::vector<uint32_t> timestamps;
  bool operator==(const VoiceFile&) const = default;
};

void PrintTo(const VoiceFile& f, std::ostream* os) {
  *os << "codec " << f.codec << ", records at";
  for (uint32_t ts : f.timestamps) *os << " " << ts;
}

VoiceFile ReadVoiceFile(const fs::path& path) {
  media::SilkStorage storage(path.string(), media::SilkStorage::kRead);
  VoiceFile file;
  if (!storage.IsReadable()) return file;
  file.codec = storage.Codec();
  media::SilRecord record;
  while (storage.ReadRecord(&record) == 0) {
    file.timestamps.push_back(record.timestamp);
    delete[] record.data;
  }
  return file;
}

// The "filename" members of the index, in order.
std::vector<std::string> IndexedNames(const fs::path& index) {
  std::ifstream in(index);
  Json::Value root;
  Json::Reader reader;
  std::vector<std::string> names;
  if (!reader.parse(in, root) || !root.isArray()) return {"index not readable"};
  for (const Json::Value& entry : root) names.push_back(entry["filename"].asString());
  return names;
}

const sockaddr_in kMediaServer = media_test::Ipv4("127.0.0.1", 6100);

// One voice packet as a queue carries it: one frame-list entry of 36 bytes
// for SILK (payload types 96 to 99), a 40-byte payload for EVRC; with
// marker set and no payload, an end-of-talk packet.
media::Transmittable* Voice(uint32_t ssrc, uint16_t seq, uint32_t timestamp, uint8_t type, bool marker = false) {
  media_test::RtpSpec s;
  s.ssrc = ssrc;
  s.sequence = seq;
  s.timestamp = timestamp;
  s.payload_type = type;
  s.marker = marker;
  s.payload_length = marker ? 0 : 40;
  s.extension = media_test::TalkExtension(31, 900, 1);
  std::vector<uint8_t> d = media_test::RtpDatagram(s);
  if (!marker && type < 100) {
    uint8_t* p = d.data() + d.size() - s.payload_length;
    p[0] = 36;
    p[1] = 0;
    p[38] = p[39] = 0;
  }
  uint8_t* data = media_test::HeapCopy(d);
  media::ProtoObject* p = media::GlobalRtpProtocol.CreatePacket(data, static_cast<uint32_t>(d.size()));
  media::GlobalRtpProtocol.Decode(p, data, static_cast<uint32_t>(d.size()));
  return media::Transmittable::Received(media::kRtpChannel, kMediaServer, p);
}

enum class Direction { kOurs, kReceived };

// One talk as recorded: the name of its file and the SSRC its packets carry.
struct Talk {
  std::string file_name;
  uint32_t ssrc = 0;
};

std::string FileNameOf(const std::string& path) { return fs::path(path).stem().string(); }

class RecordingNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // A talk of our own starts only when the sound card can capture: the
    // null device, which always can.
    static audio::NullBackend backend;
    audio::InstallBackend(&backend);
    dir_ = fs::temp_directory_path() / ("recording-names-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    endpoint_ = media::EndPointPool::Instance().Acquire(0, media::kEndpointKindUdp, &media::SessionPacketPool,
                                                       media::kDefaultBacklogCapacity);
    media::EndPointPool::Instance().InstallRtp(endpoint_, media::kRtpChannel);
  }
  void TearDown() override {
    media::EndPointPool::Instance().Release(endpoint_);
    media::RecordWriter::Instance().Stop();  // its index writes land in dir_
    fs::remove_all(dir_);
  }

  std::wstring WideDir(const fs::path& dir) const {
    const std::string d = dir.string();
    return std::wstring(d.begin(), d.end());
  }

  // A talk of ours under ssrc, recorded into dir: packets voice packets of
  // SILK, timestamps from first_ts on. Answers what it recorded as.
  Talk OurTalk(const fs::path& dir, uint32_t ssrc, int packets, uint32_t first_ts) {
    media::TalkConfig config;
    media::BuildTalkConfig(&config, ssrc, nullptr, 0, 0, 3, 10);
    media::OutgoingTransaction t(kMediaServer, endpoint_, &media::SessionPacketPool, WideDir(dir), config, 7,
                                 "called");
    EXPECT_EQ(t.Start(), 0);
    // The test takes the packets off the queue itself.
    endpoint_->RemoveSendQueue(t.SendQueue());
    const Talk talk{FileNameOf(t.RecordingPath()), t.Ssrc()};
    for (int i = 0; i < packets; ++i) {
      EXPECT_EQ(t.SendQueue()->Push(Voice(t.Ssrc(), static_cast<uint16_t>(i), first_ts + i, 96)), 0);
    }
    EXPECT_EQ(t.SendEndAndClose(0), 0);
    // The talk's own packets, the end packets built by the transaction
    // included, carry the SSRC its recording is named by.
    while (media::Transmittable* item = t.SendQueue()->Pop()) {
      EXPECT_EQ(media::AsRtp(item->Packet())->Ssrc(), t.Ssrc());
      media::ReleaseItem(item);
    }
    return talk;
  }

  // A received talk under ssrc, recorded into dir, ended by its marker.
  Talk ReceivedTalk(const fs::path& dir, uint32_t ssrc, int packets, uint32_t first_ts, uint8_t type) {
    auto t = std::make_unique<media::IncomingTransaction>(kMediaServer, endpoint_, &media::SessionPacketPool,
                                                          WideDir(dir), ssrc, 0, 31, "called");
    EXPECT_EQ(t->Open(), 0);
    uint16_t seq = 0;
    for (; seq < packets; ++seq) EXPECT_EQ(t->Queue()->Push(Voice(ssrc, seq, first_ts + seq, type)), 0);
    EXPECT_EQ(t->Queue()->Push(Voice(ssrc, seq, first_ts + seq, type, true)), 0);
    const Talk talk{FileNameOf(t->RecordingPath()), ssrc};
    t.reset();
    return talk;
  }

  Talk Record(Direction direction, const fs::path& dir, uint32_t ssrc, int packets, uint32_t first_ts,
              uint8_t type) {
    return direction == Direction::kOurs ? OurTalk(dir, ssrc, packets, first_ts)
                                         : ReceivedTalk(dir, ssrc, packets, first_ts, type);
  }

  testing_support::RecordingPoster poster_;  // a received talk's close reports to the main window
  media::UdpEndPoint* endpoint_ = nullptr;
  fs::path dir_;
};

// Counts the voice files a talk tries to create: every opening through the
// storage's seam is one.
class CountedCreations : public media::VoiceFileCalls {
 public:
  CountedCreations() { replaced_ = media::SetVoiceFileCalls(this); }
  ~CountedCreations() override { media::SetVoiceFileCalls(replaced_); }
  int Open(const char* path, int flags, mode_t mode) override {
    ++count;
    return VoiceFileCalls::Open(path, flags, mode);
  }
  int count = 0;

 private:
  media::VoiceFileCalls* replaced_ = nullptr;
};

// What finding a free name may cost a talk at any history of its folder.
constexpr int kHandfulOfCreations = 12;

// Earlier recordings: each file holds its own name, so that a change to any
// of them shows.
void FillFolder(const fs::path& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) std::ofstream(dir / (name + ".sil"), std::ios::binary) << name;
}

// The earlier recordings whose bytes are no longer their name.
std::vector<std::string> ChangedFiles(const fs::path& dir, const std::vector<std::string>& names) {
  std::vector<std::string> changed;
  for (const std::string& name : names) {
    const std::vector<uint8_t> bytes = FileBytes(dir / (name + ".sil"));
    if (std::string(bytes.begin(), bytes.end()) != name) changed.push_back(name);
  }
  return changed;
}

// "<digits>-<count>": a recording of the SSRC digits whose plain name was taken.
bool IsSuffixedName(const std::string& name, const std::string& digits) {
  if (name.size() <= digits.size() + 1 || name.compare(0, digits.size() + 1, digits + "-") != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(digits.size()) + 1, name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<uint32_t> Timestamps(uint32_t first, int count) {
  std::vector<uint32_t> out;
  for (int i = 0; i < count; ++i) out.push_back(first + static_cast<uint32_t>(i));
  return out;
}

// A talk whose name an earlier recording of the folder has, in all four
// orders of our own and received talks; the later one is received in EVRC in
// one case, so that a shared file would also have been decoded with the
// wrong codec. The earlier file keeps its bytes, the later talk is whole in
// its own file, and each index entry names the file of its own talk, which
// the player opens with that talk's codec.
TEST_F(RecordingNames, ALaterTalkOfATakenNameRecordsIntoAFileOfItsOwn) {
  constexpr uint32_t kSsrc = 12345;
  struct Case {
    const char* name;
    Direction first, second;
    uint8_t second_type;
  };
  const Case cases[] = {
      {"ours after ours", Direction::kOurs, Direction::kOurs, 96},
      {"ours after a received one", Direction::kReceived, Direction::kOurs, 96},
      {"received after ours, in another codec", Direction::kOurs, Direction::kReceived, 100},
      {"received after a received one", Direction::kReceived, Direction::kReceived, 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    fs::create_directories(dir);
    const Talk first = Record(c.first, dir, kSsrc, 3, 1000, 96);
    ASSERT_EQ(first.file_name, "12345");
    const std::vector<uint8_t> first_bytes = FileBytes(dir / "12345.sil");
    ASSERT_EQ(ReadVoiceFile(dir / "12345.sil"), (VoiceFile{1, Timestamps(1000, 3)}));

    const Talk second = Record(c.second, dir, kSsrc, 4, 5000, c.second_type);
    media::RecordWriter::Instance().Stop();  // writes the index entries still queued

    EXPECT_EQ(FileBytes(dir / "12345.sil"), first_bytes) << "the earlier recording changed";
    if (c.second == Direction::kOurs) {
      // Our talk drew another SSRC; its packets and its file carry it.
      EXPECT_NE(second.ssrc, kSsrc);
      EXPECT_GE(second.ssrc, 1u);
      EXPECT_LE(second.ssrc, 32767u);
      EXPECT_EQ(second.file_name, std::to_string(second.ssrc));
    } else {
      EXPECT_TRUE(IsSuffixedName(second.file_name, "12345")) << second.file_name;
    }
    const int32_t second_codec = c.second_type >= 100 ? 2 : 1;
    EXPECT_EQ(ReadVoiceFile(dir / (second.file_name + ".sil")), (VoiceFile{second_codec, Timestamps(5000, 4)}));

    // The index names each talk's own file; played from its entry (the path
    // the console builds from "filename"), each plays its own talk.
    ASSERT_EQ(IndexedNames(dir / "json.json"), (std::vector<std::string>{"12345", second.file_name}));
    struct Played {
      std::string file_name;
      int32_t codec;
      uint32_t first_ts;
    };
    for (const Played& p : {Played{"12345", 1, 1000}, Played{second.file_name, second_codec, 5000}}) {
      SCOPED_TRACE(p.file_name);
      media::SilkFileStreamSource source((dir / (p.file_name + ".sil")).string(), 1);
      ASSERT_EQ(source.Open(), 0);
      ASSERT_NE(source.Decoder(), nullptr);
      EXPECT_EQ(source.Decoder()->Kind(), p.codec);
      media::SilRecord record;
      ASSERT_EQ(source.Storage().ReadRecord(&record), 0);
      EXPECT_EQ(record.timestamp, p.first_ts);
      delete[] record.data;
    }
  }
}

// Received talks of one SSRC: the first takes "77", each later one "77-" and
// a count of its own; each file holds its whole talk.
TEST_F(RecordingNames, ReceivedTalksOfOneSsrcEachTakeANameOfTheirOwn) {
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    names.push_back(ReceivedTalk(dir_, 77, 2, 100u * static_cast<uint32_t>(i), 96).file_name);
  }
  EXPECT_EQ(names[0], "77");
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(IsSuffixedName(names[i], "77")) << names[i];
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  media::RecordWriter::Instance().Stop();
  EXPECT_EQ(IndexedNames(dir_ / "json.json"), names);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ReadVoiceFile(dir_ / (names[i] + ".sil")), (VoiceFile{1, Timestamps(100u * i, 2)})) << names[i];
  }
}

// The storage alone: two SILK records, then the same name opened again for
// an EVRC talk. The second opening may write nothing: the file reads back as
// the two SILK records it held, byte for byte.
TEST_F(RecordingNames, AStorageNeverWritesIntoAnExistingFile) {
  const std::string path = (dir_ / "9.sil").string();
  uint8_t data[20] = {1, 2, 3};
  {
    media::SilkStorage silk(path, media::SilkStorage::kAppend);
    ASSERT_TRUE(silk.IsWritable());
    EXPECT_FALSE(silk.NameTaken());
    ASSERT_TRUE(silk.SetCodec(1));
    for (uint32_t ts : {1u, 2u}) ASSERT_EQ(silk.WriteRecord(media::SilRecord{0, 20, ts, data}), 0);
  }
  const std::vector<uint8_t> before = FileBytes(path);
  {
    media::SilkStorage evrc(path, media::SilkStorage::kAppend);
    EXPECT_TRUE(evrc.NameTaken());
    EXPECT_FALSE(evrc.IsWritable());
    evrc.SetCodec(2);
    EXPECT_EQ(evrc.WriteRecord(media::SilRecord{2, 20, 3, data}), media::kVoiceFileError);
  }
  EXPECT_EQ(FileBytes(path), before);
  EXPECT_EQ(ReadVoiceFile(path), (VoiceFile{1, {1, 2}}));
}

// Talks that want one name at the same moment, on several threads: the name
// goes to exactly one of them, and with ClaimRecording each gets a name of
// its own.
TEST_F(RecordingNames, ANameGoesToOneTalkWhateverRunsAtTheSameMoment) {
  constexpr int kTalks = 8;
  std::barrier start(kTalks);
  std::vector<std::unique_ptr<media::SilkStorage>> storages(kTalks);
  std::vector<media::ClaimedRecording> claims(kTalks);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTalks; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      storages[i] = std::make_unique<media::SilkStorage>((dir_ / "5.sil").string(), media::SilkStorage::kAppend);
      start.arrive_and_wait();
      claims[i] = media::ClaimRecording(dir_.string(), 1, [](int) { return std::string("6"); });
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::count_if(storages.begin(), storages.end(), [](const auto& s) { return s->IsWritable(); }), 1);
  std::set<std::string> names;
  for (const media::ClaimedRecording& c : claims) {
    ASSERT_NE(c.filter, nullptr);
    EXPECT_TRUE(c.filter->Storage().IsWritable()) << c.file_name;
    names.insert(c.file_name);
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kTalks));
  EXPECT_EQ(names.count("6"), 1u);
  for (const std::string& name : names) EXPECT_TRUE(name == "6" || IsSuffixedName(name, "6")) << name;
}

// A folder holding every plain name, 1.sil to 32767.sil, as a year of a busy
// console's single calls leaves "p2p": a member talks, then the dispatcher.
// Each talk is recorded whole in a new file of its own, found in a handful
// of file creations; the earlier files keep their bytes and the index names
// both talks.
TEST_F(RecordingNames, AFolderWithEveryPlainNameTakenStillRecordsEachTalk) {
  std::vector<std::string> earlier;
  for (int ssrc = 1; ssrc <= 32767; ++ssrc) earlier.push_back(std::to_string(ssrc));
  FillFolder(dir_, earlier);

  struct Step {
    const char* name;
    Direction direction;
    uint32_t first_ts;
  };
  const Step steps[] = {{"the member's talk", Direction::kReceived, 1000},
                        {"the dispatcher's talk", Direction::kOurs, 5000}};
  std::vector<std::string> names;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    CountedCreations creations;
    const Talk talk = Record(step.direction, dir_, 12345, 3, step.first_ts, 96);
    EXPECT_LE(creations.count, kHandfulOfCreations);
    // Named by the SSRC its packets carry, with a count after it.
    EXPECT_TRUE(IsSuffixedName(talk.file_name, std::to_string(talk.ssrc))) << talk.file_name;
    names.push_back(talk.file_name);
  }
  media::RecordWriter::Instance().Stop();  // writes the index entries still queued

  EXPECT_NE(names[0], names[1]);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(ReadVoiceFile(dir_ / (names[i] + ".sil")), (VoiceFile{1, Timestamps(steps[i].first_ts, 3)}))
        << names[i];
  }
  EXPECT_EQ(IndexedNames(dir_ / "json.json"), names);
  EXPECT_EQ(ChangedFiles(dir_, earlier), std::vector<std::string>{});
  // Nothing else was left in the folder but the index and its lock file.
  EXPECT_TRUE(fs::exists(dir_ / "json.json.lock"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(earlier.size() + names.size() + 2));
}

// A sender whose SSRC never changes (a gateway) with 5,000 recordings in the
// folder, "4242" and "4242-2" to "4242-5001": its next talk is recorded
// whole under a new name, found in a handful of file creations.
TEST_F(RecordingNames, ALongHistoryOfOneSsrcCostsTheNextTalkAHandfulOfCreations) {
  std::vector<std::string> earlier{"4242"};
  for (int count = 2; count <= 5001; ++count) earlier.push_back("4242-" + std::to_string(count));
  FillFolder(dir_, earlier);

  CountedCreations creations;
  const Talk talk = ReceivedTalk(dir_, 4242, 3, 700, 96);
  EXPECT_LE(creations.count, kHandfulOfCreations);
  media::RecordWriter::Instance().Stop();

  EXPECT_TRUE(IsSuffixedName(talk.file_name, "4242")) << talk.file_name;
  EXPECT_EQ(std::count(earlier.begin(), earlier.end(), talk.file_name), 0) << talk.file_name;
  EXPECT_EQ(ReadVoiceFile(dir_ / (talk.file_name + ".sil")), (VoiceFile{1, Timestamps(700, 3)}));
  EXPECT_EQ(IndexedNames(dir_ / "json.json"), std::vector<std::string>{talk.file_name});
  EXPECT_EQ(ChangedFiles(dir_, earlier), std::vector<std::string>{});
}

// A folder that refuses files for another reason than a taken name ends the
// search at once, whatever names are left to try: the talk goes on
// unrecorded there, under its first name.
TEST_F(RecordingNames, AFolderThatRefusesFilesIsNotSearched) {
  CountedCreations creations;
  media::ClaimedRecording c = media::ClaimRecording((dir_ / "missing").string(), media::kOwnTalkPlainNames,
                                                    [](int) { return std::string("3"); });
  EXPECT_EQ(creations.count, 1);
  ASSERT_NE(c.filter, nullptr);
  EXPECT_FALSE(c.filter->Storage().IsWritable());
  EXPECT_FALSE(c.filter->Storage().NameTaken());
  EXPECT_EQ(c.file_name, "3");
}

}  // namespace
}  // namespace recording_names
