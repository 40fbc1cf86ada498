// Loses a share of the demo service's datagrams, as a lossy network between
// the console and the service would. Every UDP socket of the service asks it
// once for each datagram it receives and once for each it sends, and drops
// the datagram when told to: a lost received datagram never arrived (nothing
// records or answers it), a lost sent one left the sender but never reached
// the console. The draws come from one generator seeded at construction, so
// a seed repeats a pattern of losses over the same sequence of datagrams.
// The share may change at any time: a soak takes it away at the end of a run.
//
// Every method may be called from any thread. The service owns the loss; its
// servers borrow it for as long as they run.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace sim {

struct LossCounts {
  uint64_t lost = 0;
  uint64_t passed = 0;
};

class DatagramLoss {
 public:
  // No loss until SetRate.
  explicit DatagramLoss(uint32_t seed);
  DatagramLoss(const DatagramLoss&) = delete;
  DatagramLoss& operator=(const DatagramLoss&) = delete;

  // The share of datagrams lost from now on, 0 <= rate < 1; false (nothing
  // changed) for any other value.
  bool SetRate(double rate);
  double Rate() const;
  uint32_t Seed() const { return seed_; }
  // Whether the datagram at hand is lost; counted either way.
  bool Drop();
  LossCounts Counts() const;

 private:
  const uint32_t seed_;
  mutable std::mutex mu_;
  double rate_ = 0;
  std::mt19937_64 draws_;
  LossCounts counts_;
};

// A loss rate as text ("0", "0.2", ".05"): a plain decimal number with
// 0 <= rate < 1; nullopt for anything else.
std::optional<double> ParseLossRate(std::string_view text);

// A rate as short text ("0.2").
std::string LossRateText(double rate);

// Whether a socket that may have no loss set (nullptr) loses the datagram at hand.
inline bool LoseDatagram(DatagramLoss* loss) { return loss != nullptr && loss->Drop(); }

}  // namespace sim
