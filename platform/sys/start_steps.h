// Debug lines that time the program's start-up, one per step: "start-up:
// STEP at T ms (+D ms)", T on the monotonic clock (CLOCK_MONOTONIC, which
// every process of the machine shares, so a benchmark that starts the
// program can set the steps against its own times) and D since the step
// before. They say where the time between launch and the login dialog, and
// between Enter and the page, goes.
//
// Threads: any (the steps run on the UI thread; the line is whole either
// way). Nothing is formatted while debug lines are off.
#pragma once

#include <string_view>

namespace sys {

// The line's component, and the text before the step's name.
inline constexpr const char* kStartStepComponent = "start-up";

// Logs step at debug level with the monotonic time now.
void LogStartStep(std::string_view step);

// The same for a step whose moment was taken earlier (milliseconds on the
// monotonic clock), e.g. before the log could be written.
void LogStartStepAt(std::string_view step, double monotonic_ms);

// Milliseconds on the monotonic clock now.
double MonotonicMs();

}  // namespace sys
