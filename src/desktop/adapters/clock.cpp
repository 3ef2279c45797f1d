#include "desktop/adapters/clock.hpp"

#include <ctime>
#include <limits>

namespace holvane_desktop::adapters::clock {

holvane_base::TimePoint SystemClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

int32_t SystemClock::utc_offset(holvane_base::TimePoint at) const {
  static_assert(sizeof(time_t) == sizeof(int64_t));
  const time_t t = static_cast<time_t>(at.secs);
  tzset();
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  const long minutes = local.tm_gmtoff / 60;  // truncates towards zero
  if (minutes > 1439 || minutes < -1439) return 0;
  return static_cast<int32_t>(minutes);
}

}  // namespace holvane_desktop::adapters::clock
