// The codec layer: frame lists, SILK and EVRC wrappers, payload types,
// factories and the codec choice file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "media/voice/codec_choice.h"
#include "media/voice/codec_factory.h"
#include "media/voice/evrc_decoder.h"
#include "media/voice/evrc_encoder.h"
#include "media/voice/frame_list.h"
#include "media/transport/payload_types.h"
#include "media/voice/silk_decoder.h"
#include "media/voice/silk_encoder.h"

namespace {

using namespace media;

std::vector<int16_t> Tone(int32_t rate, size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 330.0 * i / rate));
  return v;
}

bool Feed(AudioEncoder& e, const std::vector<int16_t>& pcm) {
  return e.Input(reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<uint32_t>(pcm.size() * 2));
}

// Codes one encode unit of a tone; answers the payload bytes.
std::vector<uint8_t> EncodeUnit(int32_t rate, int32_t samples, int32_t bit_rate = 12000) {
  SilkEncoder e(AudioCodecParams{rate, bit_rate, samples, 0, 0, 0});
  EXPECT_TRUE(Feed(e, Tone(rate, samples)));
  std::vector<uint8_t> buf(e.MaxPayloadSize());
  FrameList list(buf.data(), static_cast<uint32_t>(buf.size()), 0, nullptr, 1);
  EXPECT_EQ(e.Encode(&list), 0);
  buf.resize(list.PayloadLength());
  return buf;
}

class CountingPool : public MemoryPool {
 public:
  uint8_t* Alloc(uint32_t size) override {
    ++allocs;
    return new uint8_t[size];
  }
  void Free(uint8_t* b) override {
    ++frees;
    delete[] b;
  }
  int allocs = 0, frees = 0;
};

// ---- FrameList ----

TEST(FrameList, EntriesArePaddedToEvenOffsetsAndReadBack) {
  std::vector<uint8_t> buf(64, 0xCC);
  FrameList w(buf.data(), 64, 12, nullptr, 1);  // after a 12-byte RTP header
  const std::vector<uint16_t> lengths = {3, 4, 1};
  for (uint16_t len : lengths) {
    uint8_t* p = nullptr;
    ASSERT_EQ(w.Reserve(&p, 10), 10u);
    for (uint16_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(len);
    w.Commit(len);
  }
  ASSERT_TRUE(w.Finish());
  // 12: 03 00 3 3 3 pad | 18: 04 00 4 4 4 4 | 24: 01 00 1 pad | 28: 00 00
  EXPECT_EQ(w.Cursor(), 30u);
  EXPECT_EQ(w.PayloadLength(), 18u);
  EXPECT_EQ(buf[12], 3);
  EXPECT_EQ(buf[13], 0);
  EXPECT_EQ(buf[18], 4);
  EXPECT_EQ(buf[24], 1);
  EXPECT_EQ(buf[28], 0);
  EXPECT_EQ(buf[29], 0);

  FrameList r(buf.data() + 12, 18, 0, nullptr, 1);
  const uint8_t* e = nullptr;
  for (uint16_t len : lengths) {
    ASSERT_EQ(r.NextFrame(&e), len);
    EXPECT_EQ(e[0], len);
  }
  EXPECT_EQ(r.NextFrame(&e), 0);
  EXPECT_EQ(e, nullptr);
}

TEST(FrameList, ReaderStopsAtZeroAndAtEntriesPastTheCapacity) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t entries;
  };
  const std::vector<Case> cases = {
      {{0, 0, 5, 0, 1, 2, 3, 4, 5}, 0},  // first length word 0
      {{3, 0, 1, 2}, 0},                  // entry longer than the buffer
      {{1, 0, 9, 0, 4}, 1},               // second length word cut off
      {{1, 0, 9, 0, 0xFF, 0xFF, 1}, 1},   // second entry far past the end
      {{1}, 0},                           // not even a length word
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<uint8_t> b = cases[i].bytes;
    FrameList r(b.data(), static_cast<uint32_t>(b.size()), 0, nullptr, 1);
    const uint8_t* e = nullptr;
    size_t n = 0;
    while (r.NextFrame(&e) != 0) ++n;
    EXPECT_EQ(n, cases[i].entries) << "case " << i;
  }
}

// Free space is computed signed and clamped: a cursor close to (or past) the
// capacity gives 0, never a wrapped 65535, so Reserve hands out nothing.
TEST(FrameList, FreeSpaceNeverWraps) {
  struct Case {
    uint32_t capacity, start;
    uint16_t free;
  };
  std::vector<uint8_t> buf(70000);
  for (const Case& c : {Case{12, 11, 0}, Case{13, 11, 0}, Case{14, 11, 1}, Case{100, 0, 98},
                        Case{70000, 0, 65535}}) {
    FrameList w(buf.data(), c.capacity, c.start, nullptr, 1);
    ASSERT_TRUE(w.Valid());
    EXPECT_EQ(w.FreeSpace(), c.free) << c.capacity << "/" << c.start;
    uint8_t* p = nullptr;
    EXPECT_EQ(w.Reserve(&p, 2) != 0, c.free >= 2);
  }
  // An odd entry that ends at the capacity puts the cursor one past it.
  std::vector<uint8_t> small(8);
  FrameList w(small.data(), 8, 0, nullptr, 1);
  uint8_t* p = nullptr;
  ASSERT_EQ(w.Reserve(&p, 5), 5u);
  w.Commit(5);
  EXPECT_EQ(w.Cursor(), 8u);
  EXPECT_EQ(w.FreeSpace(), 0);
  EXPECT_EQ(w.Reserve(&p, 1), 0u);
  EXPECT_EQ(w.ReserveRaw(1), nullptr);
  EXPECT_FALSE(w.Finish());
}

TEST(FrameList, InvalidViewsAndBuffersFromThePool) {
  uint8_t b[4];
  FrameList bad(b, 4, 4, nullptr, 1);
  EXPECT_FALSE(bad.Valid());
  EXPECT_EQ(bad.FreeSpace(), 0);
  CountingPool pool;
  {
    FrameList own(nullptr, 32, 12, &pool, 1);
    ASSERT_TRUE(own.Valid());
    EXPECT_EQ(own.Base()[31], 0);
    EXPECT_EQ(own.Cursor(), 12u);
  }
  EXPECT_EQ(pool.allocs, 1);
  EXPECT_EQ(pool.frees, 1);
  FrameList raw(nullptr, 40, 0, nullptr, 0);
  ASSERT_NE(raw.ReserveRaw(10), nullptr);
  EXPECT_EQ(raw.Cursor(), 10u);
  EXPECT_EQ(raw.ReserveRaw(29), nullptr);
}

// ---- encoders ----

TEST(SilkEncoder, DefaultsCodeTwoEntriesAndATerminator) {
  SilkEncoder e(SilkDefaultParams());
  ASSERT_EQ(e.Ready(), 1);
  EXPECT_EQ(e.MaxPayloadSize(), 10040u);
  auto pcm = Tone(8000, 1600);
  ASSERT_TRUE(Feed(e, std::vector<int16_t>(pcm.begin(), pcm.begin() + 1599)));
  EXPECT_FALSE(e.HasFrame());
  ASSERT_TRUE(Feed(e, {pcm[1599]}));
  EXPECT_TRUE(e.HasFrame());
  std::vector<uint8_t> buf(28 + e.MaxPayloadSize());
  FrameList list(buf.data(), static_cast<uint32_t>(buf.size()), 28, nullptr, 1);
  ASSERT_EQ(e.Encode(&list), 0);
  EXPECT_FALSE(e.HasFrame());
  FrameList r(buf.data() + 28, list.PayloadLength(), 0, nullptr, 1);
  const uint8_t* p = nullptr;
  uint16_t a = r.NextFrame(&p), b = r.NextFrame(&p);
  EXPECT_GT(a, 0);
  EXPECT_LE(a, 500);
  EXPECT_GT(b, 0);
  EXPECT_EQ(r.NextFrame(&p), 0);
  EXPECT_EQ(r.Cursor() + 2, list.PayloadLength());  // the terminator follows
  PcmFormat f;
  ASSERT_EQ(e.GetFormat(&f), 0);
  EXPECT_EQ(f, (PcmFormat{8000, 160, 1, 16, 0}));
}

TEST(SilkEncoder, OptionsAndRefusals) {
  SilkEncoder e(AudioCodecParams{8000, 12000, 1600, 1, 0, 1});
  EXPECT_EQ(e.DtxOption(), 0);  // the constructor's option words end as 0
  EXPECT_EQ(e.Control().use_dtx, 0);
  EXPECT_EQ(e.SetDtx(1), 1);
  EXPECT_EQ(e.Control().use_dtx, 1);
  EXPECT_EQ(e.SetFec(2), 2);
  EXPECT_EQ(e.Control().use_inband_fec, 0);
  EXPECT_EQ(e.Control().packet_loss_percentage, 10);
  // Nothing buffered: the input cannot be taken.
  std::vector<uint8_t> buf(e.MaxPayloadSize());
  FrameList list(buf.data(), static_cast<uint32_t>(buf.size()), 0, nullptr, 1);
  EXPECT_EQ(e.Encode(&list), kEncoderNoInput);
  // A rate the codec does not take is refused when coding.
  SilkEncoder odd(AudioCodecParams{11025, 12000, 2205, 0, 0, 0});
  ASSERT_TRUE(Feed(odd, Tone(11025, 2205)));
  std::vector<uint8_t> buf2(odd.MaxPayloadSize());
  FrameList list2(buf2.data(), static_cast<uint32_t>(buf2.size()), 0, nullptr, 1);
  EXPECT_EQ(odd.Encode(&list2), kEncoderRefused);
}

TEST(EvrcEncoder, ReservesFramesAndRunsShortOfTheSecondChunk) {
  EvrcEncoder e(EvrcDefaultParams());
  ASSERT_EQ(e.Ready(), 1);
  EXPECT_EQ(e.MaxPayloadSize(), 28u);
  EXPECT_EQ(e.FrameBytes(), 10);
  ASSERT_TRUE(Feed(e, Tone(8000, 1600)));
  std::vector<uint8_t> buf(40);
  FrameList list(buf.data(), 40, 0, nullptr, 0);
  EXPECT_EQ(e.Encode(&list), kEncoderNoInput);  // 1024 read, 576 left for the second chunk
  EXPECT_EQ(list.Cursor(), 10u);
  EXPECT_EQ(EvrcEncoder(AudioCodecParams{8000, 3000, 1600, 0, 0, 0}).Ready(), 0);
}

// ---- decoders ----

TEST(SilkDecoder, RefusesAnotherCodecKindAndWritesNothing) {
  auto payload = EncodeUnit(8000, 1600);
  SilkDecoder d(AudioDecoderParams{8000, 0});
  UnitCircleBuffer out(16000);
  FrameList list(payload.data(), static_cast<uint32_t>(payload.size()), 0, nullptr, 1);
  list.SetCodecKind(kCodecEvrc);
  EXPECT_EQ(d.Decode(&list, &out), kDecoderRefused);
  EXPECT_EQ(out.FillCount(), 0u);
  EXPECT_EQ(d.Decode(nullptr, &out), kDecoderRefused);
  // A first length word of 0 decodes to nothing.
  uint8_t empty[4] = {0, 0, 0, 0};
  FrameList none(empty, 4, 0, nullptr, 1);
  none.SetCodecKind(kCodecSilk);
  EXPECT_EQ(d.Decode(&none, &out), 0);
  EXPECT_EQ(out.FillCount(), 0u);
}

TEST(SilkDecoder, DecodesEveryFrameOfEveryEntryAtEachRate) {
  for (int32_t pt : {96, 97, 98, 99}) {
    const int32_t rate = PayloadTypeSampleRate(pt);
    auto payload = EncodeUnit(rate, rate / 5);  // 200 ms: two entries of 5 frames
    auto d = CreateDecoderForPayloadType(pt);
    ASSERT_NE(d, nullptr);
    UnitCircleBuffer out(3200 * 5000);
    FrameList list(payload.data(), static_cast<uint32_t>(payload.size()), 0, nullptr, 1);
    list.SetCodecKind(kCodecSilk);
    ASSERT_EQ(d->Decode(&list, &out), 0) << pt;
    EXPECT_EQ(out.FillCount(), static_cast<uint32_t>(rate / 5)) << pt;
  }
}

// A stream that changes its rate: the decoder follows the recorded rate, so
// each frame fills exactly what was reserved for it. The ring is exactly one
// 8000-Hz unit long: a 24000-Hz frame written into an 8000-Hz reservation
// would run off its end.
TEST(SilkDecoder, FollowsARateChangeAndNeverWritesPastTheReservation) {
  SilkDecoder d(AudioDecoderParams{24000, 0});
  auto wide = EncodeUnit(24000, 4800);
  UnitCircleBuffer big(4800);
  FrameList l1(wide.data(), static_cast<uint32_t>(wide.size()), 0, nullptr, 1);
  l1.SetCodecKind(kCodecSilk);
  ASSERT_EQ(d.Decode(&l1, &big), 0);
  EXPECT_EQ(big.FillCount(), 4800u);

  d.SetRate(8000);
  PcmFormat f;
  ASSERT_EQ(d.GetFormat(&f), 0);
  EXPECT_EQ(f.samples_per_frame, 160);
  auto narrow = EncodeUnit(8000, 1600);
  UnitCircleBuffer exact(1600);
  FrameList l2(narrow.data(), static_cast<uint32_t>(narrow.size()), 0, nullptr, 1);
  l2.SetCodecKind(kCodecSilk);
  ASSERT_EQ(d.Decode(&l2, &exact), 0);
  EXPECT_EQ(exact.FillCount(), 1600u);
  std::vector<int16_t> pcm(1600);
  ASSERT_EQ(exact.Read(pcm.data(), 1600), 0);
  double energy = 0;
  for (int16_t s : pcm) energy += double(s) * s;
  EXPECT_GT(energy / 1600, 1e5);  // the tone, not silence
}

// At 12000 and 24000 Hz a 20-ms frame does not divide the playback ring, so
// sooner or later the run left before the end of the storage is shorter than
// a frame. Such a frame wraps round the end instead of being refused.
TEST(SilkDecoder, FramesWrapRoundTheEndOfTheRing) {
  for (int32_t rate : {12000, 24000}) {
    auto payload = EncodeUnit(rate, rate / 5);
    auto decode = [&](UnitCircleBuffer& out) {
      SilkDecoder d(AudioDecoderParams{rate, 0});
      FrameList list(payload.data(), static_cast<uint32_t>(payload.size()), 0, nullptr, 1);
      list.SetCodecKind(kCodecSilk);
      return d.Decode(&list, &out);
    };
    UnitCircleBuffer plain(rate);
    ASSERT_EQ(decode(plain), 0);
    std::vector<int16_t> want(rate / 5);
    ASSERT_EQ(plain.Read(want.data(), rate / 5), 0);

    UnitCircleBuffer ring(rate / 5 + 100);
    // Leave half a frame and 10 samples before the end of the storage.
    const uint32_t lead = ring.Capacity() - 10 - rate / 100;
    std::vector<int16_t> skip(lead);
    ASSERT_EQ(ring.Write(skip.data(), lead), 0);
    ASSERT_EQ(ring.Read(skip.data(), lead), 0);
    ASSERT_EQ(decode(ring), 0) << rate;
    std::vector<int16_t> got(rate / 5);
    ASSERT_EQ(ring.Read(got.data(), rate / 5), 0);
    EXPECT_EQ(got, want) << rate;
  }
}

TEST(SilkDecoder, DamagedEntriesAreRefused) {
  auto payload = EncodeUnit(8000, 1600);
  payload[2] ^= 0x55;  // the first entry's first byte
  SilkDecoder d(AudioDecoderParams{8000, 0});
  UnitCircleBuffer out(16000);
  FrameList list(payload.data(), static_cast<uint32_t>(payload.size()), 0, nullptr, 1);
  list.SetCodecKind(kCodecSilk);
  EXPECT_EQ(d.Decode(&list, &out), kDecoderRefused);
}

class BusySilkDecoder : public SilkDecoder {
 public:
  using SilkDecoder::SilkDecoder;
  std::mutex& Lock() { return lock_; }
};

TEST(SilkDecoder, ABusyLockIsRefusedAtOnce) {
  BusySilkDecoder d(AudioDecoderParams{8000, 0});
  auto payload = EncodeUnit(8000, 1600);
  UnitCircleBuffer out(16000);
  FrameList list(payload.data(), static_cast<uint32_t>(payload.size()), 0, nullptr, 1);
  list.SetCodecKind(kCodecSilk);
  std::lock_guard<std::mutex> held(d.Lock());
  auto other = std::async(std::launch::async, [&] { return std::make_pair(d.Decode(&list, &out), d.ApplySettings()); });
  auto [decode, settings] = other.get();
  EXPECT_EQ(decode, kEncoderRefused);
  EXPECT_EQ(settings, -1);
}

// The EVRC decoder plays silence, whatever the ring held before.
TEST(EvrcDecoder, PlaysSilenceForEachWholeFrame) {
  UnitCircleBuffer out(12 * 1024);
  std::vector<int16_t> junk(12 * 1024, 1234);
  ASSERT_EQ(out.Write(junk.data(), junk.size()), 0);
  ASSERT_EQ(out.Read(junk.data(), junk.size()), 0);

  std::vector<uint8_t> payload(100, 0x77);
  EvrcDecoder d(AudioDecoderParams{8000, 0});
  FrameList list(payload.data(), 100, 0, nullptr, 1);
  EXPECT_EQ(d.Decode(&list, &out), kDecoderRefused);  // no rate index yet
  d.SetRateIndex(3);
  ASSERT_EQ(d.Decode(&list, &out), 0);
  EXPECT_EQ(out.FillCount(), 10u * 1024);
  std::vector<int16_t> got(10 * 1024);
  ASSERT_EQ(out.Read(got.data(), got.size()), 0);
  EXPECT_EQ(got, std::vector<int16_t>(got.size(), 0));

  d.SetRateIndex(4);
  FrameList tiny(payload.data(), 19, 0, nullptr, 1);
  EXPECT_EQ(d.Decode(&tiny, &out), kDecoderRefused);  // no whole frame
}

// ---- payload types and factories ----

TEST(PayloadTypes, MapKindsRatesAndDecoders) {
  struct Case {
    int32_t pt, kind, index, rate;
  };
  for (const Case& c : {Case{96, 1, 0, 8000}, Case{97, 1, 1, 12000}, Case{98, 1, 2, 16000},
                        Case{99, 1, 3, 24000}, Case{100, 2, 0, 8000}, Case{101, 2, 2, 16000},
                        Case{95, -1, -1, 0}, Case{102, -1, -1, 0}, Case{0, -1, -1, 0}}) {
    EXPECT_EQ(PayloadTypeCodec(c.pt), c.kind) << c.pt;
    EXPECT_EQ(PayloadTypeRateIndex(c.pt), c.index) << c.pt;
    EXPECT_EQ(PayloadTypeSampleRate(c.pt), c.rate) << c.pt;
    auto d = CreateDecoderForPayloadType(c.pt);
    EXPECT_EQ(d != nullptr, c.kind != -1) << c.pt;
    if (d) {
      EXPECT_EQ(d->Kind(), c.kind);
      EXPECT_EQ(d->SampleRate(), c.rate);
    }
  }
  EXPECT_EQ(RateIndexSampleRate(4), 0);
  EXPECT_EQ(SilkDecoder::RateOfIndex(3), 24000);
  EXPECT_EQ(CreateEncoder(3, SilkDefaultParams()), nullptr);
  EXPECT_EQ(CreateEncoder(1, SilkDefaultParams())->Kind(), 1);
  EXPECT_EQ(CreateEncoder(2, EvrcDefaultParams())->Kind(), 2);
  EXPECT_EQ(CreateDecoder(5, AudioDecoderParams{8000, 0}), nullptr);
}

// ---- codec choice file ----

TEST(CodecChoice, LivesInTheConfigDirAndIsReadOnlyWhenUnset) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("codec-choice-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", dir.c_str(), 1), 0);
  const fs::path file = dir / "pelmora" / "audio_codec.conf";
  EXPECT_EQ(CodecChoicePath(), file.string());

  EXPECT_EQ(ReadCodecType(), 1);  // starts as 1: the file is not looked at
  EXPECT_FALSE(fs::exists(dir));

  WriteCodecType(-1);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 4u);
  fs::remove(file);
  EXPECT_EQ(ReadCodecType(), 1);  // -1 and no file

  WriteCodecSetting((2 << 16) | 8000);
  EXPECT_EQ(ReadCodecSetting(), (2 << 16) | 8000);
  EXPECT_EQ(EvrcDefaultParams().bit_rate, 8000);
  WriteCodecType(-1);
  EXPECT_EQ(ReadCodecType(), -1);  // the file says -1 too
  WriteCodecType(-1);
  FILE* f = std::fopen(file.c_str(), "w");
  const int32_t two = 2;
  ASSERT_EQ(std::fwrite(&two, 4, 1, f), 1u);
  std::fclose(f);
  EXPECT_EQ(ReadCodecType(), 2);
  EXPECT_EQ(CreateConfiguredEncoder(-1)->Kind(), 2);

  WriteCodecSetting((1 << 16) | 12000);
  EXPECT_EQ(ReadCodecSetting(), (1 << 16) | 12000);
  SetDefaultBitRate(2, 4000);
  fs::remove_all(dir);
}

}  // namespace
