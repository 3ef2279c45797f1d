// Calendar dates and relative-time texts for the view. Pure: the caller supplies the current
// moment and the local UTC offset; nothing here reads a clock or the time-zone database.
#pragma once

#include <cstdint>
#include <string>

#include "core/i18n/lang.hpp"

namespace holvane_core::dates {

// A day of the proleptic Gregorian calendar.
struct LocalDate {
  int64_t year = 1970;
  uint8_t month = 1;  // 1 to 12
  uint8_t day = 1;    // 1 to 31

  friend constexpr bool operator==(const LocalDate&, const LocalDate&) = default;
};

// The date of a day counted from 1970-01-01 (negative before it).
LocalDate date_from_days(int64_t days);

// The local date of a moment in Unix seconds: seconds + offset × 60 (saturating), divided by
// 86,400 rounding down.
LocalDate local_date(int64_t unix_secs, int32_t utc_offset_minutes);

// The day without leading zero, a space and the month's abbreviation, then a space and the year
// when it differs from `current_year`: "5 Mar", "5 Mar 2024" in English.
std::string day_month_text(i18n::Lang lang, const LocalDate& date, int64_t current_year);

// A short text for the moment `then` seen from `now` (Unix seconds): "just now" below a minute
// (and for future moments), minutes, hours or days ago below 30 days, else "on" and the local date.
std::string format_relative_in(i18n::Lang lang, int64_t then, int64_t now, int32_t utc_offset_minutes);

}  // namespace holvane_core::dates
