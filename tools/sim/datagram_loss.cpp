#include "tools/sim/datagram_loss.h"

#include <charconv>
#include <sstream>

namespace sim {
namespace {

bool UsableRate(double rate) { return rate >= 0 && rate < 1; }  // NaN fails both

}  // namespace

DatagramLoss::DatagramLoss(uint32_t seed) : seed_(seed), draws_(seed) {}

bool DatagramLoss::SetRate(double rate) {
  if (!UsableRate(rate)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  rate_ = rate;
  return true;
}

double DatagramLoss::Rate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rate_;
}

bool DatagramLoss::Drop() {
  std::lock_guard<std::mutex> lock(mu_);
  // The generator's top 53 bits as a fraction in [0, 1): the same on every
  // machine, unlike the standard distributions.
  const bool lost = rate_ > 0 && static_cast<double>(draws_() >> 11) * 0x1.0p-53 < rate_;
  ++(lost ? counts_.lost : counts_.passed);
  return lost;
}

LossCounts DatagramLoss::Counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

std::optional<double> ParseLossRate(std::string_view text) {
  // Digits and one point only: no sign, exponent, "inf" or "nan".
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  double rate = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size() || !UsableRate(rate)) return std::nullopt;
  return rate;
}

std::string LossRateText(double rate) {
  std::ostringstream text;
  text << rate;
  return text.str();
}

}  // namespace sim
