/*
 * Tests a speech codec whose encoder and decoder keep their state in buffers of a size the library
 * reports. The Encoder helper codes one chunk of whole 20 ms frames into a packet no larger than a
 * given room. The Decoder helper takes one frame from a packet per call, and its control reports
 * the frame size, the number of frames in the packet and whether more frames follow. Both helpers
 * put guard values after the room, so any test fails if the codec writes past it. The tests cover
 * rates, rooms, bad input, repeatability, decoder output rates, lost packets and damaged packets.
 */
#include "platform/silk/speech_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

// new[]() zeroes the state buffer before InitEncoder. InitEncoder fills control with defaults, and
// then the API rate and the maximum internal rate are both set to rate and the bit rate is
// replaced.
struct Encoder {
  std::unique_ptr<unsigned char[]> state;
  silk::EncoderControl control{};
  explicit Encoder(int32_t rate, int32_t bit_rate = 12000) {
    int32_t size = 0;
    EXPECT_EQ(silk::GetEncoderSize(&size), silk::kOk);
    state.reset(new unsigned char[size]());
    EXPECT_EQ(silk::InitEncoder(state.get(), &control), silk::kOk);
    control.api_sample_rate = control.max_internal_sample_rate = rate;
    control.bit_rate = bit_rate;
  }
  // Codes samples as one chunk into at most room bytes.
  int Encode(const std::vector<int16_t>& pcm, int room, std::vector<uint8_t>* out) {
    // Sixteen bytes of 0xEE follow the room. bytes passes in the room and comes back with the
    // length written, and as an int16_t it limits room to 32767.
    out->assign(room + 16, 0xEE);
    int16_t bytes = static_cast<int16_t>(room);
    // packet_size is set to the whole vector, so the vector is one chunk. The library refuses a
    // count that does not match, as RefusesBadChunksAndRates shows.
    control.packet_size = static_cast<int32_t>(pcm.size());
    int rc = silk::Encode(state.get(), &control, pcm.data(), control.packet_size, out->data(), &bytes);
    for (int i = room; i < room + 16; ++i) EXPECT_EQ((*out)[i], 0xEE) << "wrote past the room";
    if (rc == silk::kOk) out->resize(bytes);
    return rc;
  }
};

struct Decoder {
  std::unique_ptr<unsigned char[]> state;
  silk::DecoderControl control{};
  Decoder() {
    int32_t size = 0;
    EXPECT_EQ(silk::GetDecoderSize(&size), silk::kOk);
    state.reset(new unsigned char[size]());
    EXPECT_EQ(silk::InitDecoder(state.get()), silk::kOk);
  }
  // Passes the lost flag as 0. samples passes in the room and comes back with the number written.
  // Eight 0x5A5A guard samples follow the room.
  int DecodeOne(const uint8_t* p, int32_t n, int32_t rate, std::vector<int16_t>* out, int32_t room) {
    control.api_sample_rate = rate;
    out->assign(room + 8, 0x5A5A);
    int32_t samples = room;
    int rc = silk::Decode(state.get(), &control, 0, p, n, out->data(), &samples);
    for (int32_t i = room; i < room + 8; ++i) EXPECT_EQ((*out)[i], 0x5A5A) << "wrote past the room";
    if (rc == silk::kOk) out->resize(samples);
    return rc;
  }
};

std::vector<int16_t> Tone(int32_t rate, int32_t n, double hz = 440.0) {
  std::vector<int16_t> v(n);
  // A sine wave with an amplitude of 8000. At 8000 Hz, a 440 Hz tone repeats about every 18.2
  // samples.
  for (int32_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / rate));
  return v;
}

TEST(SpeechCodec, InitReportsDefaultsAndSizesAreQueried) {
  int32_t enc = 0, dec = 0;
  EXPECT_EQ(silk::GetEncoderSize(&enc), silk::kOk);
  EXPECT_EQ(silk::GetDecoderSize(&dec), silk::kOk);
  EXPECT_GT(enc, 0);
  EXPECT_GT(dec, 0);
  // The size query refuses a null pointer with kBadArgument.
  EXPECT_EQ(silk::GetEncoderSize(nullptr), silk::kBadArgument);
  Encoder e(8000);
  silk::EncoderControl fresh{};
  // InitEncoder is run again on a state that was already set up, and it writes its defaults into a
  // zeroed control.
  ASSERT_EQ(silk::InitEncoder(e.state.get(), &fresh), silk::kOk);
  EXPECT_EQ(fresh.api_sample_rate, 24000);
  EXPECT_EQ(fresh.complexity, 2);
  EXPECT_EQ(fresh.use_inband_fec, 0);
  EXPECT_EQ(fresh.use_dtx, 0);
}

// Every rate, every chunk length of 1..5 frames: a packet of 1..room bytes
// that decodes into one 20-ms frame per call with the more-frames flag.
TEST(SpeechCodec, ChunksOfOneToFiveFramesRoundTripFrameByFrame) {
  // f is the number of samples in a 20 ms frame, for example 8000/50 = 160 and 24000/50 = 480. The
  // room is 100 bytes per frame. The decoder gets the whole packet on every call and keeps track
  // of which frame comes next, so more_internal_frames stays 1 until the last frame.
  for (int32_t rate : {8000, 12000, 16000, 24000}) {
    const int32_t f = rate / 50;
    for (int frames = 1; frames <= 5; ++frames) {
      Encoder e(rate);
      Decoder d;
      std::vector<uint8_t> packet;
      const int room = 100 * frames;
      ASSERT_EQ(e.Encode(Tone(rate, f * frames), room, &packet), silk::kOk) << rate << " " << frames;
      ASSERT_GT(packet.size(), 0u);
      ASSERT_LE(packet.size(), static_cast<size_t>(room));
      for (int i = 0; i < frames; ++i) {
        std::vector<int16_t> pcm;
        ASSERT_EQ(d.DecodeOne(packet.data(), packet.size(), rate, &pcm, f), silk::kOk);
        EXPECT_EQ(pcm.size(), static_cast<size_t>(f));
        EXPECT_EQ(d.control.frame_size, f);
        EXPECT_EQ(d.control.frames_per_packet, frames);
        EXPECT_EQ(d.control.more_internal_frames, i + 1 < frames ? 1 : 0);
      }
    }
  }
}

TEST(SpeechCodec, NeverLongerThanTheRoomAndRefusesTooLittle) {
  // Five frames at 24000 Hz make 2400 samples. A bit rate of 64000 wants more bytes than the small
  // rooms hold. The minimum is 6+5*3 = 21 bytes, so a room of 20 is one byte short.
  const auto pcm = Tone(24000, 480 * 5);
  struct Case {
    int room;
    int expect;
  };
  // 5 frames need the header (6 bytes) and at least 3 bytes each.
  for (const Case& c : {Case{0, silk::kNoRoom}, Case{20, silk::kNoRoom}, Case{21, silk::kOk},
                        Case{40, silk::kOk}, Case{500, silk::kOk}, Case{2000, silk::kOk}}) {
    Encoder e(24000, 64000);
    std::vector<uint8_t> packet;
    EXPECT_EQ(e.Encode(pcm, c.room, &packet), c.expect) << c.room;
    if (c.expect == silk::kOk) {
      EXPECT_GE(packet.size(), 1u);
      EXPECT_LE(packet.size(), static_cast<size_t>(c.room));
    }
  }
}

TEST(SpeechCodec, RefusesBadChunksAndRates) {
  Encoder e(8000);
  // At 8000 Hz a chunk holds at most 5*160 = 800 samples, so 801 is refused. A packet_size of 100
  // against a count of 160 is refused, a count of 0 is refused, and 11025 Hz is not a supported
  // rate.
  std::vector<int16_t> pcm(801);
  std::vector<uint8_t> out(600);
  int16_t bytes = 600;
  e.control.packet_size = 801;
  EXPECT_EQ(silk::Encode(e.state.get(), &e.control, pcm.data(), 801, out.data(), &bytes), silk::kBadChunk);
  e.control.packet_size = 100;
  EXPECT_EQ(silk::Encode(e.state.get(), &e.control, pcm.data(), 160, out.data(), &bytes), silk::kBadChunk);
  EXPECT_EQ(silk::Encode(e.state.get(), &e.control, pcm.data(), 0, out.data(), &bytes), silk::kBadChunk);
  e.control.api_sample_rate = 11025;
  e.control.packet_size = 160;
  EXPECT_EQ(silk::Encode(e.state.get(), &e.control, pcm.data(), 160, out.data(), &bytes), silk::kUnsupportedRate);
  // A final partial frame is padded: 100 samples give one frame.
  Encoder partial(8000);
  std::vector<uint8_t> packet;
  ASSERT_EQ(partial.Encode(Tone(8000, 100), 100, &packet), silk::kOk);
  Decoder d;
  std::vector<int16_t> decoded;
  // The 100 samples become one 160-sample frame, so the packet decodes in one call with no frames
  // left after it.
  ASSERT_EQ(d.DecodeOne(packet.data(), packet.size(), 8000, &decoded, 160), silk::kOk);
  EXPECT_EQ(d.control.more_internal_frames, 0);
}

TEST(SpeechCodec, DeterministicPerInstance) {
  const auto a = Tone(16000, 320 * 5, 300);
  const auto b = Tone(16000, 320 * 5, 1200);
  // e1 and e2 get the same input in the same order. Equal packets show that the output depends
  // only on each instance's own history. The other encoder run in between must not change e1's
  // result.
  Encoder e1(16000), e2(16000), other(16000);
  std::vector<uint8_t> p1, p2, q1, q2, noise;
  ASSERT_EQ(e1.Encode(a, 500, &p1), silk::kOk);
  ASSERT_EQ(other.Encode(b, 500, &noise), silk::kOk);  // another instance in between
  ASSERT_EQ(e1.Encode(b, 500, &q1), silk::kOk);
  ASSERT_EQ(e2.Encode(a, 500, &p2), silk::kOk);
  ASSERT_EQ(e2.Encode(b, 500, &q2), silk::kOk);
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(q1, q2);
}

TEST(SpeechCodec, DecoderFollowsItsApiRateAndRoom) {
  Encoder e(8000);
  std::vector<uint8_t> packet;
  ASSERT_EQ(e.Encode(Tone(8000, 160), 100, &packet), silk::kOk);
  Decoder d;
  std::vector<int16_t> pcm;
  // One frame at 8000 Hz needs 160 samples, so a room of 159 is refused.
  EXPECT_EQ(d.DecodeOne(packet.data(), packet.size(), 8000, &pcm, 159), silk::kNoRoom);
  // The same decoder and the same one-frame packet give rate/50 samples at each API rate, so the
  // output follows the rate set for the call. A room of 480 covers the largest, 24000/50.
  for (int32_t rate : {8000, 24000, 12000, 16000}) {
    ASSERT_EQ(d.DecodeOne(packet.data(), packet.size(), rate, &pcm, 480), silk::kOk);
    EXPECT_EQ(pcm.size(), static_cast<size_t>(rate / 50));
  }
  EXPECT_EQ(d.DecodeOne(packet.data(), packet.size(), 44100, &pcm, 960), silk::kUnsupportedRate);
  // Loss concealment: one frame without a packet.
  d.control.api_sample_rate = 8000;
  int32_t n = 160;
  pcm.assign(160, 0);
  // The lost flag 1 with no packet still yields one full frame of 160 samples at the API rate.
  EXPECT_EQ(silk::Decode(d.state.get(), &d.control, 1, nullptr, 0, pcm.data(), &n), silk::kOk);
  EXPECT_EQ(n, 160);
}

TEST(SpeechCodec, MalformedPacketsAreRefusedWithinBounds) {
  Encoder e(8000);
  std::vector<uint8_t> good;
  ASSERT_EQ(e.Encode(Tone(8000, 320), 200, &good), silk::kOk);  // two frames
  ASSERT_GE(good.size(), 5u);
  auto with = [&](auto edit) {
    std::vector<uint8_t> p = good;
    edit(p);
    return p;
  };
  // Each case changes one thing in a valid two-frame packet or gives bytes of the wrong form.
  // Every case must be refused.
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0xA1},
      with([](auto& p) { p[0] = 0xB2; }),                 // not this codec's tag
      with([](auto& p) { p[0] = 0xA0; }),                 // no frames
      with([](auto& p) { p[0] = 0xA6; }),                 // six frames
      with([](auto& p) { p[1] = 0; }),                    // empty frame
      with([](auto& p) { p[1] = 250; }),                  // frame past the end
      with([](auto& p) { p.resize(p.size() - 1); }),       // truncated
      with([](auto& p) { p.push_back(0); }),              // trailing byte
      with([](auto& p) { p[3] = static_cast<uint8_t>(p[3] ^ 0x18); }),  // frame of another duration
      std::vector<uint8_t>{'#', '!', 'S', 'I', 'L', 'K', '\n'},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    // Each bad case gets a new decoder, so no state left by one refusal affects the next case.
    Decoder d;
    std::vector<int16_t> pcm;
    EXPECT_NE(d.DecodeOne(bad[i].data(), static_cast<int32_t>(bad[i].size()), 8000, &pcm, 160), silk::kOk)
        << "case " << i;
  }
  // Random bytes: whatever the answer, nothing is written past the room.
  std::mt19937 rng(7);
  Decoder d;
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> p(1 + rng() % 64);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    // Odd rounds force the first byte to the codec's tag with 1 to 5 frames, so those packets get
    // past the first check and test the deeper parsing.
    if (i % 2) p[0] = static_cast<uint8_t>(0xA0 | (1 + rng() % 5));
    std::vector<int16_t> pcm;
    d.DecodeOne(p.data(), static_cast<int32_t>(p.size()), 8000, &pcm, 160);
  }
}

}  // namespace
