// How long a test of the real web engine waits for the first page it loads.
// The first load starts the engine's own processes and fills its caches: it
// is by far the slowest step of such a test, many times slower under a
// sanitizer on a machine whose cores other tests keep busy. Every test of
// the real engine gives its first load this one deadline, which only a fault
// reaches; later waits take the ordinary kPatience (wait_until.h).
#pragma once

#include <chrono>

namespace testing_support {

inline constexpr std::chrono::seconds kFirstPageLoadPatience{90};

}  // namespace testing_support
