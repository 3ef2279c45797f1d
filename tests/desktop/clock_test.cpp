#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "desktop/adapters/clock.hpp"
#include "desktop/adapters/environment.hpp"
#include "support.hpp"

using holvane_desktop::adapters::clock::SystemClock;

TEST(SystemClock, OffsetFollowsTheZoneOfTheMoment) {
  test_support::ScopedEnv env;
  const SystemClock clock;
  const holvane_base::TimePoint january{test_support::utc_millis(2026, 1, 15) / 1000, 0};
  const holvane_base::TimePoint july{test_support::utc_millis(2026, 7, 15) / 1000, 0};
  struct Case {
    const char* tz;
    holvane_base::TimePoint at;
    int32_t minutes;
  };
  const Case cases[] = {
      {"UTC0", january, 0},
      {"IST-5:30", january, 330},
      {"NST3:30", january, -210},
      {"XXX-0:00:59", january, 0},  // 59 seconds east truncate to 0 minutes
      {"CET-1CEST,M3.5.0,M10.5.0/3", january, 60},
      {"CET-1CEST,M3.5.0,M10.5.0/3", july, 120},
      {"IST-5:30", {std::numeric_limits<int64_t>::max() / 2, 0}, 0},
  };
  for (const auto& c : cases) {
    env.set("TZ", c.tz);
    EXPECT_EQ(clock.utc_offset(c.at), c.minutes) << c.tz;
  }
}

// The offset is remembered per minute of instants; a minute with a change inside stays exact to
// the second, asked in either order.
TEST(SystemClock, AChangeInsideAMinuteIsExactToTheSecond) {
  test_support::ScopedEnv env;
  env.set("TZ", "AAA0BBB-1,M3.5.0/0:00:30,M10.5.0/3");  // summer time from 2026-03-29T00:00:30Z
  const SystemClock clock;
  const int64_t change = test_support::utc_millis(2026, 3, 29) / 1000 + 30;
  struct Probe {
    int64_t from_change;
    int32_t minutes;
  };
  const Probe forward[] = {{-90, 0}, {-31, 0}, {-20, 0}, {-1, 0}, {0, 60}, {29, 60}, {30, 60}, {90, 60}};
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < std::size(forward); ++i) {
      const Probe& p = round == 0 ? forward[i] : forward[std::size(forward) - 1 - i];
      EXPECT_EQ(clock.utc_offset({change + p.from_change, 0}), p.minutes) << "round " << round << " at " << p.from_change;
      EXPECT_EQ(clock.utc_offset({change + p.from_change, 999'999'999}), p.minutes) << "round " << round << " at " << p.from_change;
    }
  }
}

// The zone comes from the environment as it was taken at start: TZ changed in the live
// environment afterwards, where only the UI thread may write, is not read; a new copy is.
TEST(SystemClock, TheZoneComesFromTheEnvironmentsCopy) {
  test_support::ScopedEnv env;
  env.set("TZ", "IST-5:30");
  const SystemClock clock;
  const int64_t january = test_support::utc_millis(2026, 1, 15) / 1000;
  EXPECT_EQ(clock.utc_offset({january, 0}), 330);
  ::setenv("TZ", "UTC0", 1);
  for (int minute = 1; minute <= 3; ++minute) EXPECT_EQ(clock.utc_offset({january + 60 * minute, 0}), 330) << minute;
  holvane_desktop::adapters::environment::capture();
  EXPECT_EQ(clock.utc_offset({january + 240, 0}), 0);
}

TEST(SystemClock, NowIsTheRealTimeClock) {
  const auto before = std::chrono::system_clock::now();
  const holvane_base::TimePoint now = SystemClock().now();
  const auto after = std::chrono::system_clock::now();
  const auto secs = [](auto t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); };
  EXPECT_GE(now.secs, secs(before));
  EXPECT_LE(now.secs, secs(after));
  EXPECT_LT(now.nanos, 1'000'000'000u);
}
