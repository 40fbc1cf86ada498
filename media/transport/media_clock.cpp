#include "media/transport/media_clock.h"

#include <atomic>
#include <ctime>

namespace media {
namespace {

class SystemClock final : public MediaClock {
 public:
  void RealTime(int64_t* seconds, int64_t* nanoseconds) override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = ts.tv_sec;
    *nanoseconds = ts.tv_nsec;
  }
  int64_t MonotonicMs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
};

std::atomic<MediaClock*> g_clock{nullptr};

MediaClock& Clock() {
  MediaClock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : SystemMediaClock();
}

// Wall-clock now as whole seconds and whole milliseconds.
void NowSecondsAndMs(int64_t* seconds, int64_t* ms) {
  int64_t s = 0;
  int64_t ns = 0;
  Clock().RealTime(&s, &ns);
  *seconds = s;
  *ms = ns / 1000000;
}

}  // namespace

MediaClock& SystemMediaClock() {
  static SystemClock* clock = new SystemClock;  // never destroyed: threads may read it at exit
  return *clock;
}

void InstallMediaClock(MediaClock* clock) { g_clock.store(clock, std::memory_order_release); }

int LocalTimeOfDay(TimeOfDay* out) {
  int64_t s = 0;
  int64_t ms = 0;
  NowSecondsAndMs(&s, &ms);
  // The Unix seconds come straight from the real-time clock: no round trip
  // through local calendar time, so daylight-saving folds cannot shift them.
  out->seconds = static_cast<int32_t>(static_cast<uint32_t>(s));
  out->microseconds = static_cast<int32_t>(ms * 1000);
  return 0;
}

uint32_t WallClockMs() {
  TimeOfDay t;
  LocalTimeOfDay(&t);
  // Unsigned 32-bit arithmetic: wraps instead of overflowing.
  return static_cast<uint32_t>(t.seconds) * 1000u + static_cast<uint32_t>(t.microseconds) / 1000u;
}

int64_t WallClockMs64() {
  int64_t s = 0;
  int64_t ms = 0;
  NowSecondsAndMs(&s, &ms);
  return s * 1000 + ms;
}

int64_t MonotonicMs() { return Clock().MonotonicMs(); }

}  // namespace media
