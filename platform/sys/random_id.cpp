/*
 * Draws ids uniformly from 1..32767 out of one Mersenne Twister seeded with four values from
 * std::random_device; the generator is allocated once and never freed, and each draw holds its
 * mutex.
 */
#include "platform/sys/random_id.h"

#include <mutex>
#include <random>

namespace sys {
namespace {

struct IdGenerator {
  std::mutex mu;
  std::mt19937 engine;
  std::uniform_int_distribution<uint32_t> range{1, 32767};
  IdGenerator() {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    engine.seed(seed);
  }
};

IdGenerator& Generator() {
  static IdGenerator* generator = new IdGenerator;
  return *generator;
}

}  // namespace

uint32_t RandomId() {
  IdGenerator& g = Generator();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.range(g.engine);
}

}  // namespace sys
