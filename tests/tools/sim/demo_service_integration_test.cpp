// The demo dispatch service as the console meets it: the console's own
// signalling client talks to its PTT server, HTTP requests drive its control
// endpoints, and a UDP socket stands in for the console's media endpoint.
// Talks and recordings are read with the console's readers and decoded, and
// must still be the sentence espeak-ng speaks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/voice/frame_list.h"
#include "media/record/silk_storage.h"
#include "platform/http/http_get.h"
#include "platform/silk/speech_codec.h"
#include "proto/byte_buffer.h"
#include "proto/call_signalling.h"
#include "proto/protocal_msg.pb.h"
#include "proto/ptt_command.h"
#include "proto/ptt_header.h"
#include "proto/signalling_client.h"
#include "tests/media/speech_measure.h"
#include "tests/proto/signalling_test_env.h"
#include "tests/support/wait_until.h"
#include "tools/sim/demo_service.h"

namespace {

// Replies of the local web server are small and quick.
const http::HttpLimits kTestLimits{std::chrono::seconds(10), 16u << 20};

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::PttCommand;
using proto::ToCode;
using testing_support::kPatience;

// The sentence the service is told to speak and also the reference espeak-ng renders once per
// suite; every decoded talk or recording is scored against that rendering.
constexpr const char* kSentence = "Engine two is back at the station.";
// The console's user id: the ping, calls and group actions go out as this user, and the recorded
// leave is matched against it.
constexpr uint32_t kUser = 1001;

// Parse errors are dropped and only the value is returned, so a reply that is not JSON shows up as
// failed field checks in the caller rather than as a parse error.
Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &v, &errors);
  return v;
}

// Reads four bytes as a big-endian unsigned value, for example 00 00 07 D2 gives 2002.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Decodes codec packets at 8000 Hz, every frame of each.
class Decoder {
 public:
  // The codec reports how many bytes its state needs; that buffer is allocated and initialised
  // once and then kept across every Add call, so consecutive packets decode as one stream.
  Decoder() {
    int32_t size = 0;
    silk::GetDecoderSize(&size);
    state_.resize(static_cast<size_t>(size));
    silk::InitDecoder(state_.data());
  }
  // One packet can hold several internal frames, so Decode is called again while
  // more_internal_frames is 1, each call writing at most 480 samples (60 ms at 8000 Hz) that are
  // appended to pcm. A failed call returns false at once, and samples already appended stay in
  // pcm.
  bool Add(const uint8_t* packet, int32_t bytes) {
    silk::DecoderControl control{};
    control.api_sample_rate = 8000;
    do {
      int16_t frame[480];
      int32_t samples = 480;
      if (silk::Decode(state_.data(), &control, 0, packet, bytes, frame, &samples) != silk::kOk) return false;
      pcm.insert(pcm.end(), frame, frame + samples);
    } while (control.more_internal_frames == 1);
    return true;
  }
  // Every sample decoded so far, in arrival order at 8000 Hz; ExpectSentence scores it against the
  // reference.
  std::vector<int16_t> pcm;

 private:
  std::vector<uint8_t> state_;
};

// A UDP socket standing in for the media endpoint of one of the console's
// sessions.
class MediaEndpoint {
 public:
  // The socket is never bound explicitly; the first sendto gives it an ephemeral local port, and
  // that address is what the server then knows as a member. fd_ stays negative if socket() fails,
  // which the destructor checks.
  MediaEndpoint() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~MediaEndpoint() {
    if (fd_ >= 0) ::close(fd_);
  }
  MediaEndpoint(const MediaEndpoint&) = delete;
  MediaEndpoint& operator=(const MediaEndpoint&) = delete;

  // Sends a media heartbeat to the server at port, which makes this socket a
  // member there, and reads up to the server's reply: the datagrams the
  // server sent it before it read the heartbeat come first, since it sends
  // everything from one socket. False when no reply came.
  bool Heartbeat(uint16_t port, std::vector<std::vector<uint8_t>>* before = nullptr) {
    sockaddr_in media{};
    media.sin_family = AF_INET;
    media.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &media.sin_addr);
    // Sixteen bytes, 0x1C at both ends and zeros between.
    uint8_t heartbeat[16] = {0x1C};
    heartbeat[15] = 0x1C;
    if (::sendto(fd_, heartbeat, sizeof heartbeat, 0, reinterpret_cast<sockaddr*>(&media), sizeof media) != 16) {
      return false;
    }
    std::vector<uint8_t> d;
    // Datagrams are read until a 20-byte one starting with 0x1F, the server's reply, arrives. Any
    // other datagram received before it is kept in before when given; a Receive timeout ends the
    // loop with false.
    while (Receive(&d)) {
      if (d.size() == 20 && d[0] == 0x1F) return true;
      if (before != nullptr) before->push_back(d);
    }
    return false;
  }
  // The next datagram; false when none came within the patience.
  bool Receive(std::vector<uint8_t>* out) {
    pollfd p{fd_, POLLIN, 0};
    // Waits at most kPatience for one readable datagram; a timeout or a poll error both give
    // false.
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1) return false;
    // The buffer is grown to 2048 bytes for recv and then cut to the received length, so out holds
    // exactly one datagram.
    out->resize(2048);
    const ssize_t n = ::recv(fd_, out->data(), out->size(), 0);
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_;
};

// The reference speech and its directory are shared by the whole suite; each test gets a fresh
// service and signalling client from SetUp.
class DemoServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory is named after the process id, so separate test processes do not share or
    // delete each other's files.
    dir_ = fs::temp_directory_path() / ("demo-service-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // If the reference cannot be produced here, setup does not fail; ExpectSentence later fails
    // with a message when speech_ is empty.
    speech_ = speech_measure::WavSamples(speech_measure::SpeakWav(dir_, kSentence, 8000));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The order matters: the service must be running before its PTT port is known, the client must
  // be reset to that port before the socket opens, and the ping both tells the service the
  // console's address and yields the session key that later requests need, so a zero key stops the
  // test.
  void SetUp() override {
    service_ = std::make_unique<sim::DemoService>(Options());
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
    signalling_test::ResetClient(service_->PttPort());
    ASSERT_GE(proto::OpenPttSocket(), 0);
    proto::SetSignallingServerIp("127.0.0.1");
    proto::SendPing(kUser);  // the service now knows where the console is
    const std::optional<std::string> pong = Next(ToCode(PttCommand::PingResponse));
    ASSERT_TRUE(pong);
    proto::ParsePingResponse(*pong);  // the session key requests need
    ASSERT_NE(proto::CurrentSessionKey.load(), 0);
  }
  // Resets every piece of signalling client state SetUp touched, so the next test starts from
  // defaults; the service is stopped last.
  void TearDown() override {
    proto::ClosePttSocket();
    proto::CurrentSessionKey = 0;
    proto::ResetSignallingSettings();
    proto::SetSignallingServerIp("");
    service_->Stop();
  }

  sim::DemoOptions Options() {
    sim::DemoOptions o = sim::DefaultDemoOptions();
    // Port 0 lets the service pick free ports, which the tests read back through PttPort, WebPort
    // and MediaPort; zero delays make answers and voice packets go out at once.
    o.web_port = o.lookup_port = o.ptt_port = 0;
    o.answer_delay = 0ms;
    o.packet_interval = 0ms;
    o.sentence = kSentence;
    // The media servers take their time from media_clock_ms_ instead of a real clock, so quiet
    // limits only pass when a test moves it. The lambda captures this, and the service is a member
    // of the fixture, stopped in TearDown.
    o.media_clock = [this] {
      return sim::MediaServer::Clock::time_point(std::chrono::milliseconds(media_clock_ms_.load()));
    };
    return o;
  }

  // The body of the next datagram with that command; others wait for their
  // own turn (the service's pushes may overtake its answers).
  std::optional<std::string> Next(uint32_t command) {
    // Datagrams set aside by earlier calls are checked first, in arrival order. For example, a
    // status push that arrived while the ping reply was awaited is returned here later without
    // reading the socket.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->first == command) {
        std::string body = it->second;
        pending_.erase(it);
        return body;
      }
    }
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      proto::ByteBuffer in;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // Timeouts and non-datagram results just retry until the deadline; datagrams with an
      // unparsable header are dropped.
      if (proto::ReceiveFromPttServer(left, in) != proto::PttReceiveResult::kDatagram) continue;
      proto::PttHeader header;
      if (!header.Parse(in)) continue;
      std::string body(reinterpret_cast<const char*>(in.ReadPtr()), in.Readable());
      if (header.Command == command) return body;
      pending_.emplace_back(header.Command, std::move(body));
    }
    return std::nullopt;
  }
  // An empty body is sent as a null pointer with size zero; the tests' POST calls pass a single
  // space instead.
  std::string Web(const std::string& object, const std::string& verb = "GET", const std::string& body = "") {
    return http::HttpGet("127.0.0.1", service_->WebPort(), object, verb, kTestLimits, body.empty() ? nullptr : body.data(),
                         body.size());
  }
  // A push carries a list of items, each holding a serialised NotifyGroupUserStatusReq. An
  // unparsable push gives an empty vector and an unparsable item is skipped, so the callers' size
  // checks catch both.
  static std::vector<ptt::NotifyGroupUserStatusReq> Entries(const std::string& body) {
    std::vector<ptt::NotifyGroupUserStatusReq> out;
    ptt::PushGroupUserStatusReq push;
    if (!push.ParseFromString(body)) return out;
    for (const ptt::CmdItem& item : push.userstatus().list()) {
      ptt::NotifyGroupUserStatusReq e;
      if (e.ParseFromString(item.cmdbuf().buffer())) out.push_back(e);
    }
    return out;
  }
  // ASSERT_FALSE in a void helper returns only from this helper; the calling test carries on past
  // it.
  static void ExpectSentence(const std::vector<int16_t>& pcm) {
    ASSERT_FALSE(speech_.empty()) << "espeak-ng and sox are needed";
    const speech_measure::Score score = speech_measure::Measure(speech_, pcm, 8000);
    EXPECT_GE(score.correlation, speech_measure::kMinCorrelation);
  }

  static fs::path dir_;
  static std::vector<int16_t> speech_;
  // The media servers' clock: moved on by a test, never by itself.
  std::atomic<int64_t> media_clock_ms_{0};
  std::unique_ptr<sim::DemoService> service_;
  // Datagrams Next read while looking for another command, as command and body, in arrival order.
  std::vector<std::pair<uint32_t, std::string>> pending_;
};

fs::path DemoServiceTest::dir_;
std::vector<int16_t> DemoServiceTest::speech_;

TEST_F(DemoServiceTest, ControlEndpointsPushToTheConsole) {
  const std::string ok = "{\"ok\":true}";
  // Each control endpoint answers exactly {"ok":true} and pushes one datagram to the console, read
  // here through Next.
  ASSERT_EQ(Web("/sim/status?member=2002&status=9", "POST", " "), ok);
  auto entries = Entries(Next(ToCode(PttCommand::PushGroupUserStatusReq)).value_or(""));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].uin(), 2002u);
  EXPECT_EQ(entries[0].status(), 9u);
  // The pushed status carries group 3001, the same group the talk packets in
  // MemberTalkArrivesAsVoicePackets carry.
  EXPECT_EQ(entries[0].gid(), 3001u);

  ASSERT_EQ(Web("/sim/sos?member=2003&lat=52520008&lon=13404954", "POST", " "), ok);
  ptt::SosRecvRequest sos;
  ASSERT_TRUE(sos.ParseFromString(Next(ToCode(PttCommand::SosRecvRequest)).value_or("")));
  EXPECT_EQ(sos.senduin(), 2003u);
  EXPECT_EQ(sos.sendname().string(), "Chen Lu");
  EXPECT_EQ(sos.lat(), 52520008u);
  EXPECT_EQ(sos.lon(), 13404954u);

  ASSERT_EQ(Web("/sim/call?member=2001", "POST", " "), ok);
  uint32_t ip = 0, port = 0, caller = 0;
  // The parser fills ip, port and caller through references; if nothing came, the empty body
  // leaves them at zero and the checks below fail.
  proto::ParseUserCalledNotifyReq(Next(ToCode(PttCommand::UserCalledNotifyReq)).value_or(""), ip, port, caller);
  EXPECT_EQ(caller, 2001u);
  EXPECT_EQ(port, service_->CallMediaPort());

  ASSERT_EQ(Web("/sim/hangup?member=2001", "POST", " "), ok);
  ptt::NotifyUserStatusReq hang;
  ASSERT_TRUE(hang.ParseFromString(Next(ToCode(PttCommand::NotifyUserStatusReq)).value_or("")));
  EXPECT_EQ(hang.uin(), 2001u);
  EXPECT_EQ(hang.status(), 1u);
}

TEST_F(DemoServiceTest, ControlEndpointsRefuseWhatTheyCannotDo) {
  struct Case {
    const char* object;
    const char* verb;
  };
  // Each case has a wrong verb, a missing or non-numeric member, a member the service refuses, a
  // missing status, or a value beyond 32 bits; each answer must still be JSON with ok false and an
  // error string.
  for (const Case& c : std::vector<Case>{{"/sim/talk?member=2001", "GET"},
                                         {"/sim/talk", "POST"},
                                         {"/sim/talk?member=abc", "POST"},
                                         {"/sim/call?member=4711", "POST"},
                                         {"/sim/status?member=2001", "POST"},
                                         {"/sim/sos?member=99999999999", "POST"}}) {
    // GET requests carry no body and POST requests a single space, as in the other tests.
    const Json::Value answer = ParseJson(Web(c.object, c.verb, std::string(c.verb) == "POST" ? " " : ""));
    EXPECT_FALSE(answer["ok"].asBool()) << c.verb << " " << c.object;
    EXPECT_TRUE(answer["error"].isString()) << c.object;
  }
}

TEST_F(DemoServiceTest, CalleeAnswersUnlessOffline) {
  // Calling 2001 brings the call reply with the call media port and then a status push for 2001
  // with status 2.
  ASSERT_EQ(proto::SendCallUserReq(kUser, 2001), 0);
  uint32_t ip = 0, port = 0;
  proto::ParseCallUserRep(Next(ToCode(PttCommand::CallUserRep)).value_or(""), ip, port);
  EXPECT_EQ(port, service_->CallMediaPort());
  ptt::NotifyUserStatusReq answer;
  ASSERT_TRUE(answer.ParseFromString(Next(ToCode(PttCommand::NotifyUserStatusReq)).value_or("")));
  EXPECT_EQ(answer.uin(), 2001u);
  EXPECT_EQ(answer.status(), 2u);

  ASSERT_EQ(proto::SendCallUserReq(kUser, 2004), 0);  // offline in the demo roster
  ASSERT_TRUE(answer.ParseFromString(Next(ToCode(PttCommand::NotifyUserStatusReq)).value_or("")));
  EXPECT_EQ(answer.uin(), 2004u);
  EXPECT_EQ(answer.status(), 4u);
}

TEST_F(DemoServiceTest, GroupJoinReportsTheMembersAndTheLeaveIsRecorded) {
  // Action 3 is sent here and action 4 below, and only the latter is looked for in the received
  // log.
  ASSERT_EQ(proto::SendGroupUserActionReq(kUser, 3, 3002), 0);
  uint32_t ip = 0, port = 0;
  proto::ParseGroupUserActionRep(Next(ToCode(PttCommand::GroupUserActionRep)).value_or(""), ip, port);
  EXPECT_EQ(port, service_->MediaPort());
  const auto entries = Entries(Next(ToCode(PttCommand::PushGroupUserStatusReq)).value_or(""));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].uin(), 2003u);
  EXPECT_EQ(entries[0].status(), 2u);
  EXPECT_EQ(entries[1].uin(), 2004u);
  EXPECT_EQ(entries[1].status(), 9u);
  for (const auto& e : entries) EXPECT_EQ(e.gid(), 3002u);

  ASSERT_EQ(proto::SendGroupUserActionReq(kUser, 4, 3002), 0);
  // The leave gets no reply over signalling, so the service's /sim/received log is polled until a
  // GroupUserActionReq entry with action 4, group 3002 and this user appears.
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    for (const Json::Value& c : ParseJson(Web("/sim/received"))) {
      if (c["name"].asString() == "GroupUserActionReq" && c["action"].asUInt() == 4 && c["group"].asUInt() == 3002 &&
          c["user"].asUInt() == kUser) {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(DemoServiceTest, TemporaryGroupCallMembersAnswerInTheNewGroup) {
  // The request names group 0 and the members separated by semicolons; the reply carries the group
  // id the service chose, which must not be 0.
  ASSERT_EQ(proto::SendCallGroupUserReq(0, kUser, "2001;2003;2004"), 0);
  uint32_t gid = 0, ip = 0, port = 0;
  proto::ParseCallGroupUserRep(Next(ToCode(PttCommand::CallGroupUserRep)).value_or(""), gid, ip, port);
  EXPECT_NE(gid, 0u);
  EXPECT_EQ(port, service_->CallMediaPort());
  const auto entries = Entries(Next(ToCode(PttCommand::PushGroupUserStatusReq)).value_or(""));
  ASSERT_EQ(entries.size(), 2u);  // 2004 is offline
  EXPECT_EQ(entries[0].uin(), 2001u);
  EXPECT_EQ(entries[1].uin(), 2003u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.gid(), gid);
    EXPECT_EQ(e.status(), 2u);
  }
}

TEST_F(DemoServiceTest, EventLogKeepsThePageReportsInOrder) {
  // Two well-formed events are accepted; text that is not JSON and an event without a name are
  // refused, and the log below holds only the accepted two, in order of their seq.
  EXPECT_EQ(Web("/sim/events", "POST", R"({"kind":"page","name":"uschatStaus","args":[2001,1,1]})"), "{\"ok\":true}");
  EXPECT_NE(Web("/sim/events", "POST", "not json"), "{\"ok\":true}");
  EXPECT_NE(Web("/sim/events", "POST", R"({"kind":"page","args":[]})"), "{\"ok\":true}");
  EXPECT_EQ(Web("/sim/events", "POST", R"({"kind":"external","name":"m_record_out","args":[]})"), "{\"ok\":true}");
  const Json::Value log = ParseJson(Web("/sim/events"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["name"].asString(), "uschatStaus");
  EXPECT_EQ(log[0]["args"][2].asInt(), 1);
  EXPECT_EQ(log[1]["kind"].asString(), "external");
  EXPECT_LT(log[0]["seq"].asUInt64(), log[1]["seq"].asUInt64());
}

TEST_F(DemoServiceTest, StartPageCarriesTheLoggedInUser) {
  // Takes the JSON between "var SIM = " (10 characters) and the next ";\n"; for example "var SIM =
  // {\"user\":4242};\n" gives {"user":4242} and so 4242. A page without the marker gives -1.
  auto user_of = [](const std::string& page) {
    const size_t at = page.find("var SIM = ");
    if (at == std::string::npos) return -1;
    return ParseJson(page.substr(at + 10, page.find(";\n", at) - at - 10))["user"].asInt();
  };
  EXPECT_EQ(user_of(Web("/home/index/index")), 1001);  // the first user before any login
  EXPECT_EQ(user_of(Web("/home/index/index?user=4242")), 4242);
}

TEST_F(DemoServiceTest, RecordingIsAVoiceFileOfTheSentence) {
  const Json::Value list = ParseJson(Web("/sim/recordings"));
  ASSERT_GE(list.size(), 1u);
  // A fresh service already lists at least one recording; its url is fetched over the same web
  // server.
  const std::string bytes = Web(list[0]["url"].asString());
  ASSERT_GT(bytes.size(), 7u);
  EXPECT_EQ(bytes.substr(0, 7), "#!SILK\n");
  const fs::path path = dir_ / "download.sil";
  // SilkStorage reads from a path, so the download is written to the suite directory first.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  media::SilkStorage file(path.string(), media::SilkStorage::kRead);
  ASSERT_TRUE(file.IsReadable());
  EXPECT_EQ(file.Codec(), 1);
  Decoder decoder;
  media::SilRecord record;
  uint32_t last_timestamp = 0;
  size_t records = 0;
  // ReadRecord returns 0 while records remain; each record's data is released with delete[] here
  // once decoded. Timestamps must not go backwards.
  while (file.ReadRecord(&record) == 0) {
    EXPECT_EQ(record.rate_index, 0);
    EXPECT_GE(record.timestamp, last_timestamp);
    last_timestamp = record.timestamp;
    EXPECT_TRUE(decoder.Add(record.data, record.length));
    delete[] record.data;
    ++records;
  }
  EXPECT_GT(records, 10u);
  ExpectSentence(decoder.pcm);
}

TEST_F(DemoServiceTest, MemberTalkArrivesAsVoicePackets) {
  // A media heartbeat makes the socket a member; the reply says it arrived.
  MediaEndpoint console;
  std::vector<std::vector<uint8_t>> before_reply;
  ASSERT_TRUE(console.Heartbeat(service_->MediaPort(), &before_reply));
  EXPECT_TRUE(before_reply.empty());
  const Json::Value heard = ParseJson(Web("/sim/media"));
  EXPECT_EQ(heard["group_members"].asUInt(), 1u);
  EXPECT_EQ(heard["call_members"].asUInt(), 0u);

  ASSERT_EQ(Web("/sim/talk?member=2002", "POST", " "), "{\"ok\":true}");
  Decoder decoder;
  int markers = 0;
  size_t voice = 0;
  uint32_t ssrc = 0;
  std::optional<uint16_t> last_sequence;
  std::vector<uint8_t> d;
  // The loop ends after the second packet with the marker bit or when a read times out; the checks
  // after it require both markers.
  while (markers < 2 && console.Receive(&d)) {
    // Each packet has a 28-byte header with the fields checked below; voice frames start at offset
    // 28.
    ASSERT_GE(d.size(), 28u);
    EXPECT_EQ(d[0], 0x90);  // version 2 with the talk extension
    EXPECT_EQ(d[1] & 0x7F, 96);
    // The cast keeps the check right across a wrap, where 65535 is followed by 0.
    const uint16_t sequence = static_cast<uint16_t>(d[2] << 8 | d[3]);
    if (last_sequence) {
      EXPECT_EQ(sequence, static_cast<uint16_t>(*last_sequence + 1));
    }
    last_sequence = sequence;
    if (ssrc == 0) ssrc = Be32(&d[8]);
    EXPECT_EQ(Be32(&d[8]), ssrc);
    EXPECT_EQ(d[14] << 8 | d[15], 3);
    EXPECT_EQ(Be32(&d[16]), 2002u);  // talker
    EXPECT_EQ(Be32(&d[20]), 3001u);  // the member's group (none joined)
    EXPECT_EQ(d[24], 1);             // group talk
    // Marker packets carry no voice and are only counted; any voice packet after the first marker
    // fails the test.
    if (d[1] & 0x80) {
      ++markers;
      continue;
    }
    ASSERT_EQ(markers, 0) << "voice after the end of the talk";
    // The frame list walks the payload from offset 28; NextFrame returns a length of 0 when no
    // frames are left, which ends the inner loop.
    media::FrameList list(d.data(), static_cast<uint32_t>(d.size()), 28, nullptr, 1);
    const uint8_t* packet = nullptr;
    size_t packets = 0;
    while (uint16_t n = list.NextFrame(&packet)) {
      EXPECT_TRUE(decoder.Add(packet, n));
      ++packets;
    }
    EXPECT_EQ(packets, 2u);  // 200 ms in two 100-ms packets
    ++voice;
  }
  EXPECT_EQ(markers, 2);
  EXPECT_GT(voice, 5u);
  ExpectSentence(decoder.pcm);
}

// The console's sessions come and go, each from an address of its own, and
// nothing on the wire says one ended: an address quiet for longer than the
// limit is forgotten, so a member's talk goes to the session heard from
// lately and no longer to every address the server ever heard.
TEST_F(DemoServiceTest, MediaServersForgetAddressesGoneQuiet) {
  // Asks the service how many group media members it currently holds.
  auto members = [&] { return ParseJson(Web("/sim/media"))["group_members"].asUInt(); };
  std::vector<std::unique_ptr<MediaEndpoint>> ended(3);
  for (auto& session : ended) {
    session = std::make_unique<MediaEndpoint>();
    ASSERT_TRUE(session->Heartbeat(service_->MediaPort()));
  }
  EXPECT_EQ(members(), 3u);
  // Moving the clock by exactly the limit keeps all three members; one more millisecond drops
  // them, so only a silence longer than the limit makes the server forget an address.
  media_clock_ms_ += std::chrono::milliseconds(sim::MediaServer::kMemberQuietLimit).count();
  EXPECT_EQ(members(), 3u);  // quiet for the limit, not longer
  media_clock_ms_ += 1;
  EXPECT_EQ(members(), 0u);
  MediaEndpoint live;
  ASSERT_TRUE(live.Heartbeat(service_->MediaPort()));
  EXPECT_EQ(members(), 1u);

  ASSERT_EQ(Web("/sim/talk?member=2002", "POST", " "), "{\"ok\":true}");
  std::vector<uint8_t> d;
  int markers = 0;
  // Only the two marker packets matter here: they show the whole talk reached the live session.
  while (markers < 2 && live.Receive(&d)) {
    if (d.size() >= 2 && (d[1] & 0x80) != 0) ++markers;
  }
  ASSERT_EQ(markers, 2);
  // The whole talk went out: whatever went to an ended session came to it
  // before the reply to its heartbeat now.
  for (auto& session : ended) {
    std::vector<std::vector<uint8_t>> talk;
    // The heartbeat makes the ended session a member again, and any datagram read before its reply
    // must have been talk sent to it while it was forgotten.
    ASSERT_TRUE(session->Heartbeat(service_->MediaPort(), &talk));
    EXPECT_TRUE(talk.empty()) << talk.size() << " datagrams of the talk went to an ended session";
  }
}

// A console keeps a downloaded recording by its name: a service started
// after another one names a member's first talk, and its own first
// recording, otherwise than the one before did.
TEST_F(DemoServiceTest, RecordingNamesDoNotComeBackInTheNextRun) {
  auto names = [&] {
    std::vector<std::string> all;
    for (const Json::Value& r : ParseJson(Web("/sim/recordings"))) all.push_back(r["name"].asString());
    return all;
  };
  // Asks 2001 to talk, then polls the recording list until a name starting with talk-2001-
  // appears; rfind with position 0 is a prefix test, and the last matching name is kept.
  auto first_talk_of_2001 = [&] {
    EXPECT_EQ(Web("/sim/talk?member=2001", "POST", " "), "{\"ok\":true}");
    std::string name;
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      for (const std::string& n : names()) {
        if (n.rfind("talk-2001-", 0) == 0) name = n;
      }
      return !name.empty();
    }));
    return name;
  };
  const std::vector<std::string> first_run = names();
  const std::string first_talk = first_talk_of_2001();
  // The first service is stopped before a second one is built from the same options, giving a
  // second run in the same test.
  service_->Stop();
  service_ = std::make_unique<sim::DemoService>(Options());
  std::string error;
  ASSERT_TRUE(service_->Start(&error)) << error;
  const std::vector<std::string> second_run = names();
  const std::string second_talk = first_talk_of_2001();
  EXPECT_NE(first_talk, second_talk);
  // Before any talk each run lists exactly one recording, and the two runs must name it
  // differently.
  ASSERT_EQ(first_run.size(), 1u);
  ASSERT_EQ(second_run.size(), 1u);
  EXPECT_NE(first_run[0], second_run[0]);
  for (const std::string& n : {first_talk, second_talk, first_run[0], second_run[0]}) {
    EXPECT_EQ(n.substr(n.size() - 4), ".sil") << n;
  }
}

}  // namespace
