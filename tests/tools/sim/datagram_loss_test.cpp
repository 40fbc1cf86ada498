// The demo service's datagram loss: which datagrams a seed loses, that each
// stream repeats its losses whatever the other streams draw and from which
// thread, that no loss loses nothing, that the share lost over many
// datagrams is the rate, and which rates its text form takes.
#include "tools/sim/datagram_loss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Which of the next n datagrams a loss drops.
std::vector<bool> Pattern(sim::DatagramLoss& loss, size_t n) {
  std::vector<bool> lost;
  for (size_t i = 0; i < n; ++i) lost.push_back(loss.Drop());
  return lost;
}

TEST(DatagramLossTest, DropsWhatTheSeedAndRateSay) {
  struct Case {
    const char* what;
    double rate;
    uint32_t seed;
    size_t datagrams;
    double share_low, share_high;  // of the datagrams lost
  };
  // Shares within about five standard deviations of the rate.
  const Case cases[] = {
      {"no loss", 0.0, 7, 100000, 0.0, 0.0},
      {"a little", 0.05, 7, 100000, 0.0467, 0.0533},
      {"the soak's", 0.2, 11, 100000, 0.1937, 0.2063},
      {"half", 0.5, 3, 100000, 0.4921, 0.5079},
      {"nearly all", 0.99, 5, 100000, 0.9884, 0.9916},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::LossyNetwork network(c.seed);
    ASSERT_TRUE(network.SetRate(c.rate));
    sim::DatagramLoss loss(network, 1);
    const std::vector<bool> lost = Pattern(loss, c.datagrams);
    size_t n = 0;
    for (bool l : lost) n += l;
    const double share = static_cast<double>(n) / static_cast<double>(c.datagrams);
    EXPECT_GE(share, c.share_low);
    EXPECT_LE(share, c.share_high);
    EXPECT_EQ(network.Counts().lost, n);
    EXPECT_EQ(network.Counts().passed, c.datagrams - n);

    // The same seed loses the same datagrams.
    sim::LossyNetwork again(c.seed);
    ASSERT_TRUE(again.SetRate(c.rate));
    sim::DatagramLoss same(again, 1);
    EXPECT_EQ(Pattern(same, c.datagrams), lost);
  }
}

TEST(DatagramLossTest, AnotherSeedOrStreamLosesOtherDatagrams) {
  sim::LossyNetwork one(1), two(2);
  ASSERT_TRUE(one.SetRate(0.5));
  ASSERT_TRUE(two.SetRate(0.5));
  sim::DatagramLoss first(one, 1), other_seed(two, 1), other_stream(one, 2);
  const std::vector<bool> lost = Pattern(first, 64);
  EXPECT_NE(Pattern(other_seed, 64), lost);
  EXPECT_NE(Pattern(other_stream, 64), lost);
}

// What a stream loses is its own draws': the same whether it draws alone,
// between another stream's draws, or while other streams draw on threads of
// their own; and the network counts every stream's datagrams.
TEST(DatagramLossTest, EachStreamRepeatsItsLossesWhateverTheOthersDraw) {
  constexpr size_t kDatagrams = 4096;
  constexpr uint32_t kSeed = 31337;
  const auto alone = [] {
    sim::LossyNetwork network(kSeed);
    network.SetRate(0.2);
    sim::DatagramLoss loss(network, 3);
    return Pattern(loss, kDatagrams);
  }();
  {
    SCOPED_TRACE("between another stream's draws");
    sim::LossyNetwork network(kSeed);
    network.SetRate(0.2);
    sim::DatagramLoss loss(network, 3), other(network, 4);
    std::vector<bool> lost;
    for (size_t i = 0; i < kDatagrams; ++i) {
      other.Drop();
      lost.push_back(loss.Drop());
    }
    EXPECT_EQ(lost, alone);
    const sim::LossCounts counts = network.Counts();
    EXPECT_EQ(counts.lost + counts.passed, 2 * kDatagrams);
  }
  {
    SCOPED_TRACE("while other streams draw on threads of their own");
    sim::LossyNetwork network(kSeed);
    network.SetRate(0.2);
    sim::DatagramLoss loss(network, 3), other(network, 4), third(network, 5);
    std::vector<std::thread> others;
    for (sim::DatagramLoss* o : {&other, &third}) {
      others.emplace_back([o] { Pattern(*o, kDatagrams); });
    }
    const std::vector<bool> lost = Pattern(loss, kDatagrams);
    for (std::thread& t : others) t.join();
    EXPECT_EQ(lost, alone);
    const sim::LossCounts counts = network.Counts();
    EXPECT_EQ(counts.lost + counts.passed, 3 * kDatagrams);
  }
}

TEST(DatagramLossTest, ARateTakenAwayLosesNothingMore) {
  sim::LossyNetwork network(9);
  ASSERT_TRUE(network.SetRate(0.9));
  sim::DatagramLoss loss(network, 1);
  Pattern(loss, 100);
  ASSERT_GT(network.Counts().lost, 0u);
  const uint64_t lost = network.Counts().lost;
  ASSERT_TRUE(network.SetRate(0));
  EXPECT_EQ(Pattern(loss, 1000), std::vector<bool>(1000, false));
  EXPECT_EQ(network.Counts().lost, lost);
}

TEST(DatagramLossTest, RatesOutsideZeroToOneAreRefused) {
  struct Case {
    const char* text;
    std::optional<double> rate;
  };
  const Case cases[] = {
      {"0", 0.0},          {"0.2", 0.2},       {".05", 0.05},     {"0.999", 0.999}, {"1", std::nullopt},
      {"1.0", std::nullopt}, {"-0.1", std::nullopt}, {"+0.1", std::nullopt}, {"", std::nullopt},
      {".", std::nullopt},  {"0.2x", std::nullopt}, {"1e-1", std::nullopt}, {"nan", std::nullopt},
      {"inf", std::nullopt}, {"0.1.2", std::nullopt}, {" 0.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(sim::ParseLossRate(c.text), c.rate);
    sim::LossyNetwork loss(1);
    if (c.rate) {
      EXPECT_TRUE(loss.SetRate(*c.rate));
      EXPECT_EQ(loss.Rate(), *c.rate);
    }
  }
  sim::LossyNetwork loss(1);
  ASSERT_TRUE(loss.SetRate(0.3));
  for (double bad : {1.0, -0.01, 2.0, std::nan("")}) {
    EXPECT_FALSE(loss.SetRate(bad)) << bad;
    EXPECT_EQ(loss.Rate(), 0.3);
  }
}

}  // namespace
