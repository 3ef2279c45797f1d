/*
 * Writes a wait as short text in the largest of s, ms, µs and ns that it reaches, cutting trailing
 * zeros from the fraction.
 */
#include "desktop/jobs/blocking.hpp"

#include <fmt/format.h>

namespace holvane_desktop::jobs {

namespace {

// `whole` units and a fraction of `per` parts, written without trailing zeros.
std::string with_fraction(uint64_t whole, uint64_t part, uint64_t per, std::string_view unit) {
  if (part == 0) return fmt::format("{}{}", whole, unit);
  // Padding keeps the place value: 1.05 s has the part 50'000'000, written "050000000" and then
  // trimmed to "05".
  std::string digits = fmt::format("{:0{}}", part, per == 1000 ? 3 : 9);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}{}", whole, digits, unit);
}

}  // namespace

std::string duration_text(Clock::duration d) {
  // A negative wait counts as 0 and gives "0ns".
  const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() < 0
                                            ? 0
                                            : std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  // What is left below a microsecond is cut, not rounded: 1'500'999 ns gives "1.5ms".
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, (ns % 1'000'000) / 1000, 1000, "ms");
  if (ns >= 1000) return with_fraction(ns / 1000, ns % 1000, 1000, "µs");
  return fmt::format("{}ns", ns);
}

}  // namespace holvane_desktop::jobs
