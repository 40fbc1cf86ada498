/*
 * Writes debug timing lines for start-up steps on CLOCK_MONOTONIC, and keeps the previous step's
 * time in the atomic g_previous_ms so that each line carries its distance from the step before.
 */
#include "platform/sys/start_steps.h"

#include <time.h>

#include <atomic>
#include <string>

#include "platform/sys/log.h"

namespace sys {
namespace {
// The previous step's time, for the difference; 0 before the first.
std::atomic<double> g_previous_ms{0};
}  // namespace

double MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void LogStartStepAt(std::string_view step, double monotonic_ms) {
  if (!LogEnabled(LogLevel::Debug)) return;
  const double previous = g_previous_ms.exchange(monotonic_ms);
  // The first step shows +0. For steps at 120.000 and 150.500 ms, the second shows +30.500.
  // Because of exchange, two threads logging at once each get a distinct previous time.
  const double since = previous == 0 ? 0 : monotonic_ms - previous;
  Log(LogLevel::Debug, kStartStepComponent, "start-up: %.*s at %.3f ms (+%.3f ms)", static_cast<int>(step.size()),
      step.data(), monotonic_ms, since);
}

void LogStartStep(std::string_view step) {
  // The check is repeated here so that the clock is not read at all while debug lines are off.
  if (!LogEnabled(LogLevel::Debug)) return;
  LogStartStepAt(step, MonotonicMs());
}

}  // namespace sys
