// Speech for voice tests and the measure that says whether what came out of
// the engine is still that speech: a sentence spoken by espeak-ng, resampled
// by sox, and the peak normalised cross-correlation plus segmental SNR after
// alignment. speech_quality_test.cpp explains the thresholds and checks that
// the measure rejects silence, noise and other speech.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/audio/wav_file.h"

namespace speech_measure {

inline constexpr double kMinCorrelation = 0.8;
inline constexpr double kMinSegmentalSnrDb = 4.0;

// Speaks text into dir/speech.wav, then writes it at rate as a 16-bit mono
// WAV (dir/speech_<rate>.wav); answers that path, or "" when a tool failed.
inline std::string SpeakWav(const std::filesystem::path& dir, const std::string& text, int32_t rate) {
  const std::string wav = (dir / "speech.wav").string();
  if (!std::filesystem::exists(wav)) {
    const std::string cmd = "espeak-ng -s 150 -w '" + wav + "' '" + text + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "";
  }
  const std::string out = (dir / ("speech_" + std::to_string(rate) + ".wav")).string();
  const std::string cmd = "sox '" + wav + "' -r " + std::to_string(rate) + " -c 1 -b 16 -e signed-integer '" +
                          out + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  return out;
}

// The samples of a 16-bit mono WAV written by sox or the file device (the
// data chunk found by walking the chunks).
inline std::vector<int16_t> WavSamples(const std::string& path, int32_t* rate = nullptr) {
  audio::BlockFormat format;
  std::vector<uint8_t> bytes;
  if (!audio::ReadWav(path, &format, &bytes)) return {};
  if (rate != nullptr) *rate = format.sample_rate;
  std::vector<int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

struct Score {
  int lag = 0;
  double correlation = 0;
  double snr_db = -10;
};

// Peak normalised cross-correlation of out against ref over lags 0..max_lag.
inline Score Align(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, int max_lag) {
  Score best;
  for (int lag = 0; lag <= max_lag; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i + lag < out.size() && i < ref.size(); ++i) {
      const double x = ref[i], y = out[i + lag];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    const double c = (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0.0;
    if (c > best.correlation) {
      best.lag = lag;
      best.correlation = c;
    }
  }
  return best;
}

// Mean SNR over the 20-ms segments of ref that carry speech, out taken at lag
// and scaled by least squares.
inline double SegmentalSnrDb(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, int lag,
                             int32_t rate) {
  const size_t seg = static_cast<size_t>(rate / 50);
  double xy = 0, yy = 0;
  for (size_t i = 0; i < ref.size() && i + lag < out.size(); ++i) {
    xy += double(ref[i]) * out[i + lag];
    yy += double(out[i + lag]) * out[i + lag];
  }
  const double gain = yy > 0 ? xy / yy : 0;
  std::vector<double> energy;
  for (size_t s = 0; s + seg <= ref.size(); s += seg) {
    double e = 0;
    for (size_t i = s; i < s + seg; ++i) e += double(ref[i]) * ref[i];
    energy.push_back(e);
  }
  if (energy.empty()) return -10;
  const double loudest = *std::max_element(energy.begin(), energy.end());
  double sum = 0;
  int count = 0;
  for (size_t k = 0; k < energy.size(); ++k) {
    if (energy[k] < loudest / 1000) continue;
    double noise = 0;
    for (size_t i = k * seg; i < (k + 1) * seg; ++i) {
      const double y = i + lag < out.size() ? gain * out[i + lag] : 0.0;
      noise += (ref[i] - y) * (ref[i] - y);
    }
    sum += std::clamp(10 * std::log10(energy[k] / std::max(noise, 1e-9)), -10.0, 35.0);
    ++count;
  }
  return count ? sum / count : -10.0;
}

// Aligns over lags up to max_lag_ms (the engine's delay, not the codec's
// alone) and scores.
inline Score Measure(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, int32_t rate,
                     int max_lag_ms = 40) {
  Score s = Align(ref, out, rate * max_lag_ms / 1000);
  s.snr_db = SegmentalSnrDb(ref, out, s.lag, rate);
  return s;
}

}  // namespace speech_measure
