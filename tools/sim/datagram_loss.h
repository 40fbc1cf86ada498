// Loses a share of the demo service's datagrams, as a lossy network between
// the console and the service would. A LossyNetwork holds the share, the seed
// and the counts; each stream of datagrams (a port one way, or a port both
// ways) draws from a DatagramLoss of its own, whose generator is seeded from
// the network's seed and the stream's number. A socket asks its stream once
// for each datagram it receives or sends, and drops the datagram when told
// to: a lost received datagram never arrived (nothing records or answers it),
// a lost sent one left the sender but never reached the console.
//
// What a seed repeats: the n-th datagram a stream carries gets that stream's
// n-th draw, whatever the other streams carry and whichever thread asks, and
// is lost when the draw is below the share at that moment. Which datagram is
// a stream's n-th is the programs' timing, not the loss's. The share may
// change at any time: a soak takes it away at the end of a run.
//
// Every method may be called from any thread. The service owns the network
// and its streams; its servers borrow the streams for as long as they run.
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

class LossyNetwork {
 public:
  // No loss until SetRate.
  explicit LossyNetwork(uint32_t seed);
  LossyNetwork(const LossyNetwork&) = delete;
  LossyNetwork& operator=(const LossyNetwork&) = delete;

  // The share of datagrams lost from now on, 0 <= rate < 1; false (nothing
  // changed) for any other value.
  bool SetRate(double rate);
  double Rate() const;
  uint32_t Seed() const { return seed_; }
  // Of every stream.
  LossCounts Counts() const;

  // Whether a datagram whose draw (in [0, 1)) is `draw` is lost; counted either way.
  bool Decide(double draw);

 private:
  const uint32_t seed_;
  mutable std::mutex mu_;
  double rate_ = 0;
  LossCounts counts_;
};

class DatagramLoss {
 public:
  // `stream` tells this stream's draws from the other streams' of one
  // network. Borrows the network, which outlives it.
  DatagramLoss(LossyNetwork& network, uint32_t stream);
  DatagramLoss(const DatagramLoss&) = delete;
  DatagramLoss& operator=(const DatagramLoss&) = delete;

  // Whether the datagram at hand is lost; counted by the network either way.
  bool Drop();

 private:
  LossyNetwork& network_;
  std::mutex mu_;
  std::mt19937_64 draws_;
};

// A loss rate as text ("0", "0.2", ".05"): a plain decimal number with
// 0 <= rate < 1; nullopt for anything else.
std::optional<double> ParseLossRate(std::string_view text);

// A rate as short text ("0.2").
std::string LossRateText(double rate);

// Whether a socket that may have no loss set (nullptr) loses the datagram at hand.
inline bool LoseDatagram(DatagramLoss* loss) { return loss != nullptr && loss->Drop(); }

}  // namespace sim
