#include "tools/sim/datagram_loss.h"

#include <charconv>
#include <sstream>

namespace sim {
namespace {

bool UsableRate(double rate) { return rate >= 0 && rate < 1; }  // NaN fails both

// The standard's seed sequence mixes the two numbers the same way on every machine.
std::mt19937_64 StreamDraws(uint32_t seed, uint32_t stream) {
  std::seed_seq mixed{seed, stream};
  return std::mt19937_64(mixed);
}

}  // namespace

LossyNetwork::LossyNetwork(uint32_t seed) : seed_(seed) {}

bool LossyNetwork::SetRate(double rate) {
  if (!UsableRate(rate)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  rate_ = rate;
  return true;
}

double LossyNetwork::Rate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rate_;
}

LossCounts LossyNetwork::Counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

bool LossyNetwork::Decide(double draw) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool lost = draw < rate_;
  ++(lost ? counts_.lost : counts_.passed);
  return lost;
}

DatagramLoss::DatagramLoss(LossyNetwork& network, uint32_t stream)
    : network_(network), draws_(StreamDraws(network.Seed(), stream)) {}

bool DatagramLoss::Drop() {
  double draw = 0;
  {
    // Every datagram takes its draw, lost or not and whatever the share,
    // so that the stream's n-th datagram always gets the n-th draw.
    std::lock_guard<std::mutex> lock(mu_);
    // The generator's top 53 bits as a fraction in [0, 1): the same on every
    // machine, unlike the standard distributions.
    draw = static_cast<double>(draws_() >> 11) * 0x1.0p-53;
  }
  return network_.Decide(draw);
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
