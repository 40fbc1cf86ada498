#include "media/transport/media_clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/media/media_test_util.h"

namespace {

using media_test::FakeMediaClock;

struct ClockCase {
  const char* name;
  int64_t unix_seconds;
  int64_t nanoseconds;
};

class ClockTest : public ::testing::TestWithParam<ClockCase> {};

// LocalTimeOfDay carries the real-time clock's Unix seconds (low 32 bits) and
// whole milliseconds; WallClockMs is the low 32 bits of the Unix milliseconds,
// computed without signed overflow; WallClockMs64 is the full value.
TEST_P(ClockTest, FollowsTheRealTimeClock) {
  FakeMediaClock clock;
  const ClockCase& c = GetParam();
  clock.SetRealTime(c.unix_seconds, c.nanoseconds);

  const int64_t ms = c.nanoseconds / 1000000;
  media::TimeOfDay t;
  EXPECT_EQ(media::LocalTimeOfDay(&t), 0);
  EXPECT_EQ(t.seconds, static_cast<int32_t>(static_cast<uint32_t>(c.unix_seconds)));
  EXPECT_EQ(t.microseconds, ms * 1000);
  EXPECT_EQ(media::WallClockMs(), static_cast<uint32_t>(static_cast<uint64_t>(c.unix_seconds) * 1000 + ms));
  EXPECT_EQ(media::WallClockMs64(), c.unix_seconds * 1000 + ms);
}

INSTANTIATE_TEST_SUITE_P(
    Instants, ClockTest,
    ::testing::Values(
        // 2023-11-14 22:13:21.250 UTC: a quarter second past a whole second.
        ClockCase{"QuarterSecond", 1700000001, 250000000},
        // Sub-millisecond parts are dropped, not rounded.
        ClockCase{"TruncatesToMs", 1700000001, 999999999},
        ClockCase{"Epoch", 0, 0},
        // Past 2038: the 32-bit seconds wrap negative, the milliseconds wrap.
        ClockCase{"After2038", (int64_t{1} << 31) + 5, 7000000},
        // 2023-11-05 01:30 in New York happens twice; 06:30 UTC is the second.
        ClockCase{"DaylightSavingFold", 1699165800, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The time zone never enters: the same instant gives the same values whatever
// TZ says, including inside a daylight-saving fold.
TEST(ClockTimeZone, ValuesDoNotDependOnTheZone) {
  FakeMediaClock clock;
  clock.SetRealTime(1699165800, 500000000);
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
  for (const char* tz : {"UTC", "America/New_York", "Europe/Berlin", "Australia/Lord_Howe"}) {
    setenv("TZ", tz, 1);
    tzset();
    media::TimeOfDay t;
    media::LocalTimeOfDay(&t);
    EXPECT_EQ(t.seconds, 1699165800) << tz;
    EXPECT_EQ(t.microseconds, 500000) << tz;
  }
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ClockMonotonic, ComesFromTheInstalledClock) {
  {
    FakeMediaClock clock;
    clock.SetMonotonicMs(42);
    EXPECT_EQ(media::MonotonicMs(), 42);
  }
  // Back on the system clock, which never goes back.
  const int64_t a = media::MonotonicMs();
  EXPECT_GE(media::MonotonicMs(), a);
}

}  // namespace
