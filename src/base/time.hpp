// Wall-clock time points and non-negative durations with checked and saturating arithmetic.
// Pure values: nothing here reads a clock.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace holvane_base {

// A non-negative span of time.
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // always below 1e9

  static constexpr Duration from_secs(uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000u};
  }
  std::optional<Duration> checked_add(Duration other) const;
  std::optional<Duration> checked_sub(Duration other) const;
  Duration saturating_add(Duration other) const;
  Duration saturating_sub(Duration other) const;
  // Whole milliseconds, saturating at the largest value.
  uint64_t as_millis_saturating() const;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// A point in time as seconds and nanoseconds since the Unix epoch; seconds may be negative.
struct TimePoint {
  int64_t secs = 0;
  uint32_t nanos = 0;  // always below 1e9, counted forward from `secs`

  static constexpr TimePoint epoch() { return {0, 0}; }
  static constexpr TimePoint from_secs(int64_t s) { return {s, 0}; }

  // The time elapsed from `earlier` to this point; nothing when `earlier` lies after it.
  std::optional<Duration> duration_since(TimePoint earlier) const;
  std::optional<TimePoint> checked_add(Duration d) const;
  std::optional<TimePoint> checked_sub(Duration d) const;
  TimePoint saturating_add(Duration d) const;
  TimePoint saturating_sub(Duration d) const;

  // Whole seconds since the epoch with the fraction dropped; 0 for a time before the epoch.
  uint64_t unix_secs_or_zero() const;
  // Milliseconds since the epoch, rounded towards minus infinity, saturating.
  int64_t unix_millis() const;

  friend constexpr auto operator<=>(const TimePoint&, const TimePoint&) = default;
};

}  // namespace holvane_base
