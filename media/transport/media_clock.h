// Clocks of the media engine.
//
// Wire fields (RTP timestamps) use the wall clock: LocalTimeOfDay and
// WallClockMs. Internal durations (heartbeat link-loss timing) use the
// monotonic clock, so that a wall-clock step never fakes or hides a lost link.
//
// Both come from one injectable MediaClock: the real one by default, a fake in
// tests so that the 20 s / 80 s timings are driven without sleeping.
// All functions are safe to call from any thread.
#pragma once

#include <cstdint>

namespace media {

// Wall-clock instant: whole seconds since 1970-01-01 00:00 UTC and microseconds
// within the second (millisecond resolution: always a multiple of 1000).
struct TimeOfDay {
  int32_t seconds = 0;       // low 32 bits of the Unix seconds
  int32_t microseconds = 0;  // 0..999000
};

class MediaClock {
 public:
  virtual ~MediaClock() = default;
  // Unix time of the real-time clock: seconds and nanoseconds.
  virtual void RealTime(int64_t* seconds, int64_t* nanoseconds) = 0;
  // A clock that never goes back, in milliseconds from an arbitrary origin.
  virtual int64_t MonotonicMs() = 0;
};

// The system clocks (CLOCK_REALTIME, CLOCK_MONOTONIC).
MediaClock& SystemMediaClock();

// Installs the clock the engine reads (nullptr restores the system clock). The
// clock must outlive every thread that may read it.
void InstallMediaClock(MediaClock* clock);

// Current wall-clock time to the millisecond; always answers 0.
int LocalTimeOfDay(TimeOfDay* out);

// Low 32 bits of the Unix time in milliseconds; wraps about every 49.7 days
// (RTP timestamps wrap with it).
uint32_t WallClockMs();

// Unix time in milliseconds, 64-bit.
int64_t WallClockMs64();

// Monotonic milliseconds, for measuring intervals inside the engine.
int64_t MonotonicMs();

}  // namespace media
