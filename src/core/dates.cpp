/*
 * Converts day counts and Unix seconds to calendar dates and words moments relative to now.
 * format_relative_in picks a plural text by elapsed time and, for older moments, goes through
 * local_date and day_month_text to a date. local_date shifts by the offset and leaves the calendar
 * arithmetic to date_from_days. Everything depends on the arguments and the message catalogue
 * alone.
 */
#include "core/dates.hpp"

#include "base/arith.hpp"
#include "core/i18n/catalog.hpp"
#include "core/i18n/format.hpp"

namespace holvane_core::dates {
namespace {

using holvane_base::floor_div;
using holvane_base::saturating_add;
using holvane_base::saturating_sub;

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3'600;
constexpr int64_t kDay = 86'400;
constexpr int64_t kThirtyDays = 30 * kDay;

}  // namespace

// Worked for day 0: z = 719,468, era = 4, doe = 135,080, yoe = 369, doy = 306 and mp = 10, which
// gives day 1, month 1 and year 369 + 1,600 + 1 = 1970.
LocalDate date_from_days(int64_t days) {
  // Days to civil date over 400-year eras of 146,097 days, with years starting on 1 March.
  const int64_t z = saturating_add(days, 719'468);
  // Rounds down so that doe stays non-negative for dates before the first era too.
  const int64_t era = floor_div(z, 146'097);
  const int64_t doe = z - era * 146'097;                                  // [0, 146096]
  // Takes out the leap days before dividing by 365: one per 4 years, less one per century, plus
  // one per 400 years.
  const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
  // From March on, each run of five months has 153 days, and the leap day falls at the very end of
  // the year.
  const int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11], March first
  const auto day = static_cast<uint8_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<uint8_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

LocalDate local_date(int64_t unix_secs, int32_t utc_offset_minutes) {
  // The offset is widened to 64 bits before the multiplication, which could overflow in 32. At
  // second 0 with offset -60, local is -3,600 and rounds down to day -1, 31 December 1969.
  const int64_t local = saturating_add(unix_secs, int64_t{utc_offset_minutes} * kMinute);
  return date_from_days(floor_div(local, kDay));
}

std::string day_month_text(i18n::Lang lang, const LocalDate& date, int64_t current_year) {
  std::string out = std::to_string(date.day);
  out.push_back(' ');
  // Relies on the twelve month entries being consecutive: March is 128 + 3 - 1 = 130. `date.month`
  // must be 1 to 12.
  out.append(i18n::text(lang, i18n::entry::month_jan + date.month - 1));
  if (date.year != current_year) {
    out.push_back(' ');
    out.append(std::to_string(date.year));
  }
  return out;
}

std::string format_relative_in(i18n::Lang lang, int64_t then, int64_t now, int32_t utc_offset_minutes) {
  using namespace i18n;
  // Negative for a future moment, which the first test below then catches, so the casts to
  // unsigned see only positive values.
  const int64_t elapsed = saturating_sub(now, then);
  if (elapsed < kMinute) return std::string(text(lang, entry::just_now));
  // Whole units, rounded down: 3,599 s gives 59 minutes, and 3,600 s moves on to 1 hour.
  if (elapsed < kHour) return plural(lang, triple(lang, entry::minutes_ago_one), static_cast<uint64_t>(elapsed / kMinute));
  if (elapsed < kDay) return plural(lang, triple(lang, entry::hours_ago_one), static_cast<uint64_t>(elapsed / kHour));
  if (elapsed < kThirtyDays) return plural(lang, triple(lang, entry::days_ago_one), static_cast<uint64_t>(elapsed / kDay));
  const LocalDate date = local_date(then, utc_offset_minutes);
  // The current year is taken with the same offset as the date, so both sides of the comparison
  // are local years.
  const int64_t this_year = local_date(now, utc_offset_minutes).year;
  const std::string date_text = day_month_text(lang, date, this_year);
  return fill(text(lang, entry::on_date), {{"date", date_text}});
}

}  // namespace holvane_core::dates
