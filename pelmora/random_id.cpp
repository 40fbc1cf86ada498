// The process's one generator of keys, SSRCs and playback ids.
#include <mutex>
#include <random>

#include "pelmora/shell_support.h"

namespace pelmora {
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
  // Never destroyed: a worker may still draw an id while the process exits.
  static IdGenerator* generator = new IdGenerator;
  return *generator;
}

}  // namespace

uint32_t NextRandomId() {
  IdGenerator& g = Generator();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.range(g.engine);
}

}  // namespace pelmora
