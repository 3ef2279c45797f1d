/*
 * Does exact seconds-and-nanoseconds arithmetic with a carry or borrow between the two fields. The
 * checked operations return nothing when they can't give a result, and the saturating ones call
 * them and substitute a limit. All of it relies on `nanos` being below 1e9 on entry and keeps it
 * so in the results. That also makes the default field-by-field comparison chronological.
 */
#include "base/time.hpp"

#include <limits>

namespace holvane_base {
namespace {
constexpr uint32_t kNanosPerSec = 1'000'000'000u;
constexpr TimePoint kMaxTime{std::numeric_limits<int64_t>::max(), kNanosPerSec - 1};
constexpr TimePoint kMinTime{std::numeric_limits<int64_t>::min(), 0};
}  // namespace

std::optional<Duration> Duration::checked_add(Duration other) const {
  uint64_t s;
  if (__builtin_add_overflow(secs, other.secs, &s)) return std::nullopt;
  // Two values below 1e9 sum to less than 2e9, which fits in 32 bits and needs at most one carry:
  // 1.7 s + 0.6 s gives 1.3e9, so 2 s and 300,000,000 ns.
  uint32_t n = nanos + other.nanos;
  if (n >= kNanosPerSec) {
    n -= kNanosPerSec;
    if (__builtin_add_overflow(s, uint64_t{1}, &s)) return std::nullopt;
  }
  return Duration{s, n};
}

std::optional<Duration> Duration::checked_sub(Duration other) const {
  if (*this < other) return std::nullopt;
  uint64_t s = secs - other.secs;
  uint32_t n;
  if (nanos >= other.nanos) {
    n = nanos - other.nanos;
  } else {
    // Borrows one second: 3.2 s - 1.5 s gives 700,000,000 ns and 2 - 1 = 1 s. `s` is at least 1
    // here, since the check above passed with the smaller `nanos`.
    n = nanos + kNanosPerSec - other.nanos;
    s -= 1;
  }
  return Duration{s, n};
}

Duration Duration::saturating_add(Duration other) const {
  return checked_add(other).value_or(Duration{std::numeric_limits<uint64_t>::max(), kNanosPerSec - 1});
}

// A larger `other` gives zero, the smallest duration.
Duration Duration::saturating_sub(Duration other) const { return checked_sub(other).value_or(Duration{}); }

uint64_t Duration::as_millis_saturating() const {
  uint64_t ms;
  // The fraction is cut off, so 1.999999999 s gives 1999.
  if (__builtin_mul_overflow(secs, uint64_t{1000}, &ms) || __builtin_add_overflow(ms, uint64_t{nanos / 1'000'000u}, &ms)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return ms;
}

std::optional<Duration> TimePoint::duration_since(TimePoint earlier) const {
  if (*this < earlier) return std::nullopt;
  // secs - earlier.secs fits in uint64 whenever this >= earlier.
  uint64_t s = static_cast<uint64_t>(secs) - static_cast<uint64_t>(earlier.secs);
  uint32_t n;
  if (nanos >= earlier.nanos) {
    n = nanos - earlier.nanos;
  } else {
    // From -3 s + 0.5 s to -1 s + 0.2 s, the seconds differ by 2 and the borrow leaves 1.7 s.
    n = nanos + kNanosPerSec - earlier.nanos;
    s -= 1;
  }
  return Duration{s, n};
}

std::optional<TimePoint> TimePoint::checked_add(Duration d) const {
  // Checked first because the cast to `int64_t` below would turn a larger count negative.
  if (d.secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  int64_t s;
  if (__builtin_add_overflow(secs, static_cast<int64_t>(d.secs), &s)) return std::nullopt;
  uint32_t n = nanos + d.nanos;
  if (n >= kNanosPerSec) {
    n -= kNanosPerSec;
    if (__builtin_add_overflow(s, int64_t{1}, &s)) return std::nullopt;
  }
  return TimePoint{s, n};
}

std::optional<TimePoint> TimePoint::checked_sub(Duration d) const {
  if (d.secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  int64_t s;
  if (__builtin_sub_overflow(secs, static_cast<int64_t>(d.secs), &s)) return std::nullopt;
  uint32_t n;
  if (nanos >= d.nanos) {
    n = nanos - d.nanos;
  } else {
    // The fraction counts forward even before the epoch: the epoch minus 0.25 s becomes -1 s and
    // 750,000,000 ns.
    n = nanos + kNanosPerSec - d.nanos;
    if (__builtin_sub_overflow(s, int64_t{1}, &s)) return std::nullopt;
  }
  return TimePoint{s, n};
}

TimePoint TimePoint::saturating_add(Duration d) const { return checked_add(d).value_or(kMaxTime); }
TimePoint TimePoint::saturating_sub(Duration d) const { return checked_sub(d).value_or(kMinTime); }

// A point 0.25 s before the epoch has `secs` -1 and so gives 0 as well.
uint64_t TimePoint::unix_secs_or_zero() const { return secs < 0 ? 0 : static_cast<uint64_t>(secs); }

int64_t TimePoint::unix_millis() const {
  int64_t ms;
  if (__builtin_mul_overflow(secs, int64_t{1000}, &ms)) {
    return secs < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // Adding the forward-counted fraction rounds down: -1 s and 999,999 ns gives -1000. It can only
  // overflow upwards, since the added part is never negative.
  if (__builtin_add_overflow(ms, static_cast<int64_t>(nanos / 1'000'000u), &ms)) {
    return std::numeric_limits<int64_t>::max();
  }
  return ms;
}

}  // namespace holvane_base
