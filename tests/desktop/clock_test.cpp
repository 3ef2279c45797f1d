#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "desktop/adapters/clock.hpp"
#include "support.hpp"

using holvane_desktop::adapters::clock::SystemClock;

TEST(SystemClock, OffsetFollowsTheZoneOfTheMoment) {
  const std::optional<std::string> saved = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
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
    ::setenv("TZ", c.tz, 1);
    EXPECT_EQ(clock.utc_offset(c.at), c.minutes) << c.tz;
  }
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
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
