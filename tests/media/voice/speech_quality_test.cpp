// Speech through the codec layer: a sentence spoken by espeak-ng, resampled by
// sox to each voice rate, coded by SilkEncoder in 200-ms units and decoded by
// SilkDecoder must come back as the same speech.
//
// Measure: the peak normalised cross-correlation between what went in and
// what came out, over lags up to 40 ms (the codec's delay), computed over the
// whole sentence. It is 1 for a perfect copy and near 0 for anything that
// does not follow the waveform (silence, noise, another sentence).
// A second figure is the segmental SNR of the aligned, gain-matched output
// over the 20-ms segments that carry speech.
// Measured with libopus 1.3.1 at 12-30 kbit/s: correlation 0.946 to 0.962 and
// segmental SNR 7.2 to 8.4 dB over the four rates. Silence, noise of the
// speech's loudness and the sentence shifted by half a second all score at
// most 0.02 and 0 dB. The thresholds (0.8 and 4 dB) sit between the two
// groups with room for other libopus builds; the controls below check that
// the measure rejects what a broken codec would put out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "media/voice/frame_list.h"
#include "media/transport/payload_types.h"
#include "media/voice/silk_decoder.h"
#include "media/voice/silk_encoder.h"
#include "tests/media/speech_measure.h"

namespace {

namespace fs = std::filesystem;
using namespace media;

class SpeechQuality : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("speech-quality-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string wav = (dir_ / "speech.wav").string();
    const std::string cmd = "espeak-ng -s 150 -w '" + wav +
                            "' 'The dispatcher pressed the talk button and asked every crew to report "
                            "their position.' >/dev/null 2>&1";
    ready_ = std::system(cmd.c_str()) == 0 && fs::exists(wav);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The sentence at rate, as 16-bit mono samples.
  static std::vector<int16_t> Speech(int32_t rate) {
    const std::string raw = (dir_ / ("speech_" + std::to_string(rate) + ".raw")).string();
    const std::string cmd = "sox '" + (dir_ / "speech.wav").string() + "' -t raw -r " + std::to_string(rate) +
                            " -c 1 -b 16 -e signed-integer '" + raw + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
  }

  static fs::path dir_;
  static bool ready_;
};
fs::path SpeechQuality::dir_;
bool SpeechQuality::ready_ = false;

// Codes pcm in units of 200 ms and decodes every payload; answers the output.
std::vector<int16_t> RoundTrip(const std::vector<int16_t>& pcm, int32_t rate, int32_t bit_rate) {
  const int32_t unit = rate / 5;
  SilkEncoder enc(AudioCodecParams{rate, bit_rate, unit, 0, 0, 0});
  SilkDecoder dec(AudioDecoderParams{rate, 0});
  UnitCircleBuffer ring(static_cast<uint32_t>(pcm.size() + 2 * unit));
  std::vector<int16_t> padded = pcm;
  padded.resize((pcm.size() + unit - 1) / unit * unit, 0);
  std::vector<uint8_t> payload(enc.MaxPayloadSize());
  for (size_t off = 0; off < padded.size(); off += unit) {
    EXPECT_TRUE(enc.Input(reinterpret_cast<const uint8_t*>(padded.data() + off), unit * 2));
    while (enc.HasFrame()) {
      FrameList w(payload.data(), static_cast<uint32_t>(payload.size()), 0, nullptr, 1);
      EXPECT_EQ(enc.Encode(&w), 0);
      FrameList r(payload.data(), w.PayloadLength(), 0, nullptr, 1);
      r.SetCodecKind(kCodecSilk);
      EXPECT_EQ(dec.Decode(&r, &ring), 0);
    }
  }
  std::vector<int16_t> out(ring.FillCount());
  ring.Read(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

using speech_measure::kMinCorrelation;
using speech_measure::kMinSegmentalSnrDb;
using speech_measure::Measure;
using speech_measure::Score;

TEST_F(SpeechQuality, EachRateRoundTripsTheSentence) {
  ASSERT_TRUE(ready_) << "espeak-ng could not speak the test sentence (scripts/install-deps installs it)";
  struct Case {
    int32_t payload_type;
    int32_t bit_rate;
  };
  // The talk rate (8000 Hz at 12000 bit/s) and the middle rate of each of the
  // other payload types.
  for (const Case& c : {Case{96, 12000}, Case{97, 13000}, Case{98, 19000}, Case{99, 30000}}) {
    const int32_t rate = PayloadTypeSampleRate(c.payload_type);
    const auto speech = Speech(rate);
    ASSERT_GT(speech.size(), static_cast<size_t>(rate)) << "sox could not resample to " << rate;
    const auto out = RoundTrip(speech, rate, c.bit_rate);
    ASSERT_GE(out.size(), speech.size());
    const Score s = Measure(speech, out, rate);
    std::printf("rate %d bit rate %d: correlation %.3f, segmental SNR %.1f dB\n", rate, c.bit_rate,
                s.correlation, s.snr_db);
    EXPECT_GT(s.correlation, kMinCorrelation) << rate;
    EXPECT_GT(s.snr_db, kMinSegmentalSnrDb) << rate;
  }
}

// The measure itself: a perfect copy passes; silence, noise of the speech's
// loudness and speech from a different place in the sentence all fail.
TEST_F(SpeechQuality, TheMeasureRejectsSilenceNoiseAndOtherSpeech) {
  ASSERT_TRUE(ready_);
  const int32_t rate = 8000;
  const auto speech = Speech(rate);
  ASSERT_FALSE(speech.empty());

  const Score copy = Measure(speech, speech, rate);
  EXPECT_GT(copy.correlation, 0.999);
  EXPECT_GT(copy.snr_db, 30);

  const Score silence = Measure(speech, std::vector<int16_t>(speech.size(), 0), rate);
  EXPECT_LT(silence.correlation, kMinCorrelation);
  EXPECT_LT(silence.snr_db, kMinSegmentalSnrDb);

  double rms = 0;
  for (int16_t s : speech) rms += double(s) * s;
  rms = std::sqrt(rms / speech.size());
  std::mt19937 rng(1);
  std::normal_distribution<double> gauss(0, rms);
  std::vector<int16_t> noise(speech.size());
  for (auto& s : noise) s = static_cast<int16_t>(std::clamp(gauss(rng), -32768.0, 32767.0));
  const Score n = Measure(speech, noise, rate);
  EXPECT_LT(n.correlation, kMinCorrelation);
  EXPECT_LT(n.snr_db, kMinSegmentalSnrDb);

  // The sentence shifted by half a second: speech, but not this speech.
  std::vector<int16_t> shifted(speech.begin() + rate / 2, speech.end());
  shifted.resize(speech.size(), 0);
  const Score other = Measure(speech, shifted, rate);
  EXPECT_LT(other.correlation, kMinCorrelation);
  EXPECT_LT(other.snr_db, kMinSegmentalSnrDb);
  std::printf("controls: silence %.3f/%.1f dB, noise %.3f/%.1f dB, shifted %.3f/%.1f dB\n", silence.correlation,
              silence.snr_db, n.correlation, n.snr_db, other.correlation, other.snr_db);
}

}  // namespace
