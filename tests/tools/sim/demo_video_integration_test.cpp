// Video calls against the demo dispatch service, met the way the console
// meets them: the console's signalling client places the call, the voice
// session the answer opens is the console's own (or a plain UDP socket, for
// a stream with an endpoint of its own), and the console's own video stream
// (its receive path and H.264 decoder) sends the heartbeat that tells the
// video server where to send, then shows what arrives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/media_engine.h"
#include "media/session.h"
#include "media/transport/endpointpool.h"
#include "media/video/video_slots.h"
#include "media/video/video_stream.h"
#include "media/video/video_stream_helper.h"
#include "platform/gfx/pane_buffer.h"
#include "platform/http/http_get.h"
#include "proto/byte_buffer.h"
#include "proto/call_signalling.h"
#include "proto/protocal_msg.pb.h"
#include "proto/ptt_command.h"
#include "proto/ptt_header.h"
#include "proto/signalling_client.h"
#include "tests/proto/signalling_test_env.h"
#include "tests/support/wait_until.h"
#include "tools/sim/demo_service.h"
#include "tools/sim/media_server.h"
#include "tools/sim/video_clip.h"

namespace {

using namespace std::chrono_literals;
using proto::PttCommand;
using proto::ToCode;
using testing_support::kPatience;
using testing_support::WaitUntil;

constexpr uint32_t kUser = 1001;
constexpr int kStreamKey = 5150;
constexpr int kSessionKey = 6160;
const http::HttpLimits kTestLimits{std::chrono::seconds(10), 16u << 20};

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

// The console's voice session towards the video server, reduced to its
// socket: it sends the session heartbeat and keeps what comes back.
class VoiceEndpoint {
 public:
  VoiceEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  ~VoiceEndpoint() { ::close(fd_); }
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // `value` is echoed in the server's answer.
  void SendHeartbeat(uint16_t port, uint32_t user, uint8_t value = 20) {
    const uint8_t hb[16] = {0x1C, 0x10, 0, 0, uint8_t(user >> 24), uint8_t(user >> 16), uint8_t(user >> 8),
                            uint8_t(user), 0, 0, 0, value, 0, 0, 0, 0x1C};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, hb, sizeof(hb), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  // Waits for the server's answer to the heartbeat with that value, passing
  // over anything that came before it; false when none came.
  bool AwaitHeartbeatReply(uint8_t value) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      uint8_t buf[2048];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 20 && buf[0] == 0x1F && buf[11] == value) return true;
    }
  }
  // A heartbeat the server has done with: it handles one datagram after the
  // other, so once it answered a second heartbeat sent behind the first, the
  // first has had all its effect. The video that came here before the
  // stream's own endpoint took it over is read away first: a socket full of
  // it would drop the answer.
  void SendHeartbeatAndSettle(uint16_t port, uint32_t user) {
    Drain();
    for (const uint8_t value : {21, 22}) {
      SendHeartbeat(port, user, value);
      ASSERT_TRUE(AwaitHeartbeatReply(value));
    }
  }
  // Every datagram waiting now.
  std::vector<std::vector<uint8_t>> Drain() {
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[2048];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n < 0) return out;
      out.emplace_back(buf, buf + n);
    }
  }

 private:
  int fd_ = -1;
};

class DemoVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media::VideoSlots().ClearSlots();
    media::VideoSlots().ClearCaptionSources();
    sim::DemoOptions o = sim::DefaultDemoOptions();
    o.web_port = o.lookup_port = o.ptt_port = 0;
    // As in a real call the answer usually comes after the voice session was
    // heard; the video finds its way in either order.
    o.answer_delay = 300ms;
    service_ = std::make_unique<sim::DemoService>(o);
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
    // Frames come at the clips' own rate, as from a real video server. The
    // console decodes as they come; a sender many times faster outruns its
    // receive path on a loaded machine, and a lost frame is a decode failure
    // that says nothing about the console.
    service_->VideoMedia().SetFrameInterval(sim::kClipFrameInterval);
    signalling_test::ResetClient(service_->PttPort());
    ASSERT_GE(proto::OpenPttSocket(), 0);
    proto::SetSignallingServerIp("127.0.0.1");
    proto::SendPing(kUser);
    const std::optional<std::string> pong = Next(ToCode(PttCommand::PingResponse));
    ASSERT_TRUE(pong);
    proto::ParsePingResponse(*pong);
  }
  void TearDown() override {
    media::CloseVideoStream(kStreamKey);
    media::CloseSession(kSessionKey);
    media::VideoSlots().ClearSlots();
    media::VideoSlots().ClearCaptionSources();
    proto::ClosePttSocket();
    proto::CurrentSessionKey = 0;
    proto::ResetSignallingSettings();
    proto::SetSignallingServerIp("");
    service_->Stop();
  }

  std::optional<std::string> Next(uint32_t command) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      proto::ByteBuffer in;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (proto::ReceiveFromPttServer(left, in) != proto::PttReceiveResult::kDatagram) continue;
      proto::PttHeader header;
      if (!header.Parse(in)) continue;
      if (header.Command == command) return std::string(reinterpret_cast<const char*>(in.ReadPtr()), in.Readable());
    }
    return std::nullopt;
  }
  // Places a video call to 2001, 2002 and 2004 (offline in the demo roster:
  // it neither answers nor sends anything).
  void PlaceCall(uint32_t* gid, uint32_t* port) {
    ASSERT_EQ(proto::SendCallGroupUserReq(proto::kVideoCall, kUser, "2001;2002;2004"), 0);
    uint32_t ip = 0;
    proto::ParseCallGroupUserRep(Next(ToCode(PttCommand::CallGroupUserRep)).value_or(""), *gid, ip, *port);
    ASSERT_NE(*gid, 0u);
    ASSERT_EQ(*port, service_->VideoMediaPort()) << "a video call is answered with the video media server";
    EXPECT_EQ(ip, sim::MediaIpValue("127.0.0.1"));
  }

  // The members who are online answer in the call's group.
  void ExpectAnswer(uint32_t gid) {
    ptt::PushGroupUserStatusReq push;
    ASSERT_TRUE(push.ParseFromString(Next(ToCode(PttCommand::PushGroupUserStatusReq)).value_or("")));
    std::vector<uint32_t> answered;
    for (const ptt::CmdItem& item : push.userstatus().list()) {
      ptt::NotifyGroupUserStatusReq e;
      ASSERT_TRUE(e.ParseFromString(item.cmdbuf().buffer()));
      EXPECT_EQ(e.gid(), gid);
      EXPECT_EQ(e.status(), 2u);
      answered.push_back(e.uin());
    }
    EXPECT_EQ(answered, (std::vector<uint32_t>{2001, 2002}));
  }

  // Opens the stream as the console's video start does; each answering
  // member's clip must then decode in a pane of its own, through more than
  // one loop of the clip.
  void ExpectVideoOnStream(uint32_t gid, uint32_t port) {
    auto board = std::make_shared<gfx::PaneBoard>(4);
    ASSERT_EQ(media::OpenVideoStream(kStreamKey, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port), kUser, gid, 0),
              0);
    ASSERT_EQ(media::SetVideoDisplay(kStreamKey, 1, board), 0);
    ASSERT_EQ(media::SetVideoDisplaySize(kStreamKey, 640, 480), 0);
    ASSERT_EQ(media::SetVideoEnabled(kStreamKey, 0), 0);
    ASSERT_EQ(media::SetVideoRawMode(kStreamKey, 0, 0), 0);
    ASSERT_EQ(media::StartVideoHeartbeat(kStreamKey, kUser), 0);
    media::VideoStreamHelper* stream = media::FindVideoStream(kStreamKey);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(WaitUntil([&] {
      const std::optional<sockaddr_in> to = service_->VideoMedia().StreamAddress();
      return to && ntohs(to->sin_port) == stream->LocalPort();
    }));
    auto pictures = [&](size_t want) {
      return WaitUntil([&] { return board->Pane(0)->Pictures() >= want && board->Pane(1)->Pictures() >= want; });
    };
    ASSERT_TRUE(pictures(sim::kClipFrames)) << board->Pane(0)->Pictures() << " and " << board->Pane(1)->Pictures();
    // A stream that joins the video between two key frames cannot decode the
    // pictures before the next one; from there on every picture decodes,
    // across the clip's loop too.
    const uint64_t failures = stream->DecodeFailures();
    EXPECT_LT(failures, 2u * sim::kClipFramesPerSecond);
    ASSERT_TRUE(pictures(2 * sim::kClipFrames + 10));
    EXPECT_EQ(stream->DecodeFailures(), failures);
    EXPECT_EQ(board->Pane(2)->Pictures(), 0u);
    std::vector<int32_t> shown;
    for (const auto& [slot, source] : media::VideoSlots().CaptionSources()) shown.push_back(source);
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<int32_t>{2001, 2002}));
    const gfx::PaneSnapshot first = board->Pane(0)->Snapshot();
    const gfx::PaneSnapshot second = board->Pane(1)->Snapshot();
    // Made at the size the 640 x 480 panes show them.
    EXPECT_EQ(first.width, 640 - 4);
    EXPECT_EQ(first.height, 480 - 8);
    EXPECT_LT(Psnr(first.Bgr24(), second.Bgr24()), 25.0) << "each member has a clip of its own";
    EXPECT_EQ(service_->VideoMedia().Counts().frames_refused, 0u);
  }

  // The call's close ends the video; an address heard afterwards gets none.
  void EndCall(uint32_t gid, uint32_t port) {
    ASSERT_EQ(proto::SendUserCloseGroupCallReq(kUser, gid), 0);
    ASSERT_TRUE(WaitUntil([&] { return !service_->VideoMedia().StreamAddress().has_value(); }));
    VoiceEndpoint late;
    late.SendHeartbeatAndSettle(static_cast<uint16_t>(port), kUser);
    EXPECT_FALSE(service_->VideoMedia().StreamAddress().has_value());
  }

  std::string Web(const std::string& object) {
    return http::HttpGet("127.0.0.1", service_->WebPort(), object, "GET", kTestLimits, nullptr, 0);
  }

  std::unique_ptr<sim::DemoService> service_;
};

TEST_F(DemoVideoTest, BesideTheConsolesVoiceSessionTheStreamGetsTheVideoOnAnEndpointOfItsOwn) {
  uint32_t gid = 0, port = 0;
  PlaceCall(&gid, &port);
  // The voice session as the answer makes the console open it; the stream
  // opened later to the same media server binds an endpoint of its own.
  media::Session* session = media::OpenSession(kSessionKey, sim::MediaIpValue("127.0.0.1"), port, L"", false);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(media::StartSessionHeartbeat(session, sim::MediaIpValue("127.0.0.1"), port, kUser, 20, 10, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return service_->VideoMedia().Counts().heartbeats >= 1; }));
  ExpectAnswer(gid);
  ExpectVideoOnStream(gid, port);
  EXPECT_NE(media::FindVideoStream(kStreamKey)->Endpoint(), session->Endpoint());
  EXPECT_EQ(media::EndPointPool::Instance().References(session->Endpoint()), 1) << "the session's alone";
  EndCall(gid, port);
}

TEST_F(DemoVideoTest, AStreamWithAnEndpointOfItsOwnTakesTheVideoOverFromTheVoiceSession) {
  uint32_t gid = 0, port = 0;
  PlaceCall(&gid, &port);
  VoiceEndpoint voice;
  VoiceEndpoint stranger;  // another user's heartbeat names nothing
  stranger.SendHeartbeat(static_cast<uint16_t>(port), kUser + 1);
  voice.SendHeartbeat(static_cast<uint16_t>(port), kUser);
  ASSERT_TRUE(WaitUntil([&] { return service_->VideoMedia().Counts().heartbeats == 2; }));
  ExpectAnswer(gid);
  // The video starts towards the only address the caller was heard from...
  ASSERT_TRUE(WaitUntil([&] { return service_->VideoMedia().StreamAddress().has_value(); }));
  EXPECT_EQ(ntohs(service_->VideoMedia().StreamAddress()->sin_port), voice.Port());
  // ...until the stream is heard from its own.
  ExpectVideoOnStream(gid, port);
  // The voice session's next keep-alive does not take the video back.
  voice.SendHeartbeatAndSettle(static_cast<uint16_t>(port), kUser);
  EXPECT_EQ(ntohs(service_->VideoMedia().StreamAddress()->sin_port), media::FindVideoStream(kStreamKey)->LocalPort());
  EndCall(gid, port);
}

TEST_F(DemoVideoTest, OtherGroupCallsKeepTheCallMediaServerAndTheWallPagesNameTheMembers) {
  ASSERT_EQ(proto::SendCallGroupUserReq(proto::kTemporaryGroupCall, kUser, "2001"), 0);
  uint32_t gid = 0, ip = 0, port = 0;
  proto::ParseCallGroupUserRep(Next(ToCode(PttCommand::CallGroupUserRep)).value_or(""), gid, ip, port);
  EXPECT_EQ(port, service_->CallMediaPort());

  const std::string screen = Web("/home/screen?idforadmin=1001&clientid=2001%3B2003");
  EXPECT_NE(screen.find("Anna Berg"), std::string::npos);
  EXPECT_NE(screen.find("Chen Lu"), std::string::npos);
  EXPECT_EQ(screen.find("Bruno Keller"), std::string::npos);
  for (const char* fn : {"uschatvedioStaus", "usingroupvedioStaus", "updateforvideoweb"}) {
    EXPECT_NE(screen.find(fn), std::string::npos) << fn;
  }
  EXPECT_NE(Web("/Home/Screen/header.html").find("Video wall"), std::string::npos);
  const std::string sos = Web("/Home/SosVideo/index.html?idforadmin=1001&clientid=2003");
  EXPECT_NE(sos.find("SOS video"), std::string::npos);
  EXPECT_NE(sos.find("Chen Lu"), std::string::npos);
}

TEST(VideoClip, HasKeyFrameStartSmallSlicesAndTheNameWhenAFontExists) {
  const std::string dir = testing::TempDir() + "/video-clip-" + std::to_string(::getpid());
  std::string error;
  const sim::VideoClip clip = sim::MakeMemberClip("Anna Berg", 0, dir, &error);
  ASSERT_EQ(clip.frames.size(), static_cast<size_t>(sim::kClipFrames)) << error;
  EXPECT_EQ(clip.named, !sim::FindClipFont().empty());
  // Every frame: a delimiter first; the first frame holds a key picture; no
  // unit is too large for one packet.
  bool key = false;
  for (size_t f = 0; f < clip.frames.size(); ++f) {
    const std::vector<uint8_t>& s = clip.frames[f];
    size_t units = 0;
    size_t last = 0;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
      if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
      if (units > 0) {
        EXPECT_LT(i - last, 1460u) << "frame " << f;
      }
      if (units == 0) {
        EXPECT_EQ(s[i + 3] & 0x1F, 9) << "frame " << f;
      }
      if (f == 0 && (s[i + 3] & 0x1F) == 5) key = true;
      last = i;
      ++units;
    }
    EXPECT_LT(s.size() - last, 1460u) << "frame " << f;
  }
  EXPECT_TRUE(key);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
