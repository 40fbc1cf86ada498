// An independent dissector reads the RTP datagrams our endpoint sends: they go
// through a real endpoint to the local media server, are written into a pcap
// file, and tshark's reading of every header field must match what was built.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "media/transport/ioqueue.h"
#include "media/transport/rtpobject.h"
#include "media/transport/rtpprotocol.h"
#include "media/transport/udpendpoint.h"
#include "tests/media/media_test_util.h"
#include "tests/media/transport/pcap_writer.h"
#include "tools/sim/media_server.h"

namespace {

// One row per packet sent; its fields are what the tshark columns must read back. The extension is
// counted in bytes here and divided by 4 for its word count; profile is checked only when the
// extension is non-empty.
struct Sent {
  uint8_t payload_type;
  int marker;
  uint16_t sequence;
  uint32_t ssrc;
  uint16_t profile;
  std::vector<uint8_t> extension;  // whole words; empty: none
  uint32_t payload_length;
};

// Collects the command's whole stdout through the shell; if popen fails the result is empty, and
// the deleter runs pclose on every return.
std::string RunCommand(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe.get())) > 0) out.append(buf, n);
  return out;
}

// getline drops a trailing empty field, so it is added back: "a,b," gives "a", "b", "". This keeps
// the count at 8 when the last two tshark columns are empty.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  if (!line.empty() && line.back() == sep) out.push_back("");
  return out;
}

// Base 0 accepts both decimal and 0x-prefixed hex, which tshark may print for some fields; an
// empty field reads as 0.
uint64_t Num(const std::string& s) { return s.empty() ? 0 : std::strtoull(s.c_str(), nullptr, 0); }

TEST(RtpOnTheWire, TsharkReadsWhatWasBuilt) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";

  media_test::FakeMediaClock clock;
  // A fixed clock makes the send-time stamp predictable: check 129 expects wire_time on every
  // packet, not the timestamp of 1 set at build time.
  clock.SetRealTime(1700000123, 456000000);
  const uint32_t wire_time = media::WallClockMs();

  sim::MediaServer server;
  ASSERT_TRUE(server.Start());
  media::UdpEndPoint endpoint(0, &media::SessionPacketPool, 512);
  // The bound port becomes the source port written into the capture.
  const uint16_t local_port = media_test::BindAnyPort(endpoint.SocketHandle());
  endpoint.SetProtocol(&media::GlobalRtpProtocol);
  ASSERT_EQ(endpoint.Start(), 0);
  media::IOQueue queue(1, media_test::Ipv4("127.0.0.1", server.Port()));
  queue.Enable();
  endpoint.AddSendQueue(&queue);

  const std::vector<uint8_t> talk = {0, 0, 0x03, 0xE8, 0x11, 0x22, 0x33, 0x44, 1, 1, 0, 0};
  const std::vector<uint8_t> video = {0, 0, 1, 2, 0, 0, 3, 4, 0xFF, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
  const std::vector<Sent> sent = {
      {96, 0, 0, 0x00C0FFEE, 0x2211, talk, 160},
      {96, 1, 65535, 0x00C0FFEE, 0x2211, talk, 100},  // end-of-talk packet
      {102, 1, 1, 0xDEADBEEF, 511, video, 1200},
      {71, 0, 4660, 1, 0, {}, 3},
      {0, 1, 7, 0xFFFFFFFF, 0, {}, 0},
  };
  for (const Sent& s : sent) {
    // The word count sizes the header, so capacity is the exact datagram length, e.g. the video
    // row gives header + 1200 bytes.
    const media::RtpHeaderLayout layout{static_cast<int32_t>(s.extension.size() / 4), 0};
    const uint32_t header = static_cast<uint32_t>(media::RtpHeaderLength(&layout));
    const uint32_t capacity = header + s.payload_length;
    auto* p = new media::BuiltRtpObject(media::SessionPacketPool.Alloc(capacity), capacity, &media::SessionPacketPool);
    // Payload bytes are the index truncated to a byte, so the 1200-byte payload repeats 0..255.
    for (uint32_t i = 0; i < s.payload_length; ++i) p->Buffer()[header + i] = static_cast<uint8_t>(i);
    p->SetPayloadType(s.payload_type);
    p->SetMarker(s.marker);
    p->SetSequenceNumber(s.sequence);
    p->SetSsrc(s.ssrc);
    p->SetTimestamp(1);
    p->SetPayload(header, s.payload_length);
    p->SetExtension(s.profile, static_cast<uint16_t>(s.extension.size() / 4), s.extension.data());
    p->SetProtocolId(media::kRtpProtocolId);
    ASSERT_EQ(queue.Push(new media::Transmittable(1, queue.PeerAddress(), p)), 0);
  }
  ASSERT_TRUE(server.WaitForReceived(sent.size(), media_test::kFaultTimeout));
  // Stops the endpoint observing the queue before the queue, declared after it, is destroyed
  // first.
  endpoint.RemoveSendQueue(&queue);
  const auto received = server.Received();
  ASSERT_EQ(received.size(), sent.size());

  // A name of this process's own: the same test may run at once from another
  // build tree on the machine, and a shared file would mix their captures.
  const std::string pcap = ::testing::TempDir() + "/rtp_on_the_wire-" + std::to_string(::getpid()) + ".pcap";
  {
    // The writer's scope ends before tshark runs, so the file is complete when it is read.
    media_test::PcapWriter w(pcap);
    ASSERT_TRUE(w.ok());
    for (const auto& d : received) w.AddUdp(0x7F000001, local_port, 0x7F000001, server.Port(), d.bytes);
  }
  const std::string fields =
      "-e rtp.version -e rtp.marker -e rtp.p_type -e rtp.seq -e rtp.timestamp -e rtp.ssrc -e rtp.ext.profile "
      "-e rtp.ext.len";
  // Without -d, tshark would not decode UDP on this arbitrary port as RTP. -T fields prints one
  // comma-separated line per packet, and stderr is discarded.
  const std::string out = RunCommand("tshark -r '" + pcap + "' -d udp.port==" + std::to_string(server.Port()) +
                              ",rtp -T fields -E separator=, " + fields + " 2>/dev/null");
  std::vector<std::string> lines = Split(out, '\n');
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  ASSERT_EQ(lines.size(), sent.size()) << out;

  for (size_t i = 0; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    const std::vector<std::string> f = Split(lines[i], ',');
    ASSERT_EQ(f.size(), 8u) << lines[i];
    EXPECT_EQ(f[0], "2") << lines[i];
    // The marker column may print as a number or as True.
    EXPECT_EQ(Num(f[1]) != 0 || f[1] == "True", s.marker == 1) << lines[i];
    EXPECT_EQ(Num(f[2]), s.payload_type) << lines[i];
    EXPECT_EQ(Num(f[3]), s.sequence) << lines[i];
    EXPECT_EQ(Num(f[4]), wire_time) << lines[i];  // stamped at sending
    EXPECT_EQ(Num(f[5]), s.ssrc) << lines[i];
    if (s.extension.empty()) {
      EXPECT_EQ(f[6], "") << lines[i];
      EXPECT_EQ(f[7], "") << lines[i];
    } else {
      EXPECT_EQ(Num(f[6]), s.profile) << lines[i];
      EXPECT_EQ(Num(f[7]), s.extension.size() / 4) << lines[i];
    }
    // Fixed header, plus a 4-byte extension header and its words when present, plus payload. For
    // example, the talk row gives header + 4 + 12 + 160.
    EXPECT_EQ(received[i].bytes.size(), media::RtpHeaderLength(nullptr) +
                                            (s.extension.empty() ? 0 : 4 + s.extension.size()) + s.payload_length);
  }
  // Reached only when no ASSERT above failed.
  std::remove(pcap.c_str());
}

}  // namespace
