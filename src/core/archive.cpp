/*
 * Checks or computes the labels of archive periods and derives the path of an archives folder. A
 * period comes either from parse, which tests a given text field by field, or from slot_label,
 * which turns a slot number into a date and time through dates::date_from_days. Both reach the
 * private constructor only after their checks, so a period's label is well formed from the start.
 * The functions share no state, and input they cannot use gives nullopt.
 */
#include "core/archive.hpp"

#include <array>

#include "base/arith.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "core/dates.hpp"

namespace holvane_core::archive {
namespace {

using holvane_base::floor_div;
using holvane_base::floor_mod;

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, because it indexes the table; parse checks the month before it calls
// this.
int days_in_month(int64_t year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// The number written by `count` ASCII digits at `pos`, or -1 when any of them is not a digit.
int64_t digits(std::string_view s, size_t pos, size_t count) {
  // The caller must make sure that pos + count lies within the text, since the indexing is
  // unchecked.
  int64_t value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// Fills from the right, so 7 in width 2 gives "07". The value must not be negative, and digits
// beyond `width` are dropped.
void put_digits(std::string& out, int64_t value, int width) {
  std::string part(width, '0');
  for (int i = width - 1; i >= 0; --i, value /= 10) part[i] = static_cast<char>('0' + value % 10);
  out += part;
}

}  // namespace

std::optional<ArchivePeriod> ArchivePeriod::parse(std::string_view text) {
  // Must come first: the fixed positions read below exist only at these two lengths.
  if (text.size() != 7 && text.size() != 16) return std::nullopt;
  const int64_t year = digits(text, 0, 4);
  const int64_t month = digits(text, 5, 2);
  if (year < 0 || text[4] != '-' || month < 1 || month > 12) return std::nullopt;
  if (text.size() == 16) {
    const int64_t day = digits(text, 8, 2);
    const int64_t hour = digits(text, 11, 2);
    const int64_t minute = digits(text, 14, 2);
    if (text[7] != '-' || text[10] != 'T' || text[13] != ':') return std::nullopt;
    // The lower bound also catches the -1 that digits returns for a non-digit. 29 February passes
    // for 2024 but not for 2023.
    if (day < 1 || day > days_in_month(year, static_cast<int>(month))) return std::nullopt;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || minute % 5 != 0) return std::nullopt;
  }
  return ArchivePeriod(std::string(text));
}

std::optional<ArchivePeriod> slot_label(int64_t slot) {
  const int64_t secs = holvane_base::saturating_mul(slot, 300);
  // Rounding down keeps slots before 1970 right: slot -1 is -300 s, which gives day -1 and second
  // 86,100 of it, so "1969-12-31T23:55".
  const int64_t days = floor_div(secs, 86400);
  const int64_t in_day = floor_mod(secs, 86400);
  const dates::LocalDate date = dates::date_from_days(days);
  // put_digits below writes exactly four year digits, so other years must be turned away here.
  if (date.year < 0 || date.year > 9999) return std::nullopt;
  std::string label;
  label.reserve(16);
  put_digits(label, date.year, 4);
  label += '-';
  put_digits(label, date.month, 2);
  label += '-';
  put_digits(label, date.day, 2);
  label += 'T';
  put_digits(label, in_day / 3600, 2);
  label += ':';
  put_digits(label, in_day % 3600 / 60, 2);
  return ArchivePeriod(std::move(label));
}

std::optional<std::filesystem::path> archives_folder(const std::filesystem::path& folder) {
  // With the 9 bytes of " archives" the name reaches at most 255 bytes, the usual file name limit
  // on Linux.
  constexpr size_t kNameBytes = 246;
  const std::string_view bytes = folder.native();
  const auto parent = holvane_base::path::parent(bytes);
  const auto name = holvane_base::path::file_name(bytes);
  if (!parent || !name) return std::nullopt;
  // The length is measured after the replacement, which can change the number of bytes.
  std::string shown = holvane_base::utf8::from_lossy(*name);
  if (shown.size() > kNameBytes) {
    // Steps back to the start of a character that the limit would split: one occupying bytes 245
    // and 246 moves the cut to 245.
    size_t cut = kNameBytes;
    while (!holvane_base::utf8::is_boundary(shown, cut)) --cut;
    shown.resize(cut);
  }
  shown += " archives";
  return std::filesystem::path(std::string(*parent)) / shown;
}

}  // namespace holvane_core::archive
