#include "core/sizes.hpp"

#include <string_view>

#include <fmt/format.h>

namespace holvane_core::sizes {
namespace {

struct Tenths {
  uint64_t tenths;
  std::string_view unit;
};

// The size in tenths of its unit, rounded half up. Each unit ends where its value would round
// to 1000.0, so the next unit takes over there.
Tenths in_tenths(uint64_t bytes) {
  struct Unit {
    uint64_t below;
    uint64_t size;
    std::string_view symbol;
  };
  static constexpr Unit kUnits[] = {
      {999'950, 1'000, "KB"},
      {999'950'000, 1'000'000, "MB"},
      {999'950'000'000, 1'000'000'000, "GB"},
  };
  uint64_t unit = 1'000'000'000'000;
  std::string_view symbol = "TB";
  for (const Unit& u : kUnits) {
    if (bytes < u.below) {
      unit = u.size;
      symbol = u.symbol;
      break;
    }
  }
  const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * 10 + unit / 2;
  return {static_cast<uint64_t>(scaled / unit), symbol};
}

std::string format(uint64_t bytes, bool keep_zero_decimal) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  const Tenths t = in_tenths(bytes);
  if (!keep_zero_decimal && t.tenths % 10 == 0) return fmt::format("{} {}", t.tenths / 10, t.unit);
  return fmt::format("{}.{} {}", t.tenths / 10, t.tenths % 10, t.unit);
}

}  // namespace

std::string format_size(uint64_t bytes) { return format(bytes, true); }

std::string format_size_short(uint64_t bytes) { return format(bytes, false); }

}  // namespace holvane_core::sizes
